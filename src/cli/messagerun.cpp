// SPDX-License-Identifier: LGPL-2.1-or-later
#include "messagerun.h"

#include "fileio.h"
#include "format.h"
#include "progressbar.h"
#include "session.h"
#include "terminal.h"

#include <vesk/message.h>

#include <QBuffer>
#include <QEventLoop>
#include <QIODevice>
#include <QSocketNotifier>

#include <memory>

namespace {

// The head of the input that is looked at for the first line of a clear-signed text; blank lines
// and mail headers may come before it.
constexpr int InputHeadBytes = 65536;

// Only the first marker in the head counts. At offset 0, or right after a newline, it begins its
// line and the answer is false, as it is when there is no marker (indexOf gives -1). With one
// space before it, at is 1 and the byte at 0 is the space, so the answer is true. A lone carriage
// return counts as something before it too.
bool clearSignedHeaderOffItsLine(const QByteArray &head)
{
    const int at = head.indexOf("-----BEGIN PGP SIGNED MESSAGE-----");
    return at > 0 && head.at(at - 1) != '\n';
}

// The command's input as the message class reads it: a regular file (or bytes) as a device of known
// size, a pipe or a terminal as a sequential one that tells when data has come and never makes the
// event loop wait. Read errors keep the input's own words; the head is kept for the clear-signed check.
class InputDevice : public QIODevice
{
public:
    // The input is borrowed and must outlive the device. A notifier is made only for an input that
    // has a descriptor to wait on; otherwise m_ready stays null.
    explicit InputDevice(InputFile *input) : m_input(input)
    {
        if (input->waitableDescriptor() >= 0) {
            m_ready.reset(new QSocketNotifier(input->waitableDescriptor(), QSocketNotifier::Read));
            QObject::connect(m_ready.get(), &QSocketNotifier::activated, this, [this] {
                // The descriptor stays readable until somebody reads it, so a notifier left on
                // would fire again on each turn of the event loop. It is switched off here, and
                // readData() switches it on again.
                m_ready->setEnabled(false);
                Q_EMIT readyRead();
            });
        }
        // Unbuffered, so QIODevice keeps no read-ahead of its own and reads go straight to
        // readData(), where the end, the errors and the head are tracked.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    // A negative size means that the length is not known; size(), atEnd() and the end handling in
    // readData() all follow from this choice.
    bool isSequential() const override { return m_input->size() < 0; }
    qint64 size() const override { return m_input->size() >= 0 ? m_input->size() : QIODevice::size(); }
    // The base class calls a sequential device ended whenever nothing is buffered, which would be
    // true between two chunks of a pipe. Here a pipe has ended only after a read that came back
    // empty.
    bool atEnd() const override { return isSequential() ? m_end : QIODevice::atEnd(); }
    QString error() const { return m_error; }
    QByteArray head() const { return m_head; }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        // The end and an error are both final: later calls do not touch the input again.
        if (m_end || !m_error.isEmpty())
            return -1;
        // Zero means nothing yet, not the end; the notifier is armed so that readyRead() tells
        // when to try again. This relies on isReady() being false only for an input with a
        // waitable descriptor, as m_ready is null for others.
        if (!m_input->isReady()) {
            m_ready->setEnabled(true);
            return 0;
        }
        bool ok = false;
        const QByteArray got = m_input->read(max, &ok, &m_error);
        if (m_ready)
            m_ready->setEnabled(true);
        if (!ok) {
            setErrorString(m_error);
            return -1;
        }
        // A successful but empty read is the end. A sequential device says so with the signal and
        // -1, while one of known size returns 0, since its reader can tell the end from the size.
        if (got.isEmpty()) {
            m_end = true;
            if (isSequential())
                Q_EMIT readChannelFinished();
            return isSequential() ? -1 : 0;
        }
        // Copies only what still fits: with 65000 bytes held and 1000 new ones, 536 are added and
        // the head stays at 65536 from then on.
        if (m_head.size() < InputHeadBytes)
            m_head += got.left(InputHeadBytes - m_head.size());
        memcpy(data, got.constData(), size_t(got.size()));
        return got.size();
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    InputFile *m_input;
    std::unique_ptr<QSocketNotifier> m_ready;
    QString m_error;
    QByteArray m_head;
    bool m_end = false;
};

// The command's output as the message class writes it; write errors keep the output's own words.
class OutputDevice : public QIODevice
{
public:
    explicit OutputDevice(OutputFile *output) : m_output(output)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return true; }
    QString error() const { return m_error; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 len) override
    {
        // The first failure sticks: once m_error is set, the output is not written to again, so
        // nothing can land after a gap. A write counts as a whole or not at all, never as a part.
        if (!m_error.isEmpty() || !m_output->write(QByteArray(data, int(len)), &m_error)) {
            setErrorString(m_error);
            return -1;
        }
        return len;
    }

private:
    OutputFile *m_output;
    QString m_error;
};

QList<VESK::PGPKey> publicKeys(const VESK::SecureMessageKeyList &keys)
{
    QList<VESK::PGPKey> out;
    for (const VESK::SecureMessageKey &k : keys)
        out << k.pgpPublicKey();
    return out;
}

// Format, keys and the symmetric flag are set before the start call that uses them. Recipients go
// in with their public keys, signers with their secret ones. False means that the operation did
// not start.
bool startOperation(VESK::Message *message, const MessageJob &job, QIODevice *in, QIODevice *out)
{
    message->setFormat(job.format);
    message->setRecipients(publicKeys(job.recipients));
    QList<VESK::PGPKey> signers;
    for (const VESK::SecureMessageKey &k : job.signers)
        signers += k.pgpSecretKey();
    message->setSigners(signers);
    message->setSymmetric(job.symmetric);
    switch (job.operation) {
    case VESK::MessageContext::Encrypt:
        return message->startEncrypt(in, out);
    case VESK::MessageContext::Sign:
        // A detached signature does not go through the output device: runMessage() takes it from
        // the result and writes it when the run has succeeded.
        return message->startSign(in, job.signMode == VESK::SecureMessage::Detached ? nullptr : out,
                                  job.signMode);
    case VESK::MessageContext::SignAndEncrypt:
        return message->startSignAndEncrypt(in, out);
    case VESK::MessageContext::Verify:
        // With a detached signature the input is the signed data itself, so there is no content to
        // pass on and out is not used.
        return job.detachedSignature.isEmpty() ? message->startVerify(in, out)
                                               : message->startVerifyDetached(in, job.detachedSignature);
    case VESK::MessageContext::Decrypt:
        return message->startDecrypt(in, out);
    }
    return false;
}

} // namespace

