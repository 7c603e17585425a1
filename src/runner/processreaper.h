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
