// SPDX-License-Identifier: LGPL-2.1-or-later
// Pipes on Unix: file descriptors watched with QSocketNotifier. The only platform-bound file of
// the pipes; a Windows port would put named-pipe handles behind the same private class.

#include "vesk/qpipe.h"

#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace VESK {

namespace {

// Bytes taken from the kernel per read() call, and the most one notification reads before it lets
// the event loop run again.
constexpr int ReadChunk = 64 * 1024;
constexpr int ReadLimitPerPass = 1024 * 1024;

bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    if (flags & O_NONBLOCK)
        return true;
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void closeFd(int fd)
{
    // Linux closes the descriptor even when close() is interrupted: never retry.
    if (fd >= 0)
        ::close(fd);
}

} // namespace

qint64 writeWithoutSigPipe(int fd, const char *data, qint64 length, int *error)
{
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t oldMask;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);

    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t r;
    do {
        r = ::write(fd, data, size_t(length));
    } while (r < 0 && errno == EINTR);
    *error = r < 0 ? errno : 0;

    if (r < 0 && *error == EPIPE && !wasPending) {
        const struct timespec zero = {0, 0};
        int s;
        do {
            s = sigtimedwait(&pipeSet, nullptr, &zero);
        } while (s < 0 && errno == EINTR);
    }

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return r;
}

bool createPipeAboveStandard(int fds[2])
{
    int made[2];
    if (::pipe2(made, O_CLOEXEC) != 0)
        return false;
    for (int &fd : made) {
        if (fd > 2)
            continue;
        // Taken from the free standard numbers, left free again once the end has moved.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int saved = errno;
        closeFd(fd);
        fd = moved;
        errno = saved;
    }
    if (made[0] < 0 || made[1] < 0) {
        const int saved = errno;
        closeFd(made[0]);
        closeFd(made[1]);
        errno = saved;
        return false;
    }
    fds[0] = made[0];
    fds[1] = made[1];
    return true;
}

class QPipeEndPrivate
{
public:
    explicit QPipeEndPrivate(QPipeEnd *q) : q(q) {}

    QPipeEnd *q;
    int fd = -1;
    QPipeEnd::Type type = QPipeEnd::Read;
    bool secure = false;
    bool enabled = false;
    bool atEnd = false;
    bool broken = false;
    bool closeLater = false;
    QSocketNotifier *notifier = nullptr;
    // Bumped on every reset, so that a handler can tell whether the end it was working on is gone.
    quint64 generation = 0;

    // Read end: bytes read and not yet taken. Write end: bytes not yet written, from writeOffset on.
    QByteArray buf;
    SecureArray secureBuf;
    int writeOffset = 0;
    // Write end: what write() put into the pipe itself, still to be reported from the event loop,
    // and whether that write found the reader gone.
    int unreported = 0;
    bool brokenUnreported = false;
    bool reportPosted = false;

    int bufferSize() const { return (secure ? secureBuf.size() : buf.size()) - writeOffset; }
    const char *bufferData() const
    {
        return (secure ? secureBuf.constData() : buf.constData()) + writeOffset;
    }

    void clearBuffers()
    {
        buf.clear();
        secureBuf.clear();
        writeOffset = 0;
    }

    void dropNotifier()
    {
        if (!notifier)
            return;
        notifier->setEnabled(false);
        QObject::disconnect(notifier, nullptr, q, nullptr);
        // The notifier may be the sender of the notification being handled right now.
        notifier->deleteLater();
        notifier = nullptr;
    }

    void closeDescriptor()
    {
        dropNotifier();
        closeFd(fd);
        fd = -1;
        enabled = false;
        closeLater = false;
    }

    void reset()
    {
        ++generation;
        closeDescriptor();
        clearBuffers();
        atEnd = false;
        broken = false;
        unreported = 0;
        brokenUnreported = false;
    }

    void appendRead(const char *data, int len)
    {
        if (secure)
            secureBuf.append(data, len);
        else
            buf.append(data, len);
    }

