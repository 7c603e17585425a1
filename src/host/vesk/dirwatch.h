// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_DIRWATCH_H
#define VESK_DIRWATCH_H

#include "vesk_export.h"

#include <QObject>
#include <QString>

#include <memory>

namespace VESK {

class DirWatchPrivate;

// Watches one directory; changed() is emitted when an entry of the directory is added, removed or
// renamed, when a file in it is rewritten in place, or when the directory itself changes. One
// change may be reported more than once. The work is done by a private child object (class
// name "VESK::DirWatchPrivate") that holds a QFileSystemWatcher and whose slot
// watcher_changed(const QString &) turns the watcher's notices into changed().
class VESK_EXPORT DirWatch : public QObject
{
    Q_OBJECT
public:
    explicit DirWatch(const QString &dir = QString(), QObject *parent = nullptr);
    ~DirWatch() override;

    QString dirName() const;
    void setDirName(const QString &dir);

Q_SIGNALS:
    void changed();

private:
    friend class DirWatchPrivate;
    // Also a QObject child, so that it follows this object to another thread. Members are destroyed
    // before the QObject base deletes the children, and a deleted child leaves its parent's list: it
    // is deleted once.
    std::unique_ptr<DirWatchPrivate> const d;
};

} // namespace VESK

#endif
