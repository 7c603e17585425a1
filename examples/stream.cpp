// SPDX-License-Identifier: LGPL-2.1-or-later
// Encrypts or decrypts a file of any size into another through the streaming calls, with a progress
// line. The plain text of a decryption reaches OUT only once the message has checked out; OUT must
// not exist yet, and is removed again when the operation fails.
//
// Usage: stream encrypt IN OUT RECIPIENT
//        stream decrypt IN OUT

#include <vesk/keyring.h>
#include <vesk/loader.h>
#include <vesk/message.h>

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstring>
#include <memory>

static int fail(const QString &what)
{
    std::fprintf(stderr, "stream: %s\n", qPrintable(what));
    return 1;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool encrypting = argc == 5 && std::strcmp(argv[1], "encrypt") == 0;
    if (!encrypting && !(argc == 4 && std::strcmp(argv[1], "decrypt") == 0))
        return fail(QStringLiteral("usage: stream encrypt IN OUT RECIPIENT | stream decrypt IN OUT"));

    QString error;
    std::unique_ptr<VESK::Provider> provider(
        VESK::ProviderLoader::load(QStringLiteral(VESK_PLUGIN_DIR), &error));
    if (!provider)
        return fail(error);

    VESK::Message message(provider.get());
    if (encrypting) {
        VESK::Keyring keyring(provider.get());
        if (!keyring.waitForReady(30000))
            return fail(keyring.errorText());
        const VESK::PGPKey recipient = keyring.publicKey(QString::fromLocal8Bit(argv[4]));
        if (recipient.isNull())
            return fail(QStringLiteral("no single key matches the recipient"));
        message.setRecipients({recipient});
    }

    QFile in(QString::fromLocal8Bit(argv[2]));
    if (!in.open(QIODevice::ReadOnly))
        return fail(in.errorString());
    QFile out(QString::fromLocal8Bit(argv[3]));
    // NewOnly: an existing file is never replaced.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return fail(QStringLiteral("%1: %2").arg(out.fileName(), out.errorString()));

    QObject::connect(&message, &VESK::Message::progress, &app,
                     [shown = -1](qint64 bytesIn, qint64 bytesOut, qint64 totalIn) mutable {
                         const int percent = totalIn > 0 ? int(bytesIn * 100 / totalIn) : 0;
                         if (percent == shown)
                             return; // one line per percent
                         shown = percent;
                         std::fprintf(stderr, "\r%3d%%  %lld bytes in, %lld bytes out", percent,
                                      static_cast<long long>(bytesIn), static_cast<long long>(bytesOut));
                     });
    const VESK::MessageResult result = encrypting ? message.encrypt(&in, &out) : message.decrypt(&in, &out);
    std::fprintf(stderr, "\n");
    out.close();
    if (result.error) {
        out.remove();
        return fail(result.errorText);
    }
    std::printf("%s: %lld bytes written\n", encrypting ? "encrypted" : "decrypted",
                static_cast<long long>(out.size()));
    for (const VESK::MessageSigner &signer : result.signers)
        std::printf("signed by %s: %s\n", qPrintable(signer.keyId), qPrintable(signer.verdictText()));
    return 0;
}
