// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_QPIPE_H
#define VESK_QPIPE_H

#include "securearray.h"
#include "vesk_export.h"

#include <QObject>

#include <memory>

namespace VESK {

class QPipeEndPrivate;

// One end of an OS pipe, driven by the event loop of the thread it lives in. A read end reports
// readyRead() and, at end of file, error(ErrorEOF); a write end buffers what it cannot write at once,
// reports bytesWritten(int) as the reader takes it, and error(ErrorBroken) when the reader is gone.
// Writing never raises SIGPIPE in the host. Descriptors are close-on-exec unless setInheritable(true).
class VESK_EXPORT QPipeEnd : public QObject
{
    Q_OBJECT
public:
    enum Error { ErrorEOF = 0, ErrorBroken = 1 };
    Q_ENUM(Error)
    enum Type { Read, Write };

    explicit QPipeEnd(QObject *parent = nullptr);
    ~QPipeEnd() override;

    // Forget the descriptor (closing it) and every buffered byte; no signal.
    void reset();

    Type type() const;
    bool isValid() const;
    // The descriptor (Unix) or handle (Windows) number; -1 when not valid.
    int idAsInt() const;

    // Changes whether the descriptor survives into child processes. Returns false on failure.
    bool setInheritable(bool enabled);

    // Starts watching the descriptor from the event loop. Until then nothing is read or written.
    void enable();

    // Read end: closes at once. Write end: closes once the buffered bytes are written.
    void close();

    // Read end only.
    int bytesAvailable() const;
    QByteArray read(int bytes = -1);
    SecureArray readSecure(int bytes = -1);
    // Reads, without waiting, everything the pipe still holds and stops watching; what was read is
    // then returned by read(). Used when the writer is known to be gone.
    void finalize();
    // The same, returning the bytes at once.
    QByteArray finalizeAndRelease();

    // Write end only.
    void write(const QByteArray &buf);
    void writeSecure(const SecureArray &buf);
    int bytesToWrite() const;

    // Adopts an existing descriptor (takes ownership).
    void take(int fd, Type type);
    // Gives up ownership of the descriptor without closing it; returns it.
    int release();

    // True when the buffers of this end are kept in secure memory.
    bool isSecure() const;
    void setSecurityEnabled(bool secure);

Q_SIGNALS:
    void readyRead();
    void bytesWritten(int bytes);
    void error(VESK::QPipeEnd::Error e);

private:
    friend class QPipeEndPrivate;
    std::unique_ptr<QPipeEndPrivate> const d;
};

#ifdef Q_OS_UNIX
// write() to a pipe that cannot raise SIGPIPE in the host, for a descriptor no QPipeEnd owns (a
// QPipeEnd writes through it too): the signal is blocked for this thread only, and a SIGPIPE this
// very write caused is taken off the pending set before the mask is restored, so the process-wide
// disposition stays whatever the host chose. An interrupted write is retried. Returns what write()
// returned, with its errno in *error (0 on success).
VESK_EXPORT qint64 writeWithoutSigPipe(int fd, const char *data, qint64 length, int *error);

// Makes a close-on-exec pipe whose two ends are both above 2. A host started with its standard
// input or error closed would otherwise be handed one of 0-2 for an end, which putting a child's
// standard descriptors in place then overwrites: gpg would read its caller's data as its answers.
// Every pipe end a child may see is made here. False (errno set) when the pipe cannot be made.
VESK_EXPORT bool createPipeAboveStandard(int fds[2]);
#endif

// A pair of pipe ends made by create().
class VESK_EXPORT QPipe
{
public:
    // parent becomes the QObject parent of both ends (so they follow it to its thread); a QPipe
    // with a parent is a member of that parent, or otherwise must not outlive it.
    explicit QPipe(QObject *parent = nullptr);
    ~QPipe();

    void reset();
    // Makes a new OS pipe; both ends close-on-exec. With secure set, buffered bytes live in
    // secure memory. Returns false when the pipe cannot be made.
    bool create(bool secure = false);

    QPipeEnd &readEnd() { return m_read; }
    QPipeEnd &writeEnd() { return m_write; }

private:
    Q_DISABLE_COPY(QPipe)
    QPipeEnd m_read;
    QPipeEnd m_write;
};

} // namespace VESK

#endif
