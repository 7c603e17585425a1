// SPDX-License-Identifier: LGPL-2.1-or-later
// Loads the plug-in from the folder the package names and runs one round trip through it: the
// installed headers, library, package files and plug-in are all a program needs.

#include <vesk/keyring.h>
#include <vesk/loader.h>
#include <vesk/message.h>

#include <QCoreApplication>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString error;
    std::unique_ptr<VESK::Provider> provider(
        VESK::ProviderLoader::load(QStringLiteral(VESK_PLUGIN_DIR), &error));
    if (!provider) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    VESK::Keyring keyring(provider.get());
    if (!keyring.waitForReady()) {
        std::fprintf(stderr, "%s\n", qPrintable(keyring.errorText()));
        return 1;
    }
    VESK::Message message(provider.get());
    message.setRecipients({keyring.publicKey(QStringLiteral("bob@example.org"))});
    const VESK::MessageResult encrypted = message.encrypt("round trip\n");
    const VESK::MessageResult decrypted = message.decrypt(encrypted.output);
    if (!decrypted.ok() || decrypted.output != "round trip\n") {
        std::fprintf(stderr, "round trip failed: %s%s\n", qPrintable(encrypted.errorText),
                     qPrintable(decrypted.errorText));
        return 1;
    }
    std::printf("plug-in folder: %s\n%s: %d keys, round trip ok\n", VESK_PLUGIN_DIR,
                qPrintable(provider->name()), int(keyring.entries().size()));
    return 0;
}
