// SPDX-License-Identifier: LGPL-2.1-or-later
// A one-shot program with blocking calls: lists the keys, encrypts a text to a key and decrypts it,
// signs it and verifies the signature.
//
// Usage: roundtrip [KEY]   (an id, a fingerprint or part of a user id; default: the first key
// with a secret part)

#include <vesk/keyring.h>
#include <vesk/loader.h>
#include <vesk/message.h>

#include <QCoreApplication>

#include <cstdio>
#include <memory>

// User ids come from keys anyone can make: their control characters stay off the terminal.
static QString printable(QString s)
{
    for (QChar &c : s) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    }
    return s;
}

static int fail(const QString &what)
{
    std::fprintf(stderr, "roundtrip: %s\n", qPrintable(what));
    return 1;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    QString error;
    std::unique_ptr<VESK::Provider> provider(
        VESK::ProviderLoader::load(QStringLiteral(VESK_PLUGIN_DIR), &error));
    if (!provider)
        return fail(error);

    VESK::Keyring keyring(provider.get());
    if (!keyring.waitForReady(30000))
        return fail(keyring.errorText());
    QString who = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    for (const VESK::KeyStoreEntry &entry : keyring.entries()) {
        std::printf("%s %s\n", qPrintable(entry.id()), qPrintable(printable(entry.name())));
        if (who.isEmpty() && entry.entryType() == VESK::KeyStoreEntry::TypePGPSecretKey)
            who = entry.id();
    }
    const VESK::PGPKey publicKey = keyring.publicKey(who);
    const VESK::PGPKey secretKey = keyring.secretKey(who);
    if (secretKey.isNull())
        return fail(QStringLiteral("no single key with a secret part matches '%1'").arg(who));

    VESK::Message message(provider.get());
    message.setFormat(VESK::SecureMessage::Ascii);
    message.setRecipients({publicKey});
    message.setSigner(secretKey);
    const QByteArray text = "Hello from the round trip example.\n";

    const VESK::MessageResult encrypted = message.encrypt(text);
    if (encrypted.error)
        return fail(encrypted.errorText);
    const VESK::MessageResult decrypted = message.decrypt(encrypted.output);
    if (decrypted.error)
        return fail(decrypted.errorText);
    std::printf("encrypted to %s and decrypted: %s\n", qPrintable(publicKey.keyId()),
                decrypted.output == text ? "the same text" : "ANOTHER TEXT");

    const VESK::MessageResult signedText = message.sign(text, VESK::SecureMessage::Clearsign);
    if (signedText.error)
        return fail(signedText.errorText);
    const VESK::MessageResult verified = message.verify(signedText.output);
    if (verified.error)
        return fail(verified.errorText);
    for (const VESK::MessageSigner &signer : verified.signers)
        std::printf("signed by %s: %s\n", qPrintable(signer.keyId), qPrintable(signer.verdictText()));

    return decrypted.output == text && verified.verified() ? 0 : 1;
}
