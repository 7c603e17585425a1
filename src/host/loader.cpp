// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vesk/loader.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QPluginLoader>
#include <QStringList>

#include <limits>

namespace VESK {

namespace {

// The Qt major version a plug-in file was built for, judged by the entry point that Qt's plug-in
// mechanism exports (the name changed in Qt 6); 0 when the file has neither.
int pluginQtMajor(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const qint64 size = f.size();
    const uchar *p = size > 0 && size <= std::numeric_limits<int>::max() ? f.map(0, size) : nullptr;
    if (!p)
        return 0;
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char *>(p), static_cast<int>(size));
    // The names are put together at run time so that this library, which holds this code, is not
    // taken for a plug-in itself. The terminating zero matches whole symbol names only.
    const QByteArray entry = QByteArray("qt_plugin_") + QByteArray("query_metadata");
    if (bytes.contains(entry + QByteArray("_v2", 4)))
        return 6;
    if (bytes.contains(entry + QByteArray(1, '\0')))
        return 5;
    return 0;
}

QString explainLoadFailure(const QString &file, const QString &qtError)
{
    const QString otherQt =
        QStringLiteral(" The plug-in was built against another Qt version than this program.");
    const QString notPlugin = QStringLiteral(" The file is not a Qt plug-in.");
    QString hint;
    if (qtError.contains(QLatin1String("incompatible Qt library"), Qt::CaseInsensitive))
        hint = otherQt;
    else if (qtError.contains(QLatin1String("ELF object"), Qt::CaseInsensitive))
        hint = notPlugin;
    else if (qtError.contains(QLatin1String("metadata"), Qt::CaseInsensitive) ||
             qtError.contains(QLatin1String("meta data"), Qt::CaseInsensitive) ||
             qtError.contains(QLatin1String("not a valid Qt plugin"), Qt::CaseInsensitive)) {
        // A Qt 5 loader cannot read a Qt 6 plug-in's metadata and says only that.
        const int major = pluginQtMajor(file);
        hint = major != 0 && major != QT_VERSION_MAJOR ? otherQt : notPlugin;
    }
    return QStringLiteral("Cannot load the plug-in %1: %2.%3").arg(file, qtError, hint);
}

Provider *loadFile(const QString &file, QString *error)
{
    // The library stays loaded on every path: code or objects of it may already be in use.
    QPluginLoader loader(file);
    QObject *root = loader.instance();
    if (!root) {
        *error = explainLoadFailure(file, loader.errorString());
        return nullptr;
    }
    auto *plugin = qobject_cast<VESKPlugin *>(root);
    if (!plugin) {
        *error = QStringLiteral("The plug-in %1 does not offer the VESK provider interface (%2).")
                     .arg(file, QLatin1String(VESKPlugin_iid));
        return nullptr;
    }
    Provider *provider = plugin->createProvider();
    if (!provider) {
        *error = QStringLiteral("The plug-in %1 made no provider.").arg(file);
        return nullptr;
    }
    provider->init();
    return provider;
}

} // namespace

Provider *ProviderLoader::load(const QString &path, QString *errorMessage)
{
    QString error;
    Provider *provider = nullptr;
    // QPluginLoader looks for a relative name only in the library paths, not from here.
    const QFileInfo fi(path);
    const QString absolute = fi.absoluteFilePath();

    if (path.isEmpty()) {
        error = QStringLiteral("No plug-in path was given.");
    } else if (fi.isDir()) {
        const QFileInfoList entries = QDir(absolute).entryInfoList(QDir::Files, QDir::Name);
        QStringList failures;
        for (const QFileInfo &entry : entries) {
            if (!QLibrary::isLibrary(entry.fileName()))
                continue;
            QString fileError;
            provider = loadFile(entry.absoluteFilePath(), &fileError);
            if (provider)
                break;
            failures.append(fileError);
        }
        if (!provider) {
            error = failures.isEmpty() ? QStringLiteral("The folder %1 holds no plug-in files.").arg(absolute)
                                       : failures.join(QLatin1Char('\n'));
        }
    } else if (fi.exists()) {
        provider = loadFile(absolute, &error);
    } else {
        error = QStringLiteral("There is no plug-in file or folder %1.").arg(absolute);
    }

    if (errorMessage)
        *errorMessage = provider ? QString() : error;
    return provider;
}

} // namespace VESK
