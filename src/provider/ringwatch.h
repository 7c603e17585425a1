// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_RINGWATCH_H
#define GPGVESKPLUGIN_RINGWATCH_H

#include <QDateTime>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace VESK {
class DirWatch;
}

namespace gpgVESKPlugin {

class SafeTimer;

// Reports keyring files that changed on disk. Watches the directory of each file and, 100 ms after
// the first notice of a burst, compares every watched file of that directory with its last seen
// state (existence, size, modification and metadata-change times, to the millisecond). changed() is
// emitted once per differing file, in the order the files were registered, with the path
// "directory/name" (the directory as QFileInfo::absolutePath gives it).
//
// A watched folder (watchFolder) is reported when it comes or goes, or when the set of names in it
// that match its pattern changes: gpg 2.1 and later keep each secret key in a file of its own in
// the home's private-keys-v1.d, where a secret key deleted or imported changes nothing else.
class RingWatch : public QObject
{
    Q_OBJECT
public:
    explicit RingWatch(QObject *parent = nullptr);
    ~RingWatch() override;

    // Watching a path that is already watched does nothing: each change is reported once.
    void watchFile(const QString &filePath);
    // Watches the names matching nameFilter (a wildcard, "*.key") in the folder folderPath, which
    // need not exist yet; reported as reportedPath(folderPath).
    void watchFolder(const QString &folderPath, const QString &nameFilter);
    void unwatchAll();

    // The form of filePath that changed() reports for it.
    static QString reportedPath(const QString &filePath);

Q_SIGNALS:
    void changed(const QString &filePath);

private Q_SLOTS:
    void dirChanged();
    void folderChanged();
    void handleChanged();

private:
    struct WatchedDir
    {
        VESK::DirWatch *dirWatch;
        SafeTimer *changeTimer;
    };

    struct WatchedFile
    {
        VESK::DirWatch *dirWatch;
        QString fileName;
        bool exists;
        qint64 size;
        QDateTime lastModified;
        QDateTime metadataChanged;
        // A watched folder: its own watch (owned), the pattern, the matching names at the last look.
        VESK::DirWatch *contentWatch;
        QString nameFilter;
        QStringList names;
    };

    VESK::DirWatch *dirWatchFor(const QFileInfo &fi);
    bool look(WatchedFile &wf, const QString &path);
    void repairDirWatch(VESK::DirWatch *dirWatch);

    QList<WatchedDir> dirs;
    QList<WatchedFile> files;
};

} // namespace gpgVESKPlugin

#endif