    // Reads what the pipe holds right now; returns the number of bytes read. Sets atEnd at end of
    // file or on a read error (the writer is as good as gone then).
    int readAvailable(int limit)
    {
        int total = 0;
        char chunk[ReadChunk];
        while (fd >= 0 && !atEnd && (limit < 0 || total < limit)) {
            const ssize_t r = ::read(fd, chunk, sizeof(chunk));
            if (r > 0) {
                appendRead(chunk, int(r));
                total += int(r);
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            atEnd = true;
        }
        // The chunk may have held secret bytes.
        if (secure)
            std::fill(chunk, chunk + sizeof(chunk), 0);
        return total;
    }

    void consumeWritten(int n)
    {
        writeOffset += n;
        const int total = secure ? secureBuf.size() : buf.size();
        if (writeOffset >= total) {
            clearBuffers();
            return;
        }
        // Compact now and then instead of moving the whole tail after every partial write.
        if (writeOffset > 1024 * 1024 || writeOffset > total / 2) {
            if (secure) {
                SecureArray rest;
                rest.append(secureBuf.constData() + writeOffset, total - writeOffset);
                secureBuf = rest;
            } else {
                buf.remove(0, writeOffset);
            }
            writeOffset = 0;
        }
    }

    void readNotified()
    {
        const quint64 gen = generation;
        const int got = readAvailable(ReadLimitPerPass);
        const bool ended = atEnd;
        if (ended)
            dropNotifier();
        QPointer<QPipeEnd> guard(q);
        if (got > 0) {
            Q_EMIT q->readyRead();
            if (!guard || generation != gen)
                return;
        }
        if (ended)
            Q_EMIT q->error(QPipeEnd::ErrorEOF);
    }

    // Writes from data what the pipe takes right now and counts it as written but not yet reported;
    // a reader that is gone makes the end broken. Returns how much was written.
    int writeNow(const char *data, int len)
    {
        int done = 0;
        while (fd >= 0 && done < len) {
            int err = 0;
            const qint64 r = writeWithoutSigPipe(fd, data + done, len - done, &err);
            if (r > 0) {
                done += int(r);
                continue;
            }
            if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK))
                break;
            broken = true;
            brokenUnreported = true;
            break;
        }
        unreported += done;
        return done;
    }

    void writeNotified()
    {
        consumeWritten(writeNow(bufferData(), bufferSize()));
        if (broken) {
            clearBuffers();
            dropNotifier();
        } else if (bufferSize() == 0) {
            if (notifier)
                notifier->setEnabled(false);
            if (closeLater)
                closeDescriptor();
        }
        report();
    }

    // A write into an empty buffer goes into the pipe at once, without waiting for a pass of the
    // event loop: a child blocked on this pipe (gpg waiting for a passphrase) is answered sooner,
    // and what the pipe takes needs no copy. Returns how much of the data is left to buffer. The
    // signals still come from the event loop, never from inside write().
    int writeAtOnce(const char *data, int len)
    {
        if (!enabled || fd < 0 || broken || bufferSize() > 0 || len <= 0)
            return len;
        const int done = writeNow(data, len);
        if (broken)
            dropNotifier();
        if (done > 0 || broken)
            postReport();
        return broken ? 0 : len - done;
    }

    void postReport()
    {
        if (reportPosted)
            return;
        reportPosted = true;
        const quint64 gen = generation;
        QMetaObject::invokeMethod(
            q,
            [this, gen] {
                reportPosted = false;
                if (gen == generation)
                    report();
            },
            Qt::QueuedConnection);
    }

    void report()
    {
        const quint64 gen = generation;
        const int written = unreported;
        const bool failed = brokenUnreported;
        unreported = 0;
        brokenUnreported = false;
        QPointer<QPipeEnd> guard(q);
        if (written > 0) {
            Q_EMIT q->bytesWritten(written);
            if (!guard || generation != gen)
                return;
        }
        if (failed)
            Q_EMIT q->error(QPipeEnd::ErrorBroken);
    }

    void armWriter()
    {
        if (!enabled || fd < 0 || broken || bufferSize() == 0)
            return;
        if (!notifier) {
            notifier = new QSocketNotifier(fd, QSocketNotifier::Write, q);
            QObject::connect(notifier, &QSocketNotifier::activated, q, [this] { writeNotified(); });
        }
        notifier->setEnabled(true);
    }
};

QPipeEnd::QPipeEnd(QObject *parent) : QObject(parent), d(new QPipeEndPrivate(this))
{
}

QPipeEnd::~QPipeEnd()
{
    d->reset();
}

void QPipeEnd::reset()
{
    d->reset();
}

QPipeEnd::Type QPipeEnd::type() const
{
    return d->type;
}

bool QPipeEnd::isValid() const
{
    return d->fd >= 0;
}

int QPipeEnd::idAsInt() const
{
    return d->fd;
}

bool QPipeEnd::setInheritable(bool enabled)
{
    if (d->fd < 0)
        return false;
    const int flags = ::fcntl(d->fd, F_GETFD);
    if (flags < 0)
        return false;
    const int wanted = enabled ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
    return wanted == flags || ::fcntl(d->fd, F_SETFD, wanted) == 0;
}

void QPipeEnd::enable()
{
    if (d->fd < 0 || d->enabled)
        return;
    // Only this process's end becomes non-blocking; the other end of the pipe is a separate open
    // file description and stays blocking for the child that gets it.
    setNonBlocking(d->fd);
    d->enabled = true;
    if (d->type == Read) {
        if (d->atEnd)
            return;
        d->notifier = new QSocketNotifier(d->fd, QSocketNotifier::Read, this);
        connect(d->notifier, &QSocketNotifier::activated, this, [this] { d->readNotified(); });
    } else {
        d->armWriter();
    }
}

