// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_TERMINAL_H
#define VESK_PGP_TERMINAL_H

// The few places where vesk-pgp talks to the operating system directly: the terminal, descriptors
// and stop signals.

#include <vesk/securearray.h>

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace Terminal {

bool isTerminal(int fd);
// True when fd is an open descriptor of this process.
bool isOpenDescriptor(int fd);
// The terminal device of standard input, output or error (first found), empty without one.
QString terminalName();

// Shows prompt on the controlling terminal and reads one line into *answer, with echo off when
// hidden. The line end is not stored. Returns false when there is no controlling terminal or the
// input ended. The terminal settings come back even when the process is stopped by a signal
// meanwhile.
// *noTerminal (when given) tells that there was no terminal to ask on.
bool askTerminal(const QString &prompt, bool hidden, VESK::SecureArray *answer, bool *noTerminal = nullptr);

// Reads one line (up to LF, which is dropped; a CR before it too) from fd into *line. Returns false
// when the descriptor is at its end before any byte, or when a stop signal came meanwhile.
bool readLine(int fd, VESK::SecureArray *line);

// Marks a descriptor this process was given (--passphrase-fd) close-on-exec, so that gpg and
// everything else started from here never inherits it.
void keepFromChildren(int fd);

} // namespace Terminal

// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal for as long as it exists (self-pipe), so that
// a command leaves its event loop, its owners clean up (gpg stopped, temporary files removed), and
// the program then ends with the signal's status (exitWithPendingSignal). A second signal while
// that runs removes the TemporaryNames and ends the program at once. Only one may exist at a time.
class StopSignals : public QObject
{
    Q_OBJECT
public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;
    bool isValid() const;

    // The one that exists, if any.
    static StopSignals *instance();
    // The signal that asked us to stop, 0 when none did.
    static int pending();
    // Forgets it: for a command whose normal end is a stop (watch).
    static void clearPending();
    // When a signal asked us to stop: ends the process with that signal, as its default action
    // would have; otherwise returns.
    static void exitWithPendingSignal();

Q_SIGNALS:
    void stopRequested(int signalNumber);

private:
    void readPipe();
    QSocketNotifier *m_notifier = nullptr;
};

// Names of temporary files that a second stop signal removes before it ends the program at once.
// A fixed table that the signal handler reads without locks or allocation: the folder's
// descriptor and the name in it.
namespace TemporaryNames {
// The slot, or -1 when the table is full or the name too long.
int add(int dirFd, const QByteArray &name);
void remove(int slot);
} // namespace TemporaryNames

#endif
