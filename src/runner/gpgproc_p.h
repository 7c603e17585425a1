// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_GPGPROC_P_H
#define GPGVESKPLUGIN_GPGPROC_P_H

// Internal to the runner; included by its tests.

#include "datapipe.h"
#include "gpgproc.h"
#include "qprocesssignalrelay.h"
#include "safetimer.h"
#include "sprocess.h"

#include <vesk/qpipe.h>
#include <vesk/securearray.h>

#include <QProcess>

namespace gpgVESKPlugin {

class GPGProc::Private : public QObject
{
    Q_OBJECT
public:
    enum ResetMode { ResetRun = 0, ResetRunAndOutput = 1, ResetEverything = 2 };
    enum StatusOverflow { NoOverflow, LineTooLong, BacklogTooLarge };

    // gpg's status lines are a few KiB at most; a line without an end longer than this, or more
    // status text than this left untaken by the user, ends the run.
    static constexpr qsizetype MaxStatusLineLength = 1024 * 1024;
    static constexpr qsizetype MaxStatusBacklog = 16 * 1024 * 1024;

    explicit Private(GPGProc *q);
    ~Private() override;

    GPGProc *owner;
    QString program;
    QStringList arguments;
    GPGProc::Mode runMode = GPGProc::PlainMode;
    SProcess *process = nullptr;
    QProcessSignalRelay *relay = nullptr;
    VESK::QPipe auxPipe;
    VESK::QPipe commandPipe;
    VESK::QPipe secretPipe; // made only for a run whose arguments hold "-&secret"
    VESK::QPipe statusPipe;
    // The child's standard input and error. Its output stays QProcess's channel: read in steps,
    // a fast writer (a decryption at some 300 MB/s) met this process on the pipe more often and
    // took longer, whatever the steps.
    DataPipe stdinPipe;
    DataPipe stderrPipe;
    QByteArray statusBuffer;
    QStringList statusLines;
    GPGProc::Error lastError = GPGProc::FailedToStart;
    int exitCode = -1;
    // The child of the current run and its GnuPG home, for what it leaves there when it dies by a
    // signal.
    qint64 childPid = 0;
    QString childHome;
    SafeTimer startTimer;
    SafeTimer doneTimer;
    bool statusExpected = false;
    bool processDone = false;
    bool processSucceeded = false;
    bool statusDone = false;
    // A write to the child's standard input failed: the child stopped reading it.
    bool stdinFailed = false;
    // Standard output already taken from the process, not yet read by the user.
    QByteArray heldStdout;
    QByteArray finalStdout;
    QByteArray finalStderr;
    // Bytes at the front of statusBuffer already searched for a line feed.
    qsizetype statusScanned = 0;
    // Bytes of the status lines in statusLines, prefix included.
    qsizetype statusBacklog = 0;
    StatusOverflow statusOverflow = NoOverflow;

    void closePipes();
    void reset(ResetMode mode);
    bool createPipes(bool makeAux, bool makeSecret);
    bool createDataPipes();
    void buildArguments();
    void takeStdout();
    bool readStatusData();
    // Cuts the status stream into lines and keeps the status lines; true when any were added.
    bool splitStatusData(const QByteArray &buf);
    void startRun(const QString &program, const QStringList &arguments, GPGProc::Mode mode);

public Q_SLOTS:
    void doStart();
    void aux_written(int bytes);
    void aux_error(VESK::QPipeEnd::Error);
    void command_written(int bytes);
    void command_error(VESK::QPipeEnd::Error);
    void status_read();
    void status_error(VESK::QPipeEnd::Error e);
    void proc_started();
    void proc_readyReadStandardOutput();
    void proc_readyReadStandardError();
    void proc_bytesWritten(qint64 bytes);
    void stdin_failed();
    void proc_finished(int code);
    void proc_error(QProcess::ProcessError processError);
    void doTryDone();

private:
    void drainAndTryDone();
    void endOnOverflow(bool lines);
};

} // namespace gpgVESKPlugin

#endif
