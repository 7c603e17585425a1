// SPDX-License-Identifier: LGPL-2.1-or-later
// The timer wrapper every runner and operation holds: destroyed by its own timeout, or in the one
// pass of deferred deletions a thread makes as it ends, it leaves nothing behind.

#include "safetimer.h"

#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace gpgVESKPlugin;

class tst_SafeTimer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void destroyedByItsOwnTimeout();
    void destroyedAsItsThreadEnds();
};

// The slot deletes the timer that called it; the inner timer goes on the next pass.
void tst_SafeTimer::destroyedByItsOwnTimeout()
{
    auto *timer = new SafeTimer;
    QPointer<QTimer> inner = timer->findChild<QTimer *>();
    QVERIFY(inner);
    int fired = 0;
    connect(timer, &SafeTimer::timeout, [&] {
        ++fired;
        delete timer;
    });
    timer->setSingleShot(true);
    timer->start(0);
    QTRY_COMPARE(fired, 1);
    QTRY_VERIFY(!inner);
}

// An object left for the thread's event loop goes in the thread's last pass, with its timers: a
// timer that asked for yet another pass would never be deleted.
void tst_SafeTimer::destroyedAsItsThreadEnds()
{
    QPointer<QTimer> inner;
    bool seen = false;
    std::unique_ptr<QThread> thread(QThread::create([&inner, &seen] {
        auto *holder = new QObject;
        auto *timer = new SafeTimer(holder);
        timer->start(60000);
        inner = timer->findChild<QTimer *>();
        seen = !inner.isNull();
        holder->deleteLater();
    }));
    thread->start();
    QVERIFY(thread->wait(10000));
    QVERIFY(seen);
    QVERIFY(inner.isNull());
}

QTEST_GUILESS_MAIN(tst_SafeTimer)
#include "tst_safetimer.moc"
