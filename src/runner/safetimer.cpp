// SPDX-License-Identifier: LGPL-2.1-or-later
#include "safetimer.h"

#include <QTimer>

namespace gpgVESKPlugin {

// Lets a slot connected to a timer's timeout delete the timer's owner. While a timeout is being
// delivered, the destructor reports through a flag on the delivering call's stack, and the inner
// QTimer is detached and left to the event loop, since it is still emitting.
void detachAndDeleteLater(QObject *owner, QObject *object)
{
    if (!object)
        return;
    QObject::disconnect(object, nullptr, owner, nullptr);
    object->setParent(nullptr);
    object->deleteLater();
}

SafeTimer::SafeTimer(QObject *parent) : QObject(parent), m_timer(new QTimer(this))
{
    connect(m_timer, &QTimer::timeout, this, &SafeTimer::deliver);
}

SafeTimer::~SafeTimer()
{
    // Null unless deliver() is on the stack; the inner timer then goes as an ordinary child.
    if (!m_gone)
        return;
    // m_timer is delivering the timeout that led here.
    *m_gone = true;
    detachAndDeleteLater(this, m_timer);
}

void SafeTimer::deliver()
{
    bool gone = false;
    bool *const outer = m_gone;
    m_gone = &gone;
    Q_EMIT timeout();
    // From here only locals may be touched: the members went with the object, hence the copy in
    // outer.
    if (gone) {
        // A nested event loop may have run this timer's timeout inside an outer one.
        if (outer)
            *outer = true;
        return;
    }
    m_gone = outer;
}

int SafeTimer::interval() const
{
    return m_timer->interval();
}

bool SafeTimer::isActive() const
{
    return m_timer->isActive();
}

bool SafeTimer::isSingleShot() const
{
    return m_timer->isSingleShot();
}

void SafeTimer::setInterval(int msec)
{
    m_timer->setInterval(msec);
}

void SafeTimer::setSingleShot(bool singleShot)
{
    m_timer->setSingleShot(singleShot);
}

int SafeTimer::timerId() const
{
    return m_timer->timerId();
}

void SafeTimer::start(int msec)
{
    m_timer->start(msec);
}

void SafeTimer::start()
{
    m_timer->start();
}

void SafeTimer::stop()
{
    m_timer->stop();
}

} // namespace gpgVESKPlugin
