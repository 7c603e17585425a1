// SPDX-License-Identifier: LGPL-2.1-or-later
// A whole status-mode run of an action without a child process: the status bytes go through the
// runner's line cutting into the action, prompts are answered (or not) as the input says, and the
// run ends through the runner's own end-of-run path. Whatever the lines, the outcome is decided
// exactly once, is consistent, and the run leaves no descriptor or object behind.
//
// Input: operation type, exit code, flags, then the raw status stream.
// Flags: 1 answer passphrase prompts, 2 confirm card prompts, 4 end by a process error instead of an
// exit, 8 ASCII armour, 16 deliver queued prompts after every piece (else only at the end).

#include "fuzzsupport.h"

#include "gpgaction.h"
#include "gpgop.h"
#include "gpgproc.h"
#include "gpgproc_p.h"

#include <vesk/securearray.h>

#include <QDir>
#include <QEvent>
#include <QMetaEnum>

using namespace gpgVESKPlugin;

namespace {

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

bool quiet = true;

void messageFilter(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtFatalMsg || !quiet)
        std::fprintf(stderr, "%s\n", qPrintable(msg));
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    FuzzSupport::ensureApplication(argc, argv);
    // The runner's progress notes and Qt's notes about the never-started process would drown
    // libFuzzer's output; VESK_FUZZ_VERBOSE shows them.
    quiet = qEnvironmentVariableIsEmpty("VESK_FUZZ_VERBOSE");
    qInstallMessageHandler(messageFilter);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    // Counted afresh for every input: libFuzzer opens descriptors of its own between inputs (the
    // pipes to its symbolizer).
    const int baseDescriptors = openDescriptors();

    const auto type = GpgOp::Type(data[0] % GpgAction::typeCount());
    const int exitCode = data[1];
    const unsigned flags = data[2];
    const QByteArray stream = FuzzSupport::bytes(data + 3, size - 3);

    int finishedCount = 0;
    int prompts = 0;
    {
        GpgAction action;
        action.request.program = QStringLiteral("gpg-never-started");
        action.request.type = type;
        action.request.asciiFormat = flags & 8;
        action.request.recipientIds = QStringList{QStringLiteral("RCPT")};
        action.request.signingKeyId = QStringLiteral("SIGNER");
        action.request.detachedSignature = "sig";
        action.request.importData = "key";
        action.request.exportKeyId = QStringLiteral("KEY");
        action.request.deleteKeyId = QStringLiteral("KEY");

        QObject::connect(&action, &GpgAction::finished, [&] { ++finishedCount; });
        QObject::connect(&action, &GpgAction::needPassphrase, [&](const QString &) {
            ++prompts;
            if (flags & 1)
                action.submitPassphrase(VESK::SecureArray(QByteArray("pass\nphrase")));
        });
        QObject::connect(&action, &GpgAction::needCard, [&] {
            ++prompts;
            if (flags & 2)
                action.cardOkay();
        });

        action.start();
        GPGProc *runner = action.findChild<GPGProc *>();
        FUZZ_CHECK(runner);
        GPGProc::Private *d = runner->findChild<GPGProc::Private *>();
        FUZZ_CHECK(d);

        // Pieces as a pipe might deliver them: cut at every line feed the input has, and in between
        // at up to 64 bytes.
        int at = 0;
        while (at < stream.size()) {
            const int lf = stream.indexOf('\n', at);
            const int end = lf < 0 ? int(stream.size()) : lf + 1;
            const int n = qMin(end - at, 64);
            if (d->splitStatusData(stream.mid(at, n)))
                Q_EMIT runner->readyReadStatusLines();
            at += n;
            if (flags & 16)
                QCoreApplication::sendPostedEvents(&action, QEvent::MetaCall);
        }
        QCoreApplication::sendPostedEvents(&action, QEvent::MetaCall);

        FUZZ_CHECK(finishedCount == 0);
        if (flags & 4)
            d->proc_error(QProcess::Crashed);
        else
            d->proc_finished(exitCode);

        FUZZ_CHECK(finishedCount == 1);
        FUZZ_CHECK(!runner->isActive());
        const GpgOp::Result &r = action.result;
        // One of the named errors, however many there are.
        FUZZ_CHECK(QMetaEnum::fromType<GpgOp::Error>().valueToKey(r.errorCode) != nullptr);
        // Success and a named error exclude each other.
        if (r.success)
            FUZZ_CHECK(r.errorCode == GpgOp::ErrorUnknown);
        if (flags & 4)
            FUZZ_CHECK(!r.success && r.errorCode == GpgOp::ErrorProcess);
        if (r.wasSigned)
            FUZZ_CHECK(r.verifyResult >= GpgOp::VerifyGood && r.verifyResult <= GpgOp::VerifyExpired);
        // The run's verdict is good only when every signature is; the summary has a signature behind it.
        FUZZ_CHECK(r.wasSigned == !r.signatures.isEmpty());
        if (r.wasSigned && r.verifyResult == GpgOp::VerifyGood) {
            for (const GpgOp::Signature &s : r.signatures)
                FUZZ_CHECK(s.verifyResult == GpgOp::VerifyGood);
        }

        // Nothing more is delivered for a decided run: late prompts and a late end change nothing.
        QCoreApplication::sendPostedEvents(&action, QEvent::MetaCall);
        Q_EMIT runner->readyReadStatusLines();
        FUZZ_CHECK(finishedCount == 1);
        (void)action.readDiagnosticText();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    FUZZ_CHECK(openDescriptors() == baseDescriptors);
    (void)prompts;
    return 0;
}
