// SPDX-License-Identifier: LGPL-2.1-or-later
#include "processreaper.h"

#include <QCoreApplication>
#include <QMutex>
#include <QProcess>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <sys/types.h>

namespace gpgVESKPlugin {

namespace {

QMutex registryMutex;
QSet<qint64> *livePids = nullptr;
int liveReapers = 0;
bool postRoutineAdded = false;

// At the end of the application no event loop is left to finish the reapers: kill what is still
// there. The children are reaped by whoever inherits them once this process is gone.
void killRemainingChildren()
{
    QMutexLocker lock(&registryMutex);
    if (!livePids)
        return;
    for (const qint64 pid : qAsConst(*livePids))
        ::kill(pid_t(pid), SIGKILL);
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
            qRemovePostRoutine(killRemainingChildren);
            killRemainingChildren();
        }
    }
} postRoutineRemover;

void registerPid(qint64 pid)
{
    QMutexLocker lock(&registryMutex);
    ++liveReapers;
    if (pid <= 0)
        return;
    if (!livePids)
        livePids = new QSet<qint64>;
    livePids->insert(pid);
    if (!postRoutineAdded && QCoreApplication::instance()) {
        qAddPostRoutine(killRemainingChildren);
        postRoutineAdded = true;
    }
}

void unregisterPid(qint64 pid)
{
    QMutexLocker lock(&registryMutex);
    --liveReapers;
    if (livePids)
        livePids->remove(pid);
}

} // namespace

ProcessReaper::ProcessReaper(QProcess *process) : m_process(process)
{
    process->setParent(this);
    registerPid(process->processId());
}

ProcessReaper::~ProcessReaper()
{
    const qint64 pid = m_process->processId();
    if (m_process->state() != QProcess::NotRunning) {
        // Only at the end of the thread: QProcess would otherwise wait 30 s for its child.
        m_process->kill();
        m_process->waitForFinished(KillWaitMs);
    }
    delete m_process;
    unregisterPid(pid);
}

int ProcessReaper::pending()
{
    QMutexLocker lock(&registryMutex);
    return liveReapers;
}

void ProcessReaper::adopt(QProcess *process)
{
    if (!process)
        return;
    if (process->state() == QProcess::NotRunning) {
        delete process;
        return;
    }

    auto *reaper = new ProcessReaper(process);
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
