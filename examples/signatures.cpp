// SPDX-License-Identifier: LGPL-2.1-or-later
// Signs a text in the three modes and verifies each signature, the clear-signed and the detached
// signature over a changed text, and a stranger's signature.
//
// Usage: signatures KEY SIGNED   (KEY: a key with a secret part and no passphrase; SIGNED: a
// message signed by a key that is not in the keyring)

#include <vesk/keyring.h>
#include <vesk/loader.h>
#include <vesk/message.h>

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <memory>

// Says what the verification found; true when the signature holds.
static bool show(const char *what, const VESK::MessageResult &result)
{
    std::printf(
        "%s: %s\n", what,
        qPrintable(result.signers.isEmpty() ? result.errorText : result.signers.first().verdictText()));
    return result.verified();
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::unique_ptr<VESK::Provider> provider(VESK::ProviderLoader::load(QStringLiteral(VESK_PLUGIN_DIR)));
    VESK::Keyring keyring(provider.get());
    QFile stranger(QString::fromLocal8Bit(argc > 2 ? argv[2] : ""));
    if (argc < 3 || !keyring.waitForReady() || !stranger.open(QIODevice::ReadOnly))
        return 2;
    VESK::Message message(provider.get());
    message.setSigner(keyring.secretKey(QString::fromLocal8Bit(argv[1])));
    const QByteArray text = "Hello from the signatures example.\n";
    const QByteArray changed = QByteArray(text).replace("Hello", "Jello");

    // Inline, the text inside the message (compressed); clear-signed and detached, the text beside
    // the signature, where it is changed.
    QList<bool> held;
    held << show("inline", message.verify(message.sign(text).output));

    const VESK::MessageResult clearSigned = message.sign(text, VESK::SecureMessage::Clearsign);
    held << show("clear-signed", message.verify(clearSigned.output));
    held << show("clear-signed, text changed",
                 message.verify(QByteArray(clearSigned.output).replace("Hello", "Jello")));

    const VESK::MessageResult detached = message.sign(text, VESK::SecureMessage::Detached);
    held << show("detached", message.verifyDetached(text, detached.signature));
    held << show("detached, text changed", message.verifyDetached(changed, detached.signature));

    held << show("a stranger's", message.verify(stranger.readAll()));
    return held == QList<bool>{true, true, false, true, false, false} ? 0 : 1;
}
