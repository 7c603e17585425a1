// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_QPROCESSSIGNALRELAY_H
#define GPGVESKPLUGIN_QPROCESSSIGNALRELAY_H

#include <QObject>
#include <QProcess>

namespace gpgVESKPlugin {

// Re-emits a QProcess's notices from the event loop (queued), never from inside a call into the
// process. A crash arrives as error(QProcess::Crashed) once and never as finished().
class QProcessSignalRelay : public QObject
{
    Q_OBJECT
public:
    QProcessSignalRelay(QProcess *proc, QObject *parent = nullptr);

Q_SIGNALS:
    void started();
    void readyReadStandardOutput();
    void readyReadStandardError();
    void bytesWritten(qint64 x);
    void finished(int x);
    void error(QProcess::ProcessError x);

public Q_SLOTS:
    void proc_started();
    void proc_readyReadStandardOutput();
    void proc_readyReadStandardError();
    void proc_bytesWritten(qint64 x);
    void proc_finished(int x);
    void proc_error(QProcess::ProcessError x);

private:
    void proc_finishedWithStatus(int code, QProcess::ExitStatus status);

    bool m_crashReported = false;
};

} // namespace gpgVESKPlugin

#endif
