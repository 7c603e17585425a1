// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PLUGINTEST_H
#define VESK_PLUGINTEST_H

// For the tests of the application classes: the built GnuPG plug-in, loaded as a program loads it.

#include "testsupport.h"

#include <vesk/loader.h>
#include <vesk/provider.h>

#include <QDir>
#include <QLibrary>

#include <memory>

namespace PluginTest {

// The plug-in file in the build's output folder.
inline QString pluginPath()
{
    const QDir bin(qEnvironmentVariable("VESK_TEST_BINARY_DIR") + QStringLiteral("/bin"));
    const QStringList names = bin.entryList(QStringList{QStringLiteral("*vesk-gnupg*")}, QDir::Files);
    for (const QString &name : names) {
        if (QLibrary::isLibrary(name))
            return bin.filePath(name);
    }
    return QString();
}

inline std::unique_ptr<VESK::Provider> loadProvider(QString *error)
{
    const QString path = pluginPath();
    if (path.isEmpty()) {
        *error = QStringLiteral("the vesk-gnupg plug-in is not built");
        return nullptr;
    }
    return std::unique_ptr<VESK::Provider>(VESK::ProviderLoader::load(path, error));
}

} // namespace PluginTest

#endif
