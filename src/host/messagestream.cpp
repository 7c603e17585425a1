// SPDX-License-Identifier: LGPL-2.1-or-later
#include "messagestream_p.h"

#include "vesk/contexts.h"

#include <QFileDevice>
#include <QIODevice>

namespace VESK {

namespace {

constexpr qint64 ChunkSize = 64 * 1024;
// Input handed to the context that gpg has not taken yet: what the pipes hold for it.
constexpr qint64 MaxAhead = 1024 * 1024;

} // namespace

MessageStream::MessageStream(QIODevice *in, QIODevice *out, bool spools, qint64 spoolLimit)
    : hasInput(in != nullptr), hasOutput(out != nullptr), inDevice(in), outDevice(out),
      spool(spools ? std::make_unique<Spool>() : nullptr)
{
    if (in && !in->isSequential())
        totalIn = in->size() - in->pos();
    if (spool)
        spool->setLimit(spoolLimit);
}

bool MessageStream::inputAtEnd() const
{
    if (!inDevice->atEnd())
        return false;
    // A file (also a pipe opened as one) is at its end when it says so; a socket or a process only
    // once its channel has closed.
    return !inDevice->isSequential() || qobject_cast<QFileDevice *>(inDevice.data()) || channelFinished ||
           !inDevice->isOpen();
}

bool MessageStream::pump(MessageContext *context, QString *error)
{
    taken += context->written();
    if (hasInput && !ended) {
        if (!inDevice) {
            *error = QStringLiteral("the input device was destroyed");
            return false;
        }
        QByteArray chunk(ChunkSize, Qt::Uninitialized);
        while (handed - taken < MaxAhead) {
            const qint64 n = inDevice->read(chunk.data(), chunk.size());
            if (n < 0) {
                // A process or socket whose channel has closed says so with -1 too.
                if (!inDevice->isSequential() || !inDevice->atEnd()) {
                    *error = QStringLiteral("cannot read the input: %1").arg(inDevice->errorString());
                    return false;
                }
                channelFinished = true;
            }
            if (n <= 0) {
                if (inputAtEnd()) {
                    ended = true;
                    context->end();
                }
                break;
            }
            context->update(n == chunk.size() ? chunk : chunk.left(int(n)));
            handed += n;
        }
    }
    return takeOutput(context, error);
}

bool MessageStream::takeOutput(MessageContext *context, QString *error)
{
    const QByteArray out = context->read();
    if (out.isEmpty())
        return true;
    made += out.size();
    if (!hasOutput)
        return true; // an operation that makes nothing: gpg's output is not ours to keep
    if (spool) {
        if (spool->append(out))
            return true;
        *error = spool->errorString();
        return false;
    }
    if (!outDevice) {
        *error = QStringLiteral("the output device was destroyed");
        return false;
    }
    if (outDevice->write(out) != out.size()) {
        *error = QStringLiteral("cannot write the output: %1").arg(outDevice->errorString());
        return false;
    }
    return true;
}

bool MessageStream::push(MessageContext *context, const QByteArray &data)
{
    if (hasInput || ended)
        return false;
    context->update(data);
    handed += data.size();
    return true;
}

bool MessageStream::close(MessageContext *context)
{
    if (hasInput || ended)
        return false;
    ended = true;
    context->end();
    return true;
}

bool MessageStream::finish(MessageContext *context, bool succeeded, QString *error)
{
    taken += context->written();
    // gpg read its input to the end; the last counts may still be on their way.
    if (succeeded && ended)
        taken = handed;
    return takeOutput(context, error) && (spool || flushOutput(error));
}

// A file keeps the last bytes written in its buffer, and a full disk shows only when they go.
bool MessageStream::flushOutput(QString *error)
{
    auto *file = qobject_cast<QFileDevice *>(outDevice.data());
    if (!file || file->flush())
        return true;
    *error = QStringLiteral("cannot write the output: %1").arg(file->errorString());
    return false;
}

bool MessageStream::release(QString *error)
{
    if (!spool || !hasOutput)
        return true;
    if (!outDevice) {
        spool->discard();
        *error = QStringLiteral("the output device was destroyed");
        return false;
    }
    if (spool->releaseTo(outDevice, &stopped))
        return flushOutput(error);
    *error = spool->errorString();
    return false;
}

void MessageStream::discard()
{
    if (spool)
        spool->discard();
}

} // namespace VESK
