// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_GPGPROC_H
#define GPGVESKPLUGIN_GPGPROC_H

#include <vesk/securearray.h>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace gpgVESKPlugin {

// Runs one gpg child process at a time. In StatusMode the child also gets a status pipe
// ("--status-fd"), a secure command pipe ("--command-fd") and, when an argument is exactly "-&?",
// an auxiliary input pipe that the argument is rewritten to name, and, when an argument is exactly
// "-&secret", a second secure pipe whose descriptor number the argument is rewritten to (for an
// option such as "--passphrase-fd" that takes a bare number). The process is started from the
// event loop; writes and closes made before it runs go into its pipes at once, in order. Each run
// that got as far as creating a process ends with exactly one of finished() and error(), after
// every status line has been handed out, unless the runner is reset first (a reset emits nothing).
// A reset hands a running child to the reaper without waiting; destroying the runner ends it before
// it returns (terminated, killed after a short grace, reaped), as no event loop may run again.
// ToolMode runs another GnuPG program, which knows none of gpg's options: the arguments go to it as
// they are.
class GPGProc : public QObject
{
    Q_OBJECT
public:
    enum Error { FailedToStart = 0, UnexpectedExit = 1, ErrorWrite = 2 };
    Q_ENUM(Error)
    enum Mode { PlainMode = 0, StatusMode = 1, ToolMode = 2 };
    Q_ENUM(Mode)

    explicit GPGProc(QObject *parent = nullptr);
    ~GPGProc() override;

    void reset();
    bool isActive() const;
    void start(const QString &program, const QStringList &arguments, Mode mode = PlainMode);

    QByteArray readStdout();
    QByteArray readStderr();
    QStringList readStatusLines();
    void writeStdin(const QByteArray &data);
    void writeAux(const QByteArray &data);
    void writeCommand(const VESK::SecureArray &data);
    void writeSecret(const VESK::SecureArray &data);
    void closeStdin();
    void closeAux();
    void closeCommand();
    void closeSecret();

    class Private;

Q_SIGNALS:
    void error(gpgVESKPlugin::GPGProc::Error error);
    void finished(int exitCode);
    void readyReadStdout();
    void readyReadStderr();
    void readyReadStatusLines();
    void bytesWrittenStdin(int bytes);
    void bytesWrittenAux(int bytes);
    void bytesWrittenCommand(int bytes);
    void debug(const QString &str);

private:
    friend class Private;
    // Also a QObject child, so that it follows this object to another thread. Members are destroyed
    // before the QObject base deletes the children, and a deleted child leaves its parent's list: it
    // is deleted once.
    std::unique_ptr<Private> const d;
};

} // namespace gpgVESKPlugin

#endif
