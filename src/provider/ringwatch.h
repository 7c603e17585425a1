// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_RINGWATCH_H
#define GPGVESKPLUGIN_RINGWATCH_H

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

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
class RingWatch : public QObject
{
    Q_OBJECT
public:
    explicit RingWatch(QObject *parent = nullptr);
    ~RingWatch() override;

    // Watching a path that is already watched does nothing: each change is reported once.
    void watchFile(const QString &filePath);
    void unwatchAll();

    // The form of filePath that changed() reports for it.
    static QString reportedPath(const QString &filePath);

Q_SIGNALS:
    void changed(const QString &filePath);

private Q_SLOTS:
    void dirChanged();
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
    };

    void repairDirWatch(VESK::DirWatch *dirWatch);

    QList<WatchedDir> dirs;
    QList<WatchedFile> files;
};

} // namespace gpgVESKPlugin

#endif
