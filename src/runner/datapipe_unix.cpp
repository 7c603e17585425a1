// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bytebuffer.h"
#include "datapipe.h"

#include <vesk/qpipe.h>

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace gpgVESKPlugin {

namespace {

// Read into the buffer's end in steps of at least this, and at most this much per notice, so that
// a child writing faster than we read cannot keep the event loop from running.
constexpr qsizetype ReadRoom = 64 * 1024;
constexpr qint64 ReadLimitPerStep = 4 * 1024 * 1024;

void closeFd(int fd)
{
    // Linux closes the descriptor even when close() is interrupted: never retry.
    if (fd >= 0)
        ::close(fd);
}

} // namespace

DataPipe::DataPipe(QObject *parent) : QObject(parent), m_stepTimer(this)
{
    m_stepTimer.setSingleShot(true);
    m_stepTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_stepTimer, &QTimer::timeout, this, [this] {
        if (m_direction == FromChild)
            readStep();
        else
            writeStep();
    });
}

DataPipe::~DataPipe()
{
    reset();
}

bool DataPipe::create(Direction direction)
{
    reset();
    int fds[2];
    if (!VESK::createPipeAboveStandard(fds))
        return false;
    m_direction = direction;
    m_fd = direction == ToChild ? fds[1] : fds[0];
    m_childFd = direction == ToChild ? fds[0] : fds[1];
#ifdef F_SETPIPE_SZ
    ::fcntl(m_fd, F_SETPIPE_SZ, WantedCapacity);
#endif
#ifdef F_GETPIPE_SZ
    m_capacity = ::fcntl(m_fd, F_GETPIPE_SZ);
#endif
    if (m_capacity < 0)
        m_capacity = 0;
    // Only this process's end: the child's is a separate open file description and stays blocking.
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        reset();
        return false;
    }
    return true;
}

void DataPipe::reset()
{
    ++m_generation;
    closeOwnEnd();
    closeChildEnd();
    m_enabled = false;
    m_closeWhenWritten = false;
    m_failed = false;
    m_ended = false;
    m_buffer.clear();
    m_queue.clear();
    m_headOffset = 0;
    m_queued = 0;
    m_unreported = 0;
    m_failedUnreported = false;
}

void DataPipe::closeChildEnd()
{
    closeFd(m_childFd);
    m_childFd = -1;
}

void DataPipe::closeOwnEnd()
{
    m_stepTimer.stop();
    if (m_notifier) {
        m_notifier->setEnabled(false);
        disconnect(m_notifier, nullptr, this, nullptr);
        // The notifier may be the sender of the notice being handled right now.
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    closeFd(m_fd);
    m_fd = -1;
}

void DataPipe::enable(bool readLater)
{
    if (m_fd < 0 || m_enabled)
        return;
    m_enabled = true;
    m_sinceStep.start();
    if (m_direction == FromChild) {
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { readStep(); });
        if (readLater && m_capacity >= SteppingCapacity) {
            // Whatever a short run writes waits in the pipe for its end.
            m_notifier->setEnabled(false);
            m_stepTimer.start(MaxStepWaitMs);
        }
    } else {
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { writeStep(); });
        m_notifier->setEnabled(!m_queue.isEmpty());
    }
}

QByteArray DataPipe::take()
{
    QByteArray out = std::move(m_buffer);
    m_buffer = QByteArray();
    return out;
}

void DataPipe::drain()
{
    if (m_direction != FromChild || m_fd < 0)
        return;
    // One step: the pipe holds less than a step, and a process that keeps writing into it must not
    // keep this call going.
    bool ended = false;
    readAvailable(&ended);
    closeOwnEnd();
}

