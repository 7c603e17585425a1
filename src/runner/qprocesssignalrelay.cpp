// SPDX-License-Identifier: LGPL-2.1-or-later
#include "qprocesssignalrelay.h"

namespace gpgVESKPlugin {

// Turns each QProcess signal into one of the object's own, by way of a queued connection and a
// slot that emits it. Both kinds of ending meet here: proc_finishedWithStatus sends a normal exit
// to proc_finished and a crash to proc_error, where m_crashReported lets the first crash notice
// through. A listener therefore needs no look at the exit status.
QProcessSignalRelay::QProcessSignalRelay(QProcess *proc, QObject *parent) : QObject(parent)
{
    // A queued connection copies its arguments into an event, for which the meta-object system has
    // to know these types by name.
    qRegisterMetaType<QProcess::ProcessError>("QProcess::ProcessError");
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
    connect(proc, &QProcess::started, this, &QProcessSignalRelay::proc_started, Qt::QueuedConnection);
    connect(proc, &QProcess::readyReadStandardOutput, this,
            &QProcessSignalRelay::proc_readyReadStandardOutput, Qt::QueuedConnection);
    connect(proc, &QProcess::readyReadStandardError, this, &QProcessSignalRelay::proc_readyReadStandardError,
            Qt::QueuedConnection);
    connect(proc, &QProcess::bytesWritten, this, &QProcessSignalRelay::proc_bytesWritten,
            Qt::QueuedConnection);
    connect(proc, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &QProcessSignalRelay::proc_finishedWithStatus, Qt::QueuedConnection);
    connect(proc, &QProcess::errorOccurred, this, &QProcessSignalRelay::proc_error, Qt::QueuedConnection);
}

void QProcessSignalRelay::proc_started()
{
    Q_EMIT started();
}

void QProcessSignalRelay::proc_readyReadStandardOutput()
{
    Q_EMIT readyReadStandardOutput();
}

void QProcessSignalRelay::proc_readyReadStandardError()
{
    Q_EMIT readyReadStandardError();
}

void QProcessSignalRelay::proc_bytesWritten(qint64 x)
{
    Q_EMIT bytesWritten(x);
}

void QProcessSignalRelay::proc_finished(int x)
{
    Q_EMIT finished(x);
}

void QProcessSignalRelay::proc_error(QProcess::ProcessError x)
{
    // QProcess reports a crash twice, as errorOccurred(Crashed) and as finished(code, CrashExit);
    // the run must end once, as a failure.
    if (x == QProcess::Crashed) {
        // Whichever of the two crash notices is delivered first is passed on, and the later one is
        // dropped here.
        if (m_crashReported)
            return;
        m_crashReported = true;
    }
    Q_EMIT error(x);
}

void QProcessSignalRelay::proc_finishedWithStatus(int code, QProcess::ExitStatus status)
{
    if (status == QProcess::CrashExit)
        proc_error(QProcess::Crashed);
    else
        proc_finished(code);
}

} // namespace gpgVESKPlugin
