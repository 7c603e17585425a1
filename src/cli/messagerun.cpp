// SPDX-License-Identifier: LGPL-2.1-or-later
#include "messagerun.h"

#include "format.h"
#include "progressbar.h"
#include "session.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QSaveFile>
#include <QScopedPointer>
#include <QTimer>

#include <cstdio>

namespace {

constexpr qint64 ChunkSize = 64 * 1024;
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
    return problem.isEmpty() ? Format::failure(error, diagnostics, declined) : problem;
}

QList<Format::Verdict> MessageOutcome::verdicts() const
{
    return success ? Format::verdictsOf(signers) : Format::verdictsFromDiagnostics(diagnostics);
}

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

    ProgressBar bar(!session.options().quiet, job.inputSize);
    qint64 fed = 0;
    qint64 consumed = 0;
    bool inputDone = false;
    while (!ctx->finished()) {
        consumed += ctx->written();
        bar.update(consumed);
        if (!inputDone && fed - consumed < MaxAhead) {
            const QByteArray chunk = job.input->read(ChunkSize);
            if (chunk.isEmpty()) {
                ctx->end();
                inputDone = true;
            } else {
                ctx->update(chunk);
                fed += chunk.size();
            }
            QCoreApplication::processEvents();
        } else {
            waitForEvents();
        }
    }
    bar.finish();

    outcome.success = ctx->success();
    outcome.error = ctx->errorCode();
    outcome.declined = session.takeDeclined();
    outcome.output = ctx->read();
    outcome.signature = ctx->signature();
    outcome.signers = ctx->signers();
    outcome.diagnostics = ctx->diagnosticText();
    session.showDiagnostics(outcome.diagnostics);
    return outcome;
}

bool openInput(const QString &fileName, QIODevice **device, qint64 *size, QString *error)
{
    auto *file = new QFile;
    bool ok;
    if (fileName.isEmpty() || fileName == QLatin1String("-"))
        ok = file->open(0, QIODevice::ReadOnly | QIODevice::Unbuffered);
    else {
        file->setFileName(fileName);
        ok = file->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    if (!ok) {
        *error =
            QStringLiteral("cannot read %1: %2")
                .arg(fileName.isEmpty() ? QStringLiteral("standard input") : fileName, file->errorString());
        delete file;
        return false;
    }
    *size = file->isSequential() ? -1 : file->size();
    *device = file;
    return true;
}

bool writeOutput(const QString &fileName, const QByteArray &data, QString *error)
{
    if (fileName.isEmpty() || fileName == QLatin1String("-")) {
        const bool ok =
            std::fwrite(data.constData(), 1, size_t(data.size()), stdout) == size_t(data.size()) &&
            std::fflush(stdout) == 0;
        if (!ok)
            *error = QStringLiteral("cannot write to standard output");
        return ok;
    }
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(fileName, file.errorString());
        return false;
    }
    return true;
}

bool readAll(const QString &fileName, QByteArray *data, QString *error)
{
    QIODevice *device = nullptr;
    qint64 size = 0;
    if (!openInput(fileName, &device, &size, error))
        return false;
    QScopedPointer<QIODevice> guard(device);
    *data = device->readAll();
    return true;
}
