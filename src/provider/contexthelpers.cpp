// SPDX-License-Identifier: LGPL-2.1-or-later
#include "contexthelpers.h"

#include "gpglocation.h"
#include "gpgop.h"
#include "mykeystorelist.h"

#include <bytebuffer.h>

#include <QAtomicPointer>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>

namespace gpgVESKPlugin {

namespace {

MyKeyStoreList *keyStoreListInstance = nullptr;
QAtomicPointer<QMutex> instanceMutexPointer;

// Deletes the lock when the library is unloaded. A use after that makes a new one (and leaks it),
// which beats using a deleted mutex during static destruction.
struct InstanceMutexCleanup
{
    ~InstanceMutexCleanup() { delete instanceMutexPointer.fetchAndStoreOrdered(nullptr); }
} instanceMutexCleanup;

QMutex *instanceMutex()
{
    QMutex *mutex = instanceMutexPointer.loadAcquire();
    if (mutex)
        return mutex;
    QMutex *fresh = new QMutex;
    if (instanceMutexPointer.testAndSetOrdered(nullptr, fresh))
        return fresh;
    delete fresh;
    return instanceMutexPointer.loadAcquire();
}

} // namespace

MyKeyStoreList *currentKeyStoreList()
{
    QMutexLocker locker(instanceMutex());
    return keyStoreListInstance;
}

void setCurrentKeyStoreList(MyKeyStoreList *list)
{
    QMutexLocker locker(instanceMutex());
    keyStoreListInstance = list;
}

void clearCurrentKeyStoreList()
{
    QMutexLocker locker(instanceMutex());
    keyStoreListInstance = nullptr;
}

void relayDiagnosticText(const QString &text)
{
    if (text.isEmpty())
        return;
    // Posting under the lock keeps the list from being destroyed between reading the pointer and
    // posting; a posted call to a list destroyed later is discarded by Qt.
    QMutexLocker locker(instanceMutex());
    if (keyStoreListInstance)
        QMetaObject::invokeMethod(keyStoreListInstance, "diagnosticText", Qt::QueuedConnection,
                                  Q_ARG(QString, text));
}

void appendGrowing(QByteArray *buffer, const QByteArray &data)
{
    if (buffer->isEmpty()) {
        *buffer = data; // shared, not copied
        return;
    }
    // Beyond what one array holds, the append fails as Qt's own does: nothing is dropped quietly.
    makeRoom(buffer, qint64(buffer->size()) + data.size());
    buffer->append(data);
}

QString gpgProgramFor(const VESK::ProviderOptions &options)
{
    return options.program.isEmpty() ? findGpgProgram() : options.program;
}

QString gnupgHomeFor(const VESK::ProviderOptions &options)
{
    return options.homeDir.isEmpty() ? defaultGnupgHome() : options.homeDir;
}

void useOptions(GpgOp *op, const VESK::ProviderOptions &options)
{
    op->setProgram(gpgProgramFor(options));
    op->setHomeDir(options.homeDir);
}

void waitUntilFinished(GpgOp *op)
{
    for (;;) {
        const GpgOp::Event event = op->waitForEvent(-1);
        // EventNone: nothing runs and nothing is queued, so no Finished can come any more.
        if (event.type == GpgOp::Event::Finished || event.type == GpgOp::Event::EventNone)
            return;
    }
}

CurrentKeyStoreList::CurrentKeyStoreList()
{
    QMutexLocker locker(instanceMutex());
    m_list = keyStoreListInstance;
    if (m_list)
        m_list->acquireUse();
}

CurrentKeyStoreList::~CurrentKeyStoreList()
{
    if (m_list)
        m_list->releaseUse();
}

} // namespace gpgVESKPlugin
