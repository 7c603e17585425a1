// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_TERMINAL_H
#define VESK_PGP_TERMINAL_H

// The few places where vesk-pgp talks to the operating system directly: the terminal, descriptors
// and stop signals.

#include <vesk/securearray.h>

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
bool askTerminal(const QString &prompt, bool hidden, VESK::SecureArray *answer);

// Reads one line (up to LF, which is dropped; a CR before it too) from fd into *line. Returns false
// when the descriptor is at its end before any byte.
bool readLine(int fd, VESK::SecureArray *line);

} // namespace Terminal

// Turns SIGINT and SIGTERM into a Qt signal for as long as it exists (self-pipe), so that a command
// running an event loop can end cleanly. Only one may exist at a time.
class StopSignals : public QObject
{
    Q_OBJECT
public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;
    bool isValid() const;

Q_SIGNALS:
    void stopRequested(int signalNumber);

private:
    void readPipe();
    QSocketNotifier *m_notifier = nullptr;
};

#endif
