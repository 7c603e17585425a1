// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_DATAPIPE_H
#define GPGVESKPLUGIN_DATAPIPE_H

#include <QByteArray>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QSocketNotifier;

namespace gpgVESKPlugin {

// One of the child's standard channels, a pipe the runner makes itself: the child gets one end as
// its descriptor 0 or 2, this process keeps the other, non-blocking, watched from the event loop.
// With a pipe of half a megabyte or more the runner's end is served in steps while the child runs:
// after a read that found the pipe less than half full, or a write that found it full, it waits
// about as long as the child needs at the pace it showed to fill or drain a quarter of the pipe,
// at most MaxStepWaitMs. A child that reads or writes in small pieces then wakes this process a few
// times per megabyte, not once per piece. Both ends are close-on-exec; the child's end reaches the
// child only under its standard number.
class DataPipe : public QObject
{
    Q_OBJECT
public:
    enum Direction { ToChild, FromChild };

    static constexpr int MaxStepWaitMs = 10;
    // The size asked for; the system may refuse it (its limit for unprivileged users, say), and
    // a smaller pipe is served at once after every notice, as before.
    static constexpr int WantedCapacity = 1024 * 1024;
    static constexpr int SteppingCapacity = 512 * 1024;

    explicit DataPipe(QObject *parent = nullptr);
    ~DataPipe() override;

    // Makes the pipe; false when it cannot be made. Any earlier pipe is reset first.
    bool create(Direction direction);
    // Closes both ends and forgets every held byte; no signal.
    void reset();

    bool isValid() const { return m_fd >= 0; }
    int childEnd() const { return m_childFd; }
    void closeChildEnd();
    int capacity() const { return m_capacity; }

    // Starts watching this process's end. With readLater (FromChild) the first read waits
    // MaxStepWaitMs: for a channel that only matters at the end, such as standard error.
    void enable(bool readLater = false);

    // FromChild: what was read and not yet taken, and taking it.
    qint64 bytesAvailable() const { return m_buffer.size(); }
    QByteArray take();
    // FromChild: reads what the pipe holds right now, without waiting for its end (a process the
    // child left behind may hold it open), and stops watching.
    void drain();

    // ToChild: writes what the pipe takes at once and queues the rest (the chunks are kept as
    // given, not copied); closes once all of it is written. bytesWritten() and writeFailed() come
    // from the event loop, never from inside write(). Ignored after a failure or a close.
    void write(const QByteArray &data);
    void closeWhenWritten();
    qint64 bytesToWrite() const { return m_queued; }

Q_SIGNALS:
    void readyRead();
    void bytesWritten(qint64 bytes);
    // The child closed its end while data was still to be written; the rest is dropped.
    void writeFailed();

private:
    void readStep();
    void writeStep();
    // Writes what the pipe takes now; signals at once or, with signalNow false, from the event loop.
    void moveQueued(bool signalNow);
    void postReport();
    void report();
    void waitOrWatch(qint64 moved);
    void closeOwnEnd();
    qint64 readAvailable(bool *ended);

    Direction m_direction = FromChild;
    int m_fd = -1;
    int m_childFd = -1;
    int m_capacity = 0;
    bool m_enabled = false;
    bool m_closeWhenWritten = false;
    bool m_failed = false;
    bool m_ended = false;
    // Bumped on every reset, so that a step can tell whether a slot it signalled reset the pipe.
    quint64 m_generation = 0;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_stepTimer;
    QElapsedTimer m_sinceStep;
    QByteArray m_buffer;
    QByteArrayList m_queue;
    qsizetype m_headOffset = 0;
    qint64 m_queued = 0;
    // Written by write() itself and not yet signalled.
    qint64 m_unreported = 0;
    bool m_failedUnreported = false;
    bool m_reportPosted = false;
};

} // namespace gpgVESKPlugin

#endif
