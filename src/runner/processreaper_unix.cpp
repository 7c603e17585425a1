// SPDX-License-Identifier: LGPL-2.1-or-later
#include "processreaper.h"

#include "lockhandles.h"

#include <vesk/synchronizer.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <ctime>
#include <sys/types.h>
#include <sys/wait.h>

namespace gpgVESKPlugin {

namespace {

QMutex registryMutex;
// Every reaper still waiting, with its child's pid.
QHash<ProcessReaper *, qint64> *liveReapers = nullptr;
// Every child started and not yet deleted, with its pid.
QHash<QProcess *, qint64> *trackedChildren = nullptr;
bool postRoutineAdded = false;
bool stopHandlerAdded = false;
QMetaObject::Connection quitConnection;

void stopAllChildren()
{
    ProcessReaper::stopAll();
}

// At the end of the application no event loop is left to finish the reapers: every child still
// running is ended now, and the reapers of this thread deleted (their process objects with them).
void endRemainingReapers()
{
    ProcessReaper::stopAll();
    QList<ProcessReaper *> here;
    {
        QMutexLocker lock(&registryMutex);
        if (!liveReapers)
            return;
        for (auto it = liveReapers->cbegin(); it != liveReapers->cend(); ++it) {
            if (it.key()->thread() == QThread::currentThread())
                here.append(it.key());
        }
    }
    qDeleteAll(here);
}

// Whether a child of ours with this pid has not yet ended. An ended one is left unreaped (WNOWAIT)
// for its process object to reap; one that is no child of ours any more has been reaped already.
bool stillRunning(qint64 pid)
{
    siginfo_t info;
    info.si_pid = 0;
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

// Waits until none of pids runs any more, or ms have passed; returns those still running.
QList<qint64> waitUntilGone(QList<qint64> pids, int ms)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QList<qint64> left;
        for (qint64 pid : std::as_const(pids))
            if (stillRunning(pid))
                left.append(pid);
        if (left.isEmpty() || timer.elapsed() >= ms)
            return left;
        pids = left;
        const struct timespec step = {0, 5 * 1000 * 1000};
        ::nanosleep(&step, nullptr);
    }
}

// The hooks of the ways out that run no event loop again, added with the first child.
void addExitHooks()
{
    if (!postRoutineAdded && QCoreApplication::instance()) {
        qAddPostRoutine(endRemainingReapers);
        // An application that quits its loop may never come back to it.
        quitConnection = QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                                          QCoreApplication::instance(), &stopAllChildren);
        postRoutineAdded = true;
    }
    if (!stopHandlerAdded) {
        VESK::Synchronizer::addStopHandler(stopAllChildren);
        stopHandlerAdded = true;
    }
}

// The runner may live in a plug-in that is unloaded before the application ends: its routine must
// not be left behind in the application's list.
struct PostRoutineRemover
{
    ~PostRoutineRemover()
    {
        bool added;
        bool handlerAdded;
        {
            QMutexLocker lock(&registryMutex);
            added = postRoutineAdded;
            handlerAdded = stopHandlerAdded;
            postRoutineAdded = false;
            stopHandlerAdded = false;
        }
        if (handlerAdded)
            VESK::Synchronizer::removeStopHandler(stopAllChildren);
        if (added) {
            QObject::disconnect(quitConnection);
            qRemovePostRoutine(endRemainingReapers);
        }
        if (added || handlerAdded)
            endRemainingReapers();
    }
} postRoutineRemover;

void registerReaper(ProcessReaper *reaper, qint64 pid)
{
    QMutexLocker lock(&registryMutex);
    if (!liveReapers)
        liveReapers = new QHash<ProcessReaper *, qint64>;
    liveReapers->insert(reaper, pid);
    addExitHooks();
}

void unregisterReaper(ProcessReaper *reaper)
{
    QMutexLocker lock(&registryMutex);
    if (liveReapers)
        liveReapers->remove(reaper);
}

// A gpg ended by a signal could not remove its lock handles; once it is reaped they are stale.
void deleteProcess(QProcess *process, const QString &gnupgHome, qint64 pid)
{
    if (process->state() == QProcess::NotRunning && process->exitStatus() == QProcess::CrashExit)
        removeLockHandles(gnupgHome, pid);
    delete process;
}

// Ends a child of the calling thread without its event loop: terminated, killed after the grace
// period, reaped.
void endInThisThread(QProcess *process, qint64 pid)
{
    if (process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    // A stopped child acts on nothing but SIGKILL until it is continued.
    if (pid > 0)
        ::kill(pid_t(pid), SIGCONT);
    if (!process->waitForFinished(ProcessReaper::TerminateGraceMs)) {
        process->kill();
        process->waitForFinished(ProcessReaper::KillWaitMs);
    }
}

} // namespace

