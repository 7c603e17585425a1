// SPDX-License-Identifier: LGPL-2.1-or-later
#include <vesk/synchronizer.h>

#include <QtTest>

#include <QProcess>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

using VESK::Synchronizer;

namespace {

// Runs f in the calling thread, or in a fresh QThread (whose own event dispatcher then serves the
// waits) and returns what it returned.
template <typename R> R runIn(bool worker, const std::function<R()> &f)
{
    if (!worker)
        return f();
    // R must be default constructible, because the thread fills this value in by reference.
    // Reading it needs no lock, since wait() below returns only after the thread has finished
    // writing.
    R result{};
    QThread *t = QThread::create([&] { result = f(); });
    t->start();
    // This blocks the calling thread without running its event loop, so f must get everything it
    // waits for from the worker's own events. A QThread must also have finished before it is
    // deleted.
    t->wait();
    delete t;
    return result;
}

// What one run of keepsDeliveringWhileWaiting() saw arrive. The exit code starts at -1, so any
// value from 0 up means that the process has finished.
struct Delivered
{
    bool woke = false;
    bool queued = false;
    bool timer = false;
    bool notifier = false;
    int exitCode = -1;
};

} // namespace

// Rows with a worker flag run the same body in the main thread and in a QThread through runIn().
// The bodies return plain values and the checks follow outside, because QVERIFY() and QCOMPARE()
// leave with a bare return, which a lambda returning a value cannot do.
class TestSynchronizer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void wakes_data();
    void wakes();
    void keepsDeliveringWhileWaiting_data();
    void keepsDeliveringWhileWaiting();
    void timeoutReturnsFalse_data();
    void timeoutReturnsFalse();
    void conditionMetWithoutWaitDoesNothing();
    void nestedWaitsWakeInnermost();
    void destroyedWhileWaiting();
    // Last: a stop cannot be taken back.
    void stopEndsEveryWait();
};

void TestSynchronizer::wakes_data()
{
    QTest::addColumn<bool>("worker");
    QTest::addColumn<QString>("trigger");
    for (bool worker : {false, true}) {
        const char *where = worker ? "worker thread" : "main thread";
        QTest::addRow("%s, queued call", where) << worker << QStringLiteral("queued");
        QTest::addRow("%s, timer", where) << worker << QStringLiteral("timer");
        QTest::addRow("%s, other thread", where) << worker << QStringLiteral("other thread");
    }
}

void TestSynchronizer::wakes()
{
    QFETCH(bool, worker);
    QFETCH(QString, trigger);
    const bool woke = runIn<bool>(worker, [&] {
        // Made inside the lambda, so that the owner and the synchronizer belong to the thread that
        // waits and their queued calls and timers are delivered there.
        QObject owner;
        auto *sync = new Synchronizer(&owner);
        std::thread other;
        if (trigger == QLatin1String("queued")) {
            // Posted before the wait begins, but run only once the wait delivers events, so the
            // wake-up cannot come too early.
            QMetaObject::invokeMethod(
                sync, [sync] { sync->conditionMet(); }, Qt::QueuedConnection);
        } else if (trigger == QLatin1String("timer")) {
            QTimer::singleShot(20, sync, [sync] { sync->conditionMet(); });
        } else {
            // Called from a thread that does not own the synchronizer, once the wait is running.
            QTimer::singleShot(0, sync,
                               [sync, &other] { other = std::thread([sync] { sync->conditionMet(); }); });
        }
        const bool result = sync->waitForCondition(10000);
        // The wait may return while the other thread is still inside conditionMet(), so that
        // thread has to end before the owner deletes the synchronizer. With the other two triggers
        // no thread was started and there is nothing to join.
        if (other.joinable())
            other.join();
        return result;
    });
    QVERIFY(woke);
}

void TestSynchronizer::keepsDeliveringWhileWaiting_data()
{
    QTest::addColumn<bool>("worker");
    QTest::newRow("main thread") << false;
    QTest::newRow("worker thread") << true;
}