// The most specific reason wins: a run that never started or was cut short has its own words, and
// the general text from the error code comes last.
QString MessageOutcome::failureText() const
{
    if (!problem.isEmpty())
        return problem;
    // A misplaced header alone proves nothing, as the marker may just occur in some other input.
    // The hint is given only when the report also speaks of a detached signature and the input was
    // not encrypted.
    if (clearSignedHeaderOffItsLine && result.report.detachedSignatureGiven && !result.encrypted)
        return QStringLiteral(
            "\"-----BEGIN PGP SIGNED MESSAGE-----\" does not begin its line, so gpg found only "
            "the signature; remove what stands before it (spaces, a byte order mark)");
    return Format::failure(error, result, declined, declinedKey);
}

QList<Format::Verdict> MessageOutcome::verdicts() const
{
    return Format::verdictsOf(result.signers);
}

// Blocks in a local event loop until the message has finished. A failure is told through the
// outcome and not printed here; only diagnostics are, when the session shows them.
MessageOutcome runMessage(Session &session, const MessageJob &job)
{
    MessageOutcome outcome;
    VESK::Message message(session.provider());
    InputDevice in(job.input);
    OutputFile *const target = job.output;
    std::unique_ptr<QIODevice> out;
    // Memory goes before the job's output file. With neither of them out stays null, which drops
    // the content. The buffer writes straight into outcome.output.
    if (job.keepInMemory) {
        auto *buffer = new QBuffer(&outcome.output);
        buffer->open(QIODevice::WriteOnly);
        out.reset(buffer);
    } else if (target) {
        out.reset(new OutputDevice(target));
    }
    // Throws away what was declined earlier, so that the flags taken below belong to this run
    // alone.
    session.takeDeclined();
    if (!startOperation(&message, job, &in, out.get())) {
        outcome.problem = QStringLiteral("the plug-in offers no OpenPGP messages");
        return outcome;
    }

    // A pipe has a negative size, which is below the bar's minimum, so no bar is shown for it.
    ProgressBar bar(!session.options().quiet, job.input->size());
    QEventLoop loop;
    QObject::connect(&message, &VESK::Message::progress, &loop,
                     [&bar](qint64 bytesIn, qint64, qint64) { bar.update(bytesIn); });
    QObject::connect(&message, &VESK::Message::finished, &loop, &QEventLoop::quit);
    // A stop cancels the message instead of quitting the loop; the loop itself ends only by
    // finished().
    if (StopSignals *stop = StopSignals::instance())
        QObject::connect(stop, &StopSignals::stopRequested, &message, &VESK::Message::cancel);
    // A message that has already finished, or a stop that came before the connections above, would
    // send no further signal, and the loop would then wait for nothing.
    if (message.isRunning() && !StopSignals::pending())
        loop.exec();
    if (message.isRunning())
        message.cancel();
    // Clears the bar's line before diagnostics go to the same standard error.
    bar.finish();
    VESK::MessageResult r = message.takeResult();
    const auto *outDevice = dynamic_cast<const OutputDevice *>(out.get());
    // An input error is told before an output error. The cast gives null for the memory buffer and
    // for no output at all, and then there is no write error to tell.
    const QString cutShort = !in.error().isEmpty() ? in.error() : outDevice ? outDevice->error() : QString();
    if (StopSignals::pending() || !cutShort.isEmpty()) {
        // Cut short: the run is abandoned and nothing of it counts.
        outcome.interrupted = StopSignals::pending() && cutShort.isEmpty();
        outcome.problem = cutShort;
        outcome.declined = session.takeDeclined();
        return outcome;
    }

    outcome.success = r.ok();
    // Holds ErrorUnknown when the result names no error, after a success too, so it has a meaning
    // only when success is false.
    outcome.error = r.error.value_or(VESK::SecureMessage::ErrorUnknown);
    outcome.clearSignedHeaderOffItsLine = clearSignedHeaderOffItsLine(in.head());
    outcome.declined = session.takeDeclined(&outcome.declinedKey);
    outcome.diagnostics = r.diagnosticText;
    session.showDiagnostics(outcome.diagnostics);
    outcome.signature = r.signature;
    // The result is moved from here, so what is needed from r has to be copied out above this
    // line.
    outcome.result = std::move(r);
    QString error;
    // The run had no output device in this case, so the signature reaches the file only now. If
    // that write fails, the signing counts as failed, with the file's own words as the problem.
    if (outcome.success && target && job.operation == VESK::MessageContext::Sign &&
        job.signMode == VESK::SecureMessage::Detached && !target->write(outcome.signature, &error)) {
        outcome.success = false;
        outcome.problem = error;
    }
    return outcome;
}