ProcessReaper::ProcessReaper(QProcess *process, const QString &gnupgHome, qint64 pid)
    : m_process(process), m_gnupgHome(gnupgHome), m_pid(pid)
{
    process->setParent(this);
    registerReaper(this, pid);
}

ProcessReaper::~ProcessReaper()
{
    unregisterReaper(this);
    if (m_process->state() != QProcess::NotRunning) {
        // Only at the end of the thread: QProcess would otherwise wait 30 s for its child.
        m_process->kill();
        m_process->waitForFinished(KillWaitMs);
    }
    deleteProcess(m_process, m_gnupgHome, m_pid);
}

void ProcessReaper::track(QProcess *process, qint64 pid)
{
    if (!process || pid <= 0)
        return;
    QMutexLocker lock(&registryMutex);
    if (!trackedChildren)
        trackedChildren = new QHash<QProcess *, qint64>;
    trackedChildren->insert(process, pid);
    addExitHooks();
    lock.unlock();
    if (QThread *thread = QThread::currentThread();
        thread &&
        thread != (QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr)) {
        // A thread that ends with its runners still there runs no event loop for them again; this
        // runs in the ending thread itself, and goes with the process object.
        QObject::connect(
            thread, &QThread::finished, process, [process, pid] { endInThisThread(process, pid); },
            Qt::DirectConnection);
    }
}

void ProcessReaper::untrack(QProcess *process)
{
    QMutexLocker lock(&registryMutex);
    if (trackedChildren)
        trackedChildren->remove(process);
}

int ProcessReaper::tracked()
{
    QMutexLocker lock(&registryMutex);
    return trackedChildren ? int(trackedChildren->size()) : 0;
}

void ProcessReaper::stopNow(QProcess *process, const QString &gnupgHome, qint64 pid)
{
    if (!process)
        return;
    endInThisThread(process, pid);
    deleteProcess(process, gnupgHome, pid);
}

void ProcessReaper::stopAll()
{
    QList<qint64> pids;
    QList<QProcess *> here;
    {
        QMutexLocker lock(&registryMutex);
        if (!trackedChildren)
            return;
        for (auto it = trackedChildren->cbegin(); it != trackedChildren->cend(); ++it) {
            if (!stillRunning(it.value()))
                continue;
            pids.append(it.value());
            if (it.key()->thread() == QThread::currentThread())
                here.append(it.key());
            ::kill(pid_t(it.value()), SIGTERM);
            ::kill(pid_t(it.value()), SIGCONT);
        }
    }
    if (pids.isEmpty())
        return;
    const QList<qint64> left = waitUntilGone(pids, TerminateGraceMs);
    for (qint64 pid : left)
        ::kill(pid_t(pid), SIGKILL);
    waitUntilGone(left, KillWaitMs);
    // Reaped by their own process objects, which then know that they have ended; another thread's
    // reaps its own when it next runs, or whoever inherits them once this process is gone.
    for (QProcess *process : std::as_const(here)) {
        if (process->state() != QProcess::NotRunning)
            process->waitForFinished(KillWaitMs);
    }
}

int ProcessReaper::pending()
{
    QMutexLocker lock(&registryMutex);
    return liveReapers ? int(liveReapers->size()) : 0;
}

void ProcessReaper::adopt(QProcess *process, const QString &gnupgHome, qint64 pid)
{
    if (!process)
        return;
    if (process->state() == QProcess::NotRunning) {
        // Reaped already, maybe before its notice reached the old owner.
        deleteProcess(process, gnupgHome, pid);
        return;
    }

    auto *reaper = new ProcessReaper(process, gnupgHome, pid);
    // Whatever the child still writes is of no use: let it not pile up in our buffers.
    process->closeReadChannel(QProcess::StandardOutput);
    process->closeReadChannel(QProcess::StandardError);
    process->closeWriteChannel();
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), reaper,
            &QObject::deleteLater);
    // A child that could not be started ends as FailedToStart without a finished().
    connect(process, &QProcess::errorOccurred, reaper, [reaper](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            reaper->deleteLater();
    });
    QTimer::singleShot(TerminateGraceMs, reaper, [reaper] { reaper->killNow(); });
    if (QThread *thread = QThread::currentThread();
        thread &&
        thread != (QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr)) {
        // Runs in the ending thread itself, after its event loop has returned.
        connect(
            thread, &QThread::finished, reaper, [reaper] { reaper->finishNow(); }, Qt::DirectConnection);
    }
    process->terminate();
    if (pid > 0)
        ::kill(pid_t(pid), SIGCONT);
}

void ProcessReaper::killNow()
{
    if (m_process->state() != QProcess::NotRunning)
        m_process->kill();
}

void ProcessReaper::finishNow()
{
    delete this;
}

} // namespace gpgVESKPlugin