void TestSynchronizer::keepsDeliveringWhileWaiting()
{
    QFETCH(bool, worker);
    const Delivered d = runIn<Delivered>(worker, [] {
        Delivered d;
        QObject owner;
        auto *sync = new Synchronizer(&owner);
        // The four events may come in any order. Each handler records its own and then calls this,
        // so only the last one to arrive ends the wait.
        auto checkDone = [&] {
            if (d.queued && d.timer && d.notifier && d.exitCode >= 0)
                sync->conditionMet();
        };

        QMetaObject::invokeMethod(
            &owner,
            [&] {
                d.queued = true;
                checkDone();
            },
            Qt::QueuedConnection);
        QTimer::singleShot(10, &owner, [&] {
            d.timer = true;
            checkDone();
        });

        int fds[2];
        // Leaving here keeps every flag false, so the checks after runIn() fail.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return d;
        QSocketNotifier notifier(fds[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &owner, [&] {
            // The byte is never read from the pipe, which therefore stays readable: left enabled,
            // the notifier would fire again and again.
            notifier.setEnabled(false);
            d.notifier = true;
            checkDone();
        });
        if (write(fds[1], "x", 1) != 1)
            return d;

        QProcess proc;
        QObject::connect(&proc, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &owner,
                         [&](int code, QProcess::ExitStatus) {
                             d.exitCode = code;
                             checkDone();
                         });
        // Exit code 3 differs from both the initial -1 and an ordinary 0, so the final comparison
        // proves that the real code came through.
        proc.start(QStringLiteral("sh"), QStringList{QStringLiteral("-c"), QStringLiteral("exit 3")});

        d.woke = sync->waitForCondition(20000);
        // Reached with a live process only if the wait ended early or ran out of time. The process
        // gets up to 5 seconds to end before proc is destroyed.
        if (proc.state() != QProcess::NotRunning)
            proc.waitForFinished(5000);
        close(fds[0]);
        close(fds[1]);
        return d;
    });
    QVERIFY(d.queued);
    QVERIFY(d.timer);
    QVERIFY(d.notifier);
    QCOMPARE(d.exitCode, 3);
    QVERIFY(d.woke);
}

void TestSynchronizer::timeoutReturnsFalse_data()
{
    QTest::addColumn<bool>("worker");
    QTest::newRow("main thread") << false;
    QTest::newRow("worker thread") << true;
}

void TestSynchronizer::timeoutReturnsFalse()
{
    QFETCH(bool, worker);
    const bool woke = runIn<bool>(worker, [] {
        QObject owner;
        // Declared after its parent, so it is destroyed first and takes itself off the owner's
        // list of children. In the opposite order the owner would delete an object on the stack.
        Synchronizer sync(&owner);
        return sync.waitForCondition(30);
    });
    QCOMPARE(woke, false);

    // A zero limit still returns, after one look at pending events.
    QObject owner;
    Synchronizer sync(&owner);
    QCOMPARE(sync.waitForCondition(0), false);
}

void TestSynchronizer::conditionMetWithoutWaitDoesNothing()
{
    QObject owner;
    Synchronizer sync(&owner);
    // No wait is running, so this call must not be remembered: the wait on the next line still has
    // to run out its 30 ms.
    sync.conditionMet();
    QCOMPARE(sync.waitForCondition(30), false);

    // A wake-up given to one wait is not left over for the next.
    QMetaObject::invokeMethod(
        &sync, [&] { sync.conditionMet(); }, Qt::QueuedConnection);
    QVERIFY(sync.waitForCondition(10000));
    QCOMPARE(sync.waitForCondition(30), false);
}

void TestSynchronizer::nestedWaitsWakeInnermost()
{
    QObject owner;
    Synchronizer sync(&owner);
    QStringList order;
    bool innerWoke = false;

    // The outer wait delivers a slot that waits again; the first wake-up belongs to the inner wait,
    // and the outer wait keeps going until a wake-up of its own.
    QMetaObject::invokeMethod(
        &owner,
        [&] {
            // Queued before the inner wait starts, so it is the inner wait that delivers it, while
            // the outer one is still below it on the stack.
            QMetaObject::invokeMethod(
                &owner,
                [&] {
                    order << QStringLiteral("wake inner");
                    sync.conditionMet();
                },
                Qt::QueuedConnection);
            innerWoke = sync.waitForCondition(10000);
            order << QStringLiteral("inner returned");
            // Started only after the inner wait has returned. This slot then ends, and the outer
            // wait delivers the timer and takes its wake-up.
            QTimer::singleShot(20, &owner, [&] {
                order << QStringLiteral("wake outer");
                sync.conditionMet();
            });
        },
        Qt::QueuedConnection);

    const bool outerWoke = sync.waitForCondition(10000);
    order << QStringLiteral("outer returned");
    QVERIFY(innerWoke);
    QVERIFY(outerWoke);
    QCOMPARE(order, QStringList({QStringLiteral("wake inner"), QStringLiteral("inner returned"),
                                 QStringLiteral("wake outer"), QStringLiteral("outer returned")}));
}

void TestSynchronizer::destroyedWhileWaiting()
{
    // A slot run by the wait deletes the synchronizer: the wait ends instead of running on into
    // its time limit.
    auto *owner = new QObject;
    auto *sync = new Synchronizer(owner);
    // Deleting the owner deletes its child sync too, so nothing after the wait may touch either
    // pointer.
    QTimer::singleShot(0, [owner] { delete owner; });
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(sync->waitForCondition(60000), false);
    // Half the time limit: a wait that ran its full 60 seconds would also return false, and only
    // the clock tells the two apart.
    QVERIFY(clock.elapsed() < 30000);
}

namespace {
QAtomicInt stopHandlerRuns;
void countStopHandlerRun()
{
    stopHandlerRuns.ref();
}
} // namespace

void TestSynchronizer::stopEndsEveryWait()
{
    // Waits far longer than the test: an inner and an outer one in this thread, one in another.
    Synchronizer::addStopHandler(countStopHandlerRun);
    QAtomicInt workerWaiting;
    // The results start as true, so that only a false returned by a wait can pass the checks.
    bool workerWoke = true;
    QThread *worker = QThread::create([&] {
        QObject owner;
        Synchronizer sync(&owner);
        // Delivered by the worker's own wait, so a value of 1 shows that this wait is already
        // running.
        QTimer::singleShot(0, &owner, [&] { workerWaiting.storeRelease(1); });
        workerWoke = sync.waitForCondition(20000);
    });
    worker->start();
    QObject owner;
    Synchronizer sync(&owner);
    bool innerWoke = true;
    QElapsedTimer clock;
    clock.start();
    QMetaObject::invokeMethod(
        &owner,
        [&] {
            QTimer::singleShot(50, &owner, [&] {
                // Stopping earlier could end the worker's wait before it began. If this check
                // fails it leaves only the lambda, no stop is requested, and the waits run into
                // their 20 second limits.
                QTRY_VERIFY(workerWaiting.loadAcquire() == 1);
                Synchronizer::requestStop();
            });
            innerWoke = sync.waitForCondition(20000);
        },
        Qt::QueuedConnection);
    const bool outerWoke = sync.waitForCondition(20000);
    // Longer than the worker's own 20 second limit, so the thread can finish and be deleted even
    // if the stop did not reach it.
    QVERIFY(worker->wait(30000));
    delete worker;
    // Below the 20 second limits, so a wait that timed out instead of being stopped is caught
    // here.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!innerWoke);
    QVERIFY(!outerWoke);
    QVERIFY(!workerWoke);
    // One stop ended three waits, yet the handler ran once: it is tied to the request, not to the
    // waits.
    QCOMPARE(stopHandlerRuns.loadAcquire(), 1);
    QVERIFY(Synchronizer::isStopRequested());
    // A wait after the stop returns at once, with nothing to wait for.
    clock.restart();
    QCOMPARE(sync.waitForCondition(-1), false);
    QVERIFY(clock.elapsed() < 1000);
    Synchronizer::removeStopHandler(countStopHandlerRun);
    Synchronizer::requestStop();
    QCOMPARE(stopHandlerRuns.loadAcquire(), 1);
}

QTEST_GUILESS_MAIN(TestSynchronizer)
#include "tst_synchronizer.moc"
