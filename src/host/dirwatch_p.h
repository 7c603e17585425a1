// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_DIRWATCH_P_H
#define VESK_DIRWATCH_P_H

#include "vesk/dirwatch.h"

#include <QObject>
#include <QString>

class QFileSystemWatcher;
class QTimer;

namespace VESK {

// The working part of a DirWatch, its child. Besides the directory it watches the directory's
// regular files, because a file rewritten in place changes the file but not the directory.
class DirWatchPrivate : public QObject
{
    Q_OBJECT
public:
    explicit DirWatchPrivate(DirWatch *q);

    void setDirName(const QString &dir);

    DirWatch *q;
    QFileSystemWatcher *watcher;
    QString dirName;
    // Lists the directory again once a burst of changes is over.
    QTimer *rescanTimer;

public Q_SLOTS:
    void watcher_changed(const QString &path);
    void watcher_fileChanged(const QString &path);

private:
    void watchFiles();
};

} // namespace VESK

#endif
