// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PLUGINTEST_H
#define VESK_PLUGINTEST_H

// For the tests of the application classes: the built GnuPG plug-in, loaded as a program loads it,
// and a fake gpg put first on PATH.

#include "testsupport.h"

#include <vesk/loader.h>
#include <vesk/provider.h>

#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QTemporaryDir>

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

// While it exists, "gpg" on PATH is the fake gpg.
class FakeOnPath
{
public:
    FakeOnPath() : m_oldPath(qgetenv("PATH"))
    {
        m_ok =
            m_dir.isValid() && QFile::link(TestSupport::fakeGpgPath(), m_dir.filePath(QStringLiteral("gpg")));
        qputenv("PATH", QFile::encodeName(m_dir.path()) + ':' + m_oldPath);
    }
    ~FakeOnPath() { qputenv("PATH", m_oldPath); }
    bool isValid() const { return m_ok; }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
    bool m_ok = false;
};

// While it exists, PATH names only an empty folder, so "gpg" cannot be found.
class NoGpgOnPath
{
public:
    NoGpgOnPath() : m_old(qgetenv("PATH")) { qputenv("PATH", QFile::encodeName(m_empty.path())); }
    ~NoGpgOnPath() { qputenv("PATH", m_old); }

private:
    QTemporaryDir m_empty;
    QByteArray m_old;
};

} // namespace PluginTest

#endif
