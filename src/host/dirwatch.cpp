// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vesk/dirwatch.h"
#include "dirwatch_p.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QStringList>
#include <QTimer>

namespace VESK {

namespace {

// A program at work in the directory (gpg with its lock files) changes it several times within a
// few milliseconds; one listing after such a burst finds the files to watch as well as one after
// every change. Short enough that a change made right after a rename is still watched for long
// before anyone could act on the rename's notice.
constexpr int RescanDelayMs = 50;

} // namespace

DirWatchPrivate::DirWatchPrivate(DirWatch *q)
    : QObject(q), q(q), watcher(new QFileSystemWatcher(this)), rescanTimer(new QTimer(this))
{
    rescanTimer->setSingleShot(true);
    rescanTimer->setInterval(RescanDelayMs);
    connect(rescanTimer, &QTimer::timeout, this, &DirWatchPrivate::watchFiles);
    connect(watcher, &QFileSystemWatcher::directoryChanged, this, &DirWatchPrivate::watcher_changed);
    connect(watcher, &QFileSystemWatcher::fileChanged, this, &DirWatchPrivate::watcher_fileChanged);
}

void DirWatchPrivate::setDirName(const QString &dir)
{
    const QStringList old = watcher->directories() + watcher->files();
    if (!old.isEmpty())
        watcher->removePaths(old);
    dirName = dir;
    if (dir.isEmpty())
        return;
    if (QFileInfo(dir).isDir())
        watcher->addPath(dir);
    watchFiles();
}

void DirWatchPrivate::watchFiles()
{
    if (dirName.isEmpty())
        return;
    const QStringList watched = watcher->files();
    QStringList missing;
    const QFileInfoList entries = QDir(dirName).entryInfoList(QDir::Files | QDir::Hidden);
    for (const QFileInfo &fi : entries) {
        const QString path = fi.filePath();
        if (!watched.contains(path))
            missing.append(path);
    }
    // A file replaced by a rename is no longer watched; watching the new one is what keeps
    // in-place writes to it visible. Files that vanish meanwhile are refused quietly.
    if (!missing.isEmpty())
        watcher->addPaths(missing);
}

void DirWatchPrivate::watcher_changed(const QString &path)
{
    Q_UNUSED(path);
    if (!dirName.isEmpty() && !watcher->directories().contains(dirName) && QFileInfo(dirName).isDir())
        watcher->addPath(dirName);
    if (!rescanTimer->isActive())
        rescanTimer->start();
    Q_EMIT q->changed();
}

void DirWatchPrivate::watcher_fileChanged(const QString &path)
{
    if (QFileInfo(path).isFile() && !watcher->files().contains(path))
        watcher->addPath(path);
    Q_EMIT q->changed();
}

DirWatch::DirWatch(const QString &dir, QObject *parent) : QObject(parent), d(new DirWatchPrivate(this))
{
    d->setDirName(dir);
}

DirWatch::~DirWatch() = default;

QString DirWatch::dirName() const
{
    return d->dirName;
}

void DirWatch::setDirName(const QString &dir)
{
    if (dir == d->dirName)
        return;
    d->setDirName(dir);
}

} // namespace VESK
