// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_PROCESSREAPER_H
#define GPGVESKPLUGIN_PROCESSREAPER_H

#include <QObject>
#include <QString>

class QProcess;

namespace gpgVESKPlugin {

// Takes over a child process that its owner gave up, so that the owner never waits for it: the
// child is told to terminate at once, killed when it is still there after a grace period, and its
// process object is deleted once the child has been reaped. A reaper lives in its owner's thread,
// but not as the owner's child: it outlives the owner. When that thread ends first, or the
// application does, what is still running is killed then.
//
// Every child the runner starts is also tracked here from its start until its process object is
// deleted, so that the ways out that never run an event loop again (a stop the host asks for, the
// end of the application, the library's unloading) end each one at once: stopAll().
class ProcessReaper : public QObject
{
    Q_OBJECT
public:
    static constexpr int TerminateGraceMs = 500;
    // The longest the end of a thread (or of the application) waits for a killed child.
    static constexpr int KillWaitMs = 2000;

    // Takes ownership of process; it must have no parent and no connections left to its old owner.
    // pid is the child's (the process object forgets it once the child is reaped), gnupgHome the home
    // it was run with: a gpg ended by a signal leaves its lock handles there, removed once it is
    // reaped.
    static void adopt(QProcess *process, const QString &gnupgHome, qint64 pid);

    // Reapers still waiting for their child; for tests and diagnostics.
    static int pending();

    // A child started with process, until process is deleted (untrack).
    static void track(QProcess *process, qint64 pid);
    static void untrack(QProcess *process);
    // Children tracked; for tests and diagnostics.
    static int tracked();

    // Ends the child now, in the caller's thread and without its event loop (the teardown of its
    // runner): terminated, and woken if stopped so that it can act on it; killed after the grace
    // period; reaped. Then deletes process. Arguments as for adopt().
    static void stopNow(QProcess *process, const QString &gnupgHome, qint64 pid);
    // Ends every tracked child at once, from any thread: all are terminated (and woken), those
    // still there after the grace period killed, and each waited for until it is gone; the
    // children of the calling thread are also reaped. Their owners learn of the end as of a crash.
    static void stopAll();

    ~ProcessReaper() override;

private:
    ProcessReaper(QProcess *process, const QString &gnupgHome, qint64 pid);
    void killNow();
    void finishNow();

    QProcess *m_process;
    QString m_gnupgHome;
    qint64 m_pid;
};

} // namespace gpgVESKPlugin

#endif
