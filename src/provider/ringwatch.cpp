// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ringwatch.h"

#include "safetimer.h"

#include <vesk/dirwatch.h>
#include <vesk/properties.h>

#include <QFileInfo>
#include <QFileSystemWatcher>

#include <cstdio>

namespace gpgVESKPlugin {

// Turns directory notices into one signal per changed file. watchFile() records a file's state and
// sets up one watch and one timer per directory; a notice reaches dirChanged(), which starts that
// timer, and its timeout runs handleChanged(), which compares and emits. The two lists are tied by
// the DirWatch pointer: each file record names the watch of its directory, so both lists must be
// emptied together.
RingWatch::RingWatch(QObject *parent) : QObject(parent)
{
}

RingWatch::~RingWatch()
{
    unwatchAll();
}

// Joins the parts just as handleChanged() does, so a caller can compare the strings directly:
// "ring.gpg" with working directory /tmp gives "/tmp/ring.gpg".
QString RingWatch::reportedPath(const QString &filePath)
{
    const QFileInfo fi(filePath);
    return fi.absolutePath() + QLatin1Char('/') + fi.fileName();
}

void RingWatch::watchFile(const QString &filePath)
{
    const QFileInfo fi(filePath);
    const QString dirPath = fi.absolutePath();

    VESK::DirWatch *dirWatch = nullptr;
    for (const WatchedDir &wd : std::as_const(dirs)) {
        if (wd.dirWatch->dirName() == dirPath) {
            dirWatch = wd.dirWatch;
            break;
        }
    }

    if (dirWatch) {
        // Both keyrings of gpg 2.1 and later are one file; two records would report it twice.
        for (const WatchedFile &wf : std::as_const(files)) {
            if (wf.dirWatch == dirWatch && wf.fileName == fi.fileName())
                return;
        }
    } else {
        dirWatch = new VESK::DirWatch(dirPath, this);
        connect(dirWatch, &VESK::DirWatch::changed, this, &RingWatch::dirChanged);
        if (VESK::veskVersion() == 0x020000)
            repairDirWatch(dirWatch);
        SafeTimer *timer = new SafeTimer(this);
        timer->setSingleShot(true);
        connect(timer, &SafeTimer::timeout, this, &RingWatch::handleChanged);
        dirs.append(WatchedDir{dirWatch, timer});
    }

    // The state is read once the directory is watched, so a later change still brings a notice. A
    // missing file gets size 0 and null times.
    WatchedFile wf{dirWatch, fi.fileName(), fi.exists(), 0, QDateTime(), QDateTime()};
    if (wf.exists) {
        wf.size = fi.size();
        wf.lastModified = fi.lastModified();
        wf.metadataChanged = fi.metadataChangeTime();
    }
    files.append(wf);
}

void RingWatch::unwatchAll()
{
    files.clear();
    for (const WatchedDir &wd : std::as_const(dirs)) {
        delete wd.changeTimer;
        delete wd.dirWatch;
    }
    dirs.clear();
}

void RingWatch::dirChanged()
{
    for (const WatchedDir &wd : std::as_const(dirs)) {
        if (wd.dirWatch == sender()) {
            // A running timer is not restarted, so steady notices cannot put off the check:
            // notices at 0, 40 and 90 ms give one check at about 100 ms, and one at 130 ms starts
            // the next.
            if (!wd.changeTimer->isActive())
                wd.changeTimer->start(100);
            return;
        }
    }
}

void RingWatch::handleChanged()
{
    VESK::DirWatch *dirWatch = nullptr;
    for (const WatchedDir &wd : std::as_const(dirs)) {
        if (wd.changeTimer == sender()) {
            dirWatch = wd.dirWatch;
            break;
        }
    }
    if (!dirWatch)
        return;
    const QString dirPath = dirWatch->dirName();

    QStringList changedPaths;
    for (WatchedFile &wf : files) {
        if (wf.dirWatch != dirWatch)
            continue;
        const QString path = dirPath + QLatin1Char('/') + wf.fileName;
        const QFileInfo fi(path);
        const bool exists = fi.exists();
        // A deleted file keeps its old size and times in the record; without this skip they would
        // differ at every check and report the deletion again.
        if (!wf.exists && !exists)
            continue;
        // An import replaces the keyring by rename and may keep its size and modification time; the
        // rename still moves the metadata-change time.
        const bool differs = exists != wf.exists || fi.size() != wf.size ||
                             fi.lastModified() != wf.lastModified ||
                             fi.metadataChangeTime() != wf.metadataChanged;
        if (!differs)
            continue;
        changedPaths.append(path);
        // Updated before any signal goes out, so the same change is not found again at the next
        // check.
        wf.exists = exists;
        if (exists) {
            wf.size = fi.size();
            wf.lastModified = fi.lastModified();
            wf.metadataChanged = fi.metadataChangeTime();
        }
    }

    // The receiver may call back into watchFile or unwatchAll; the paths are already copied.
    for (const QString &path : std::as_const(changedPaths))
        Q_EMIT changed(path);
}

// Host release 0x020000 fails to connect its file system watcher to its own private object, so its
// DirWatch never reports anything; make that connection here.
void RingWatch::repairDirWatch(VESK::DirWatch *dirWatch)
{
    // The private object is found by its class name among the children; if it or its watcher is
    // missing, the watch is left as it was.
    QObject *priv = nullptr;
    for (QObject *child : dirWatch->children()) {
        if (qstrcmp(child->metaObject()->className(), "VESK::DirWatchPrivate") == 0) {
            priv = child;
            break;
        }
    }
    if (!priv)
        return;
    QFileSystemWatcher *watcher = priv->findChild<QFileSystemWatcher *>();
    if (!watcher)
        return;
    // Connected by name because the slot's class is known here only at run time; a signature that
    // does not match makes connect() return false.
    if (!connect(watcher, SIGNAL(directoryChanged(QString)), priv, SLOT(watcher_changed(QString))))
        return;
    std::fputs("vesk-gnupg: patching DirWatch to fix failed connect\n", stderr);
}

} // namespace gpgVESKPlugin
