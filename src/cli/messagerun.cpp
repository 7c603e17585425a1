// SPDX-License-Identifier: LGPL-2.1-or-later
#include "messagerun.h"

#include "fileio.h"
#include "format.h"
#include "progressbar.h"
#include "session.h"
#include "terminal.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QScopedPointer>
#include <QSocketNotifier>
#include <QTimer>

namespace {

// A file is read in large steps: each step is one read, one hand-over to the runner and one pass of
// the event loop, and the runner writes a step into gpg's pipe with as few calls as the pipe takes.
// Input that comes as it is made (a pipe, a terminal) is taken in small steps, so that no step holds
// much more memory than data.
constexpr qint64 FileChunkSize = 1024 * 1024;
constexpr qint64 StreamChunkSize = 64 * 1024;
// Input fed ahead of what gpg has consumed: enough to keep gpg busy, little enough that a large
// file is not copied into memory at once and the progress bar shows gpg's pace.
constexpr qint64 MaxAhead = 4 * 1024 * 1024;
constexpr int PollMs = 100;

// Handles the next events: gpg taking input, its end, an answer to a prompt. The context tells
// consumed input only when asked, so the timer bounds the wait.
void waitForEvents()
{
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(PollMs);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void startOperation(VESK::MessageContext *ctx, const MessageJob &job)
{
    switch (job.operation) {
    case VESK::MessageContext::Encrypt:
        ctx->prepareEncrypt(job.recipients);
        ctx->prepareSymmetric(job.symmetric);
        break;
    case VESK::MessageContext::Sign:
        ctx->prepareSign(job.signers, job.signMode, false, false);
        break;
    case VESK::MessageContext::SignAndEncrypt:
        ctx->prepareEncrypt(job.recipients);
        ctx->prepareSign(job.signers, VESK::SecureMessage::Message, false, false);
        break;
    case VESK::MessageContext::Verify:
        ctx->prepareVerify(job.detachedSignature);
        break;
    case VESK::MessageContext::Decrypt:
        break;
    }
    ctx->start(job.format, job.operation);
}

} // namespace

QString MessageOutcome::failureText() const
{
    if (!problem.isEmpty())
        return problem;
    if (clearSignedHeaderOffItsLine && facts.report.detachedSignatureGiven && !facts.encrypted)
        return QStringLiteral(
            "\"-----BEGIN PGP SIGNED MESSAGE-----\" does not begin its line, so gpg found only "
            "the signature; remove what stands before it (spaces, a byte order mark)");
    return Format::failure(error, facts, declined, declinedKey);
}

QList<Format::Verdict> MessageOutcome::verdicts() const
{
    return Format::verdictsOf(signers, facts);
}

namespace {

// The head of the input that is looked at for the first line of a clear-signed text; blank lines
// and mail headers may come before it.
constexpr int InputHeadBytes = 65536;

bool clearSignedHeaderOffItsLine(const QByteArray &head)
{
    const int at = head.indexOf("-----BEGIN PGP SIGNED MESSAGE-----");
    return at > 0 && head.at(at - 1) != '\n';
}

} // namespace

MessageOutcome runMessage(Session &session, const MessageJob &job)
{
    MessageOutcome outcome;
    VESK::SMSContext *sms = session.openpgp();
    QScopedPointer<VESK::MessageContext> ctx(sms ? sms->createMessage() : nullptr);
    if (!ctx) {
        outcome.problem = QStringLiteral("the plug-in offers no OpenPGP messages");
        return outcome;
    }
    session.takeDeclined();
    startOperation(ctx.data(), job);

    ProgressBar bar(!session.options().quiet, job.input->size());
    // Input from a pipe or a terminal wakes the loop when it comes; a read never waits in it.
    QScopedPointer<QSocketNotifier> inputReady;
    if (job.input->waitableDescriptor() >= 0)
        inputReady.reset(new QSocketNotifier(job.input->waitableDescriptor(), QSocketNotifier::Read));
    const qint64 chunkSize = job.input->size() >= 0 ? FileChunkSize : StreamChunkSize;
    qint64 fed = 0;
    qint64 consumed = 0;
    QByteArray head;
    bool inputDone = false;
    QString error;
    // The output is taken as it comes, so that neither we nor the plug-in hold a whole message.
    auto takeOutput = [&]() {
        const QByteArray got = ctx->read();
        if (job.keepInMemory)
            outcome.output += got;
        if (got.isEmpty() || !job.output)
            return true;
        return job.output->write(got, &error);
    };
    while (!ctx->finished()) {
        if (StopSignals::pending()) {
            outcome.interrupted = true;
            break;
        }
        consumed += ctx->written();
        bar.update(consumed);
        if (!takeOutput())
            break;
        if (!inputDone && fed - consumed < MaxAhead && job.input->isReady()) {
            bool ok = false;
            const QByteArray chunk = job.input->read(chunkSize, &ok, &error);
            if (!ok)
                break;
            if (chunk.isEmpty()) {
                ctx->end();
                inputDone = true;
            } else {
                ctx->update(chunk);
                fed += chunk.size();
                if (head.size() < InputHeadBytes)
                    head += chunk.left(InputHeadBytes - head.size());
            }
            QCoreApplication::processEvents();
        } else {
            if (inputReady)
                inputReady->setEnabled(!inputDone && fed - consumed < MaxAhead);
            waitForEvents();
        }
    }
    bar.finish();
    if (ctx->finished() && error.isEmpty())
        takeOutput();
    if (!ctx->finished() || !error.isEmpty()) {
        // Cut short: the run is abandoned (destroying the context stops gpg) and nothing of it counts.
        outcome.problem = error;
        outcome.declined = session.takeDeclined();
        return outcome;
    }

    outcome.success = ctx->success();
    outcome.error = ctx->errorCode();
    outcome.clearSignedHeaderOffItsLine = clearSignedHeaderOffItsLine(head);
    outcome.declined = session.takeDeclined(&outcome.declinedKey);
    outcome.signers = ctx->signers();
    outcome.facts = ctx->facts();
    outcome.diagnostics = ctx->diagnosticText();
    session.showDiagnostics(outcome.diagnostics);
    if (job.keepInMemory)
        outcome.signature = ctx->signature();
    if (outcome.success && job.output && job.operation == VESK::MessageContext::Sign &&
        job.signMode == VESK::SecureMessage::Detached && !job.output->write(ctx->signature(), &error)) {
        outcome.success = false;
        outcome.problem = error;
    }
    return outcome;
}
