// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vesk/synchronizer.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace VESK {

Synchronizer::Synchronizer(QObject *parent) : QObject(parent)
{
}

Synchronizer::~Synchronizer() = default;

bool Synchronizer::waitForCondition(int msecs)
{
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
    loop.exec();
    if (!self)
        return false;

    const bool met = m_met;
    m_loop = outerLoop;
    m_met = outerMet;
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

} // namespace VESK
