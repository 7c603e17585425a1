// SPDX-License-Identifier: LGPL-2.1-or-later
// Encrypts a file to two people, then decrypts it twice: with a wrong passphrase first, which
// fails, and with the right one.
//
// Usage: recipients FILE KEY KEY   (ids, fingerprints or parts of user ids; the keyring holds the
// secret key of one of them). The right passphrase comes from VESK_EXAMPLE_PASSPHRASE.

#include <vesk/askers.h>
#include <vesk/keyring.h>
#include <vesk/loader.h>
#include <vesk/message.h>

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::unique_ptr<VESK::Provider> provider(VESK::ProviderLoader::load(QStringLiteral(VESK_PLUGIN_DIR)));
    VESK::Keyring keyring(provider.get());
    QFile file(QString::fromLocal8Bit(argc > 1 ? argv[1] : ""));
    if (argc < 4 || !keyring.waitForReady() || !file.open(QIODevice::ReadOnly))
        return 2;
    const QByteArray plain = file.readAll();

    VESK::Message message(provider.get());
    message.setRecipients({keyring.publicKey(QString::fromLocal8Bit(argv[2])),
                           keyring.publicKey(QString::fromLocal8Bit(argv[3]))});
    const VESK::MessageResult encrypted = message.encrypt(plain);
    std::printf("encrypted: %s\n", encrypted.ok() ? "ok" : qPrintable(encrypted.errorText));

    // The program's user types a wrong passphrase first, then the right one.
    QList<QByteArray> typed{"not the passphrase", qgetenv("VESK_EXAMPLE_PASSPHRASE")};
    VESK::CallbackHandler handler([&typed](const VESK::Event &, VESK::SecureArray *passphrase) {
        *passphrase = VESK::SecureArray(typed.isEmpty() ? QByteArray() : typed.takeFirst());
        return true;
    });
    VESK::MessageResult decrypted;
    for (const char *attempt : {"first", "second"}) {
        decrypted = message.decrypt(encrypted.output);
        std::printf("%s try: %s, for %d recipients\n", attempt,
                    decrypted.output == plain ? "the same text" : qPrintable(decrypted.errorText),
                    int(decrypted.recipients.size()));
    }
    return decrypted.output == plain ? 0 : 1;
}
