// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_MESSAGESTREAM_P_H
#define VESK_MESSAGESTREAM_P_H

#include "spool_p.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QIODevice;

namespace VESK {

class MessageContext;

// The devices of one streamed message operation and the bytes between them and the context: input
// goes to the context as gpg takes it, at most a bound ahead, and output comes back as it is made.
// Output of an operation that must be judged first (decrypt, verify) goes to a spool and reaches
// the output device only through release().
class MessageStream
{
public:
    // in null: the program pushes the input (push(), close()). out may be null for an operation
    // without output (detached signing, verifying a detached signature).
    // spoolLimit bounds what the spool keeps (not positive: the disk's room).
    MessageStream(QIODevice *in, QIODevice *out, bool spools, qint64 spoolLimit = 0);

    // Hands the context as much input as it may have and takes its output; false, with error set,
    // when a device fails.
    bool pump(MessageContext *context, QString *error);
    // Pushed input. False when input comes from a device or has been closed.
    bool push(MessageContext *context, const QByteArray &data);
    bool close(MessageContext *context);
    // The operation ended: takes the last counts and output, but no more input.
    bool finish(MessageContext *context, bool succeeded, QString *error);
    // Writes the spooled output to the output device; false, with error set, when that fails.
    bool release(QString *error);
    void discard();
    // The run was given up: a release under way stops after the piece being written.
    void stop() { stopped = true; }

    bool pushed() const { return !hasInput; }
    bool hasOutputDevice() const { return hasOutput; }
    // The last failure was output beyond the spool's limit.
    bool spoolOverLimit() const { return spool && spool->overLimit(); }
    // Input bytes gpg has taken, output bytes made (for decrypt and verify: kept aside), and the
    // input's size, -1 when unknown.
    qint64 bytesIn() const { return taken; }
    qint64 bytesOut() const { return made; }
    qint64 total() const { return totalIn; }
    // Set when a sequential input device reports the end of its data.
    void inputChannelFinished() { channelFinished = true; }
    // The receiver for the input device's signals: they stop with the stream.
    QObject *receiver() { return &guard; }

private:
    bool inputAtEnd() const;
    bool takeOutput(MessageContext *context, QString *error);
    bool flushOutput(QString *error);

    const bool hasInput;
    const bool hasOutput;
    QPointer<QIODevice> inDevice;
    QPointer<QIODevice> outDevice;
    std::unique_ptr<Spool> spool;
    qint64 handed = 0;
    qint64 taken = 0;
    qint64 made = 0;
    qint64 totalIn = -1;
    bool ended = false;
    bool channelFinished = false;
    bool stopped = false;
    QObject guard;
};

} // namespace VESK

#endif