void QPipeEnd::close()
{
    if (d->fd < 0)
        return;
    if (d->type == Write && d->bufferSize() > 0 && !d->broken) {
        d->closeLater = true;
        return;
    }
    d->closeDescriptor();
    if (d->type == Write)
        d->clearBuffers();
}

int QPipeEnd::bytesAvailable() const
{
    return d->type == Read ? d->bufferSize() : 0;
}

QByteArray QPipeEnd::read(int bytes)
{
    if (d->type != Read)
        return QByteArray();
    const int size = d->bufferSize();
    const int n = (bytes < 0 || bytes > size) ? size : bytes;
    if (n == 0)
        return QByteArray();
    if (d->secure) {
        QByteArray out(d->secureBuf.constData(), n);
        SecureArray rest;
        rest.append(d->secureBuf.constData() + n, size - n);
        d->secureBuf = rest;
        return out;
    }
    if (n == size) {
        QByteArray out = d->buf;
        d->buf.clear();
        return out;
    }
    QByteArray out = d->buf.left(n);
    d->buf.remove(0, n);
    return out;
}

SecureArray QPipeEnd::readSecure(int bytes)
{
    if (d->type != Read)
        return SecureArray();
    const int size = d->bufferSize();
    const int n = (bytes < 0 || bytes > size) ? size : bytes;
    SecureArray out;
    if (n == 0)
        return out;
    if (d->secure) {
        out.append(d->secureBuf.constData(), n);
        SecureArray rest;
        rest.append(d->secureBuf.constData() + n, size - n);
        d->secureBuf = rest;
    } else {
        out.append(d->buf.constData(), n);
        d->buf.remove(0, n);
    }
    return out;
}

void QPipeEnd::finalize()
{
    if (d->type != Read || d->fd < 0)
        return;
    d->dropNotifier();
    setNonBlocking(d->fd);
    d->readAvailable(-1);
}

QByteArray QPipeEnd::finalizeAndRelease()
{
    finalize();
    return read();
}

void QPipeEnd::write(const QByteArray &buf)
{
    if (d->type != Write || d->fd < 0 || d->broken || d->closeLater || buf.isEmpty())
        return;
    const int left = d->writeAtOnce(buf.constData(), int(buf.size()));
    if (left == 0)
        return;
    const char *rest = buf.constData() + (buf.size() - left);
    if (d->secure)
        d->secureBuf.append(rest, left);
    else if (left == buf.size())
        d->buf.append(buf);
    else
        d->buf.append(rest, left);
    d->armWriter();
}

void QPipeEnd::writeSecure(const SecureArray &buf)
{
    if (d->type != Write || d->fd < 0 || d->broken || d->closeLater || buf.isEmpty())
        return;
    const int left = d->writeAtOnce(buf.constData(), buf.size());
    if (left == 0)
        return;
    const char *rest = buf.constData() + (buf.size() - left);
    if (d->secure && left == buf.size())
        d->secureBuf.append(buf); // shares the caller's block when nothing is buffered
    else if (d->secure)
        d->secureBuf.append(rest, left);
    else
        d->buf.append(rest, left);
    d->armWriter();
}

int QPipeEnd::bytesToWrite() const
{
    return d->type == Write ? d->bufferSize() : 0;
}

void QPipeEnd::take(int fd, Type type)
{
    d->reset();
    d->fd = fd;
    d->type = type;
}

int QPipeEnd::release()
{
    const int fd = d->fd;
    d->dropNotifier();
    d->fd = -1;
    d->reset();
    return fd;
}

bool QPipeEnd::isSecure() const
{
    return d->secure;
}

void QPipeEnd::setSecurityEnabled(bool secure)
{
    if (d->secure == secure)
        return;
    const int size = d->bufferSize();
    if (secure) {
        d->secureBuf.clear();
        d->secureBuf.append(d->bufferData(), size);
        d->buf.clear();
    } else {
        d->buf = QByteArray(d->bufferData(), size);
        d->secureBuf.clear();
    }
    d->writeOffset = 0;
    d->secure = secure;
}

QPipe::QPipe(QObject *parent) : m_read(parent), m_write(parent)
{
}

QPipe::~QPipe() = default;

void QPipe::reset()
{
    m_read.reset();
    m_write.reset();
}

bool QPipe::create(bool secure)
{
    reset();
    int fds[2];
    if (!createPipeAboveStandard(fds))
        return false;
    m_read.take(fds[0], QPipeEnd::Read);
    m_write.take(fds[1], QPipeEnd::Write);
    m_read.setSecurityEnabled(secure);
    m_write.setSecurityEnabled(secure);
    return true;
}

} // namespace VESK
