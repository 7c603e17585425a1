// SPDX-License-Identifier: LGPL-2.1-or-later
// An asynchronous program: nothing blocks, everything happens in reply to a signal. It loads the
// keys, signs and encrypts a text to a key, decrypts it and checks the signature, answering the
// passphrase prompt on the way, then watches the keyrings and reports the first change.
//
// Usage: watch KEY   (an id, a fingerprint or part of a user id of a key with a secret part)
// The passphrase comes from the environment variable VESK_EXAMPLE_PASSPHRASE; a program with a
// user would ask in a dialog instead, and could answer later: the operation waits.

#include <vesk/askers.h>
#include <vesk/keyring.h>
#include <vesk/loader.h>
#include <vesk/message.h>

#include <QCoreApplication>

#include <cstdio>
#include <memory>

static void say(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: watch KEY\n");
        return 2;
    }
    const QString who = QString::fromLocal8Bit(argv[1]);
    QString error;
    std::unique_ptr<VESK::Provider> provider(
        VESK::ProviderLoader::load(QStringLiteral(VESK_PLUGIN_DIR), &error));
    if (!provider) {
        std::fprintf(stderr, "watch: %s\n", qPrintable(error));
        return 1;
    }

    VESK::EventHandler handler;
    QObject::connect(&handler, &VESK::EventHandler::eventReady, &handler,
                     [&handler](int id, const VESK::Event &event) {
                         if (event.type() != VESK::Event::Password) {
                             handler.reject(id); // no smart card here
                             return;
                         }
                         say(QStringLiteral("passphrase asked for key %1").arg(event.keyStoreEntry().id()));
                         handler.submitPassword(id, VESK::SecureArray(qgetenv("VESK_EXAMPLE_PASSPHRASE")));
                     });
    handler.start();

    VESK::Keyring keyring(provider.get());
    VESK::Message message(provider.get());
    const QByteArray text = "Hello from the watching example.\n";
    bool decrypting = false;
    bool watching = false;

    QObject::connect(&keyring, &VESK::Keyring::ready, &app, [&](bool ok) {
        if (!ok) {
            say(keyring.errorText());
            app.exit(1);
            return;
        }
        say(QStringLiteral("%1 keys").arg(keyring.entries().size()));
        message.setRecipients({keyring.publicKey(who)});
        message.setSigner(keyring.secretKey(who));
        message.startSignAndEncrypt(text);
    });

    QObject::connect(&message, &VESK::Message::finished, &app, [&] {
        const VESK::MessageResult result = message.takeResult();
        if (result.error) {
            say(QStringLiteral("failed: %1").arg(result.errorText));
            app.exit(1);
            return;
        }
        if (!decrypting) {
            decrypting = true;
            say(QStringLiteral("signed and encrypted: %1 bytes").arg(result.output.size()));
            message.startDecrypt(result.output);
            return;
        }
        for (const VESK::MessageSigner &signer : result.signers)
            say(QStringLiteral("signed by %1: %2").arg(signer.keyId, signer.verdictText()));
        if (result.output != text || !result.verified()) {
            app.exit(1);
            return;
        }
        watching = true;
        say(QStringLiteral("watching the keyrings"));
    });

    QObject::connect(&keyring, &VESK::Keyring::changed, &app, [&] {
        say(QStringLiteral("the keyrings changed: %1 keys").arg(keyring.entries().size()));
        if (watching)
            app.quit();
    });

    keyring.start();
    return app.exec();
}