qint64 DataPipe::readAvailable(bool *ended)
{
    using Size = decltype(m_buffer.size());
    qint64 total = 0;
    while (m_fd >= 0 && total < ReadLimitPerStep) {
        const Size old = m_buffer.size();
        if (!makeRoom(&m_buffer, qint64(old) + ReadRoom))
            break; // beyond what one array holds: left in the pipe
        const Size room = Size(qMin<qint64>(m_buffer.capacity() - old, ReadLimitPerStep));
        m_buffer.resize(old + room);
        ssize_t r;
        do {
            r = ::read(m_fd, m_buffer.data() + old, size_t(room));
        } while (r < 0 && errno == EINTR);
        m_buffer.resize(old + Size(qMax<ssize_t>(r, 0)));
        if (r > 0) {
            total += r;
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // End of file, or a read error: the writer is as good as gone.
        *ended = true;
        break;
    }
    return total;
}

void DataPipe::readStep()
{
    bool ended = false;
    const qint64 got = readAvailable(&ended);
    if (ended) {
        m_ended = true;
        closeOwnEnd();
    } else {
        waitOrWatch(got);
    }
    if (got > 0)
        Q_EMIT readyRead();
}

void DataPipe::write(const QByteArray &data)
{
    if (m_direction != ToChild || m_fd < 0 || m_failed || m_closeWhenWritten || data.isEmpty())
        return;
    const bool wasEmpty = m_queue.isEmpty();
    m_queue.append(data);
    m_queued += data.size();
    if (!m_enabled || !m_notifier || m_stepTimer.isActive())
        return;
    if (wasEmpty) {
        // Into the pipe at once: data given before the child starts is waiting for it when it
        // does, and a child that is reading gets it without a pass of the event loop. The signals
        // still come from the event loop.
        moveQueued(false);
        return;
    }
    m_notifier->setEnabled(true);
}

void DataPipe::closeWhenWritten()
{
    if (m_direction != ToChild || m_fd < 0)
        return;
    if (m_queue.isEmpty())
        closeOwnEnd();
    else
        m_closeWhenWritten = true;
}

void DataPipe::writeStep()
{
    moveQueued(true);
}

void DataPipe::moveQueued(bool signalNow)
{
    qint64 written = 0;
    bool full = false;
    bool failed = false;
    while (m_fd >= 0 && !m_queue.isEmpty()) {
        const QByteArray &head = m_queue.constFirst();
        const size_t left = size_t(head.size() - m_headOffset);
        int err = 0;
        const qint64 r = VESK::writeWithoutSigPipe(m_fd, head.constData() + m_headOffset, qint64(left), &err);
        if (r > 0) {
            written += r;
            m_queued -= r;
            m_headOffset += r;
            if (m_headOffset == head.size()) {
                m_queue.removeFirst();
                m_headOffset = 0;
            }
            if (size_t(r) < left) {
                full = true;
                break;
            }
            continue;
        }
        if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            full = true;
            break;
        }
        failed = true;
        break;
    }

    if (failed) {
        m_failed = true;
        m_queue.clear();
        m_headOffset = 0;
        m_queued = 0;
        closeOwnEnd();
    } else if (m_queue.isEmpty()) {
        m_stepTimer.stop();
        if (m_notifier)
            m_notifier->setEnabled(false);
        if (m_closeWhenWritten)
            closeOwnEnd();
    } else if (full) {
        waitOrWatch(written);
    } else if (m_notifier) {
        m_notifier->setEnabled(true);
    }

    m_unreported += written;
    m_failedUnreported = m_failedUnreported || failed;
    if (!signalNow) {
        if (m_unreported > 0 || m_failedUnreported)
            postReport();
        return;
    }
    report();
}

void DataPipe::postReport()
{
    if (m_reportPosted)
        return;
    m_reportPosted = true;
    const quint64 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            m_reportPosted = false;
            if (generation == m_generation)
                report();
        },
        Qt::QueuedConnection);
}

void DataPipe::report()
{
    const quint64 generation = m_generation;
    const qint64 written = m_unreported;
    const bool failed = m_failedUnreported;
    m_unreported = 0;
    m_failedUnreported = false;
    const QPointer<DataPipe> guard(this);
    if (written > 0) {
        Q_EMIT bytesWritten(written);
        if (!guard || generation != m_generation)
            return;
    }
    if (failed)
        Q_EMIT writeFailed();
}

void DataPipe::waitOrWatch(qint64 moved)
{
    const qint64 elapsedNs = m_sinceStep.nsecsElapsed();
    m_sinceStep.restart();
    if (!m_notifier)
        return;
    // The child's pace over the last step tells how long it takes to fill (or drain) a quarter of
    // the pipe: the next step then finds a good part of it to move, and the child still has room
    // (or data) for as long again, as its pace may change. A step that moved half of the pipe or
    // more came late, and its pace is not the child's (it waited for us): the next is taken at once.
    const bool behind = moved >= m_capacity / 2;
    const double waitMs = (m_capacity < SteppingCapacity || moved <= 0 || behind)
                              ? 0.0
                              : double(elapsedNs) / 1e6 * (double(m_capacity) / 4) / double(moved);
    if (waitMs < 1.0) {
        m_notifier->setEnabled(true);
        return;
    }
    m_notifier->setEnabled(false);
    m_stepTimer.start(int(qMin<double>(waitMs, MaxStepWaitMs)));
}

} // namespace gpgVESKPlugin
