// SPDX-License-Identifier: LGPL-2.1-or-later
#include "processreaper.h"

#include "lockhandles.h"

#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <sys/types.h>

namespace gpgVESKPlugin {

namespace {

QMutex registryMutex;
// Every reaper still waiting, with its child's pid.
QHash<ProcessReaper *, qint64> *liveReapers = nullptr;
bool postRoutineAdded = false;

// At the end of the application no event loop is left to finish the reapers: those of this thread
// end now (their child killed and reaped, their process object deleted); the children of any other
// thread's are killed, and reaped by whoever inherits them once this process is gone.
void endRemainingReapers()
{
    QList<ProcessReaper *> here;
    {
        QMutexLocker lock(&registryMutex);
        if (!liveReapers)
            return;
        for (auto it = liveReapers->cbegin(); it != liveReapers->cend(); ++it) {
            if (it.key()->thread() == QThread::currentThread())
                here.append(it.key());
            else if (it.value() > 0)
                ::kill(pid_t(it.value()), SIGKILL);
        }
    }
    qDeleteAll(here);
}

// The runner may live in a plug-in that is unloaded before the application ends: its routine must
// not be left behind in the application's list.
struct PostRoutineRemover
{
    ~PostRoutineRemover()
    {
        bool added;
        {
            QMutexLocker lock(&registryMutex);
            added = postRoutineAdded;
            postRoutineAdded = false;
        }
        if (added) {
            qRemovePostRoutine(endRemainingReapers);
            endRemainingReapers();
        }
    }
} postRoutineRemover;

void registerReaper(ProcessReaper *reaper, qint64 pid)
{
    QMutexLocker lock(&registryMutex);
    if (!liveReapers)
        liveReapers = new QHash<ProcessReaper *, qint64>;
    liveReapers->insert(reaper, pid);
    if (!postRoutineAdded && QCoreApplication::instance()) {
        qAddPostRoutine(endRemainingReapers);
        postRoutineAdded = true;
    }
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
