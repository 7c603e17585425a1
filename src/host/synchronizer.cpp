// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vesk/synchronizer.h"

#include <QAtomicInt>
#include <QEventLoop>
#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QTimer>

namespace VESK {

namespace {

QAtomicInt stopRequested;
QMutex stopMutex;
// Every synchronizer with a wait in progress, and the handlers requestStop() runs.
QSet<Synchronizer *> *waitingSynchronizers = nullptr;
QList<void (*)()> *stopHandlers = nullptr;

void setWaiting(Synchronizer *s, bool waiting)
{
    QMutexLocker lock(&stopMutex);
    if (!waitingSynchronizers)
        waitingSynchronizers = new QSet<Synchronizer *>;
    if (waiting)
        waitingSynchronizers->insert(s);
    else
        waitingSynchronizers->remove(s);
}

} // namespace

Synchronizer::Synchronizer(QObject *parent) : QObject(parent)
{
}

Synchronizer::~Synchronizer()
{
    setWaiting(this, false);
}

bool Synchronizer::waitForCondition(int msecs)
{
    if (stopRequested.loadAcquire())
        return false;
    // Each wait has its own loop; a wait started by a slot inside another wait shadows the outer
    // one until it ends, so conditionMet() always wakes the innermost wait.
    QEventLoop loop;
    QEventLoop *const outerLoop = m_loop;
    const bool outerMet = m_met;
    m_loop = &loop;
    m_met = false;

    // Destroyed by a slot that one of its waits delivered: every wait in progress ends.
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);

    QTimer timer;
    if (msecs >= 0) {
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(msecs);
    }

    QPointer<Synchronizer> self(this);
    const bool outerWaiting = outerLoop != nullptr;
    setWaiting(this, true);
    // A stop asked for between the check above and this point is seen here.
    if (!stopRequested.loadAcquire())
        loop.exec();
    if (!self)
        return false;
    if (!outerWaiting)
        setWaiting(this, false);

    const bool met = m_met;
    m_loop = outerLoop;
    m_met = outerMet;
    if (outerLoop && stopRequested.loadAcquire())
        outerLoop->quit();
    return met;
}

void Synchronizer::conditionMet()
{
    if (QThread::currentThread() != thread()) {
        // The loop belongs to this object's thread; quitting it from here would race the wait's
        // bookkeeping.
        QMetaObject::invokeMethod(
            this, [this] { conditionMet(); }, Qt::QueuedConnection);
        return;
    }
    if (!m_loop)
        return;
    m_met = true;
    m_loop->quit();
}

void Synchronizer::requestStop()
{
    stopRequested.storeRelease(1);
    QList<void (*)()> handlers;
    {
        QMutexLocker lock(&stopMutex);
        if (waitingSynchronizers) {
            for (Synchronizer *s : std::as_const(*waitingSynchronizers)) {
                // Each wait's loop belongs to its own thread; an outer wait of the same object
                // returns at once when its inner wait has ended.
                QMetaObject::invokeMethod(
                    s,
                    [s] {
                        if (s->m_loop)
                            s->m_loop->quit();
                    },
                    Qt::QueuedConnection);
            }
        }
        if (stopHandlers)
            handlers = *stopHandlers;
    }
    for (void (*handler)() : std::as_const(handlers))
        handler();
}

bool Synchronizer::isStopRequested()
{
    return stopRequested.loadAcquire() != 0;
}

void Synchronizer::addStopHandler(void (*handler)())
{
    QMutexLocker lock(&stopMutex);
    if (!stopHandlers)
        stopHandlers = new QList<void (*)()>;
    if (!stopHandlers->contains(handler))
        stopHandlers->append(handler);
}

void Synchronizer::removeStopHandler(void (*handler)())
{
    QMutexLocker lock(&stopMutex);
    if (stopHandlers)
        stopHandlers->removeAll(handler);
}

} // namespace VESK
