// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_SYNCHRONIZER_H
#define VESK_SYNCHRONIZER_H

#include "vesk_export.h"

#include <QObject>

class QEventLoop;

namespace VESK {

// Blocks the calling thread in waitForCondition() while that thread keeps delivering its events
// (queued calls, timers, socket notifiers, child-process notices), until conditionMet() is called
// or the time runs out. Works in the main thread and in any QThread. Wait in the object's thread;
// conditionMet() from another thread is passed to that thread. Each wait has its own loop: a wait
// started by a slot inside another wait is woken first.
class VESK_EXPORT Synchronizer : public QObject
{
    Q_OBJECT
public:
    explicit Synchronizer(QObject *parent);
    ~Synchronizer() override;

    // msecs < 0 waits without a limit. Returns true when woken by conditionMet().
    bool waitForCondition(int msecs = -1);
    // Wakes the current wait; without a wait in progress it does nothing.
    void conditionMet();

    // For an application that is about to end (a stop signal, say): every wait in progress, in any
    // thread, ends without its condition and every later one returns at once, so that no blocking
    // call outlives the stop. Then each stop handler runs, in the calling thread. Safe to call again
    // (the handlers run again); cannot be taken back.
    static void requestStop();
    static bool isStopRequested();
    // A library that starts processes ends them here; it removes its handler before it is unloaded.
    static void addStopHandler(void (*handler)());
    static void removeStopHandler(void (*handler)());

private:
    QEventLoop *m_loop = nullptr;
    bool m_met = false;
};

} // namespace VESK

#endif
