// SPDX-License-Identifier: LGPL-2.1-or-later
// GpgAction's run: construction, start, the data to and from gpg, the diagnostic text and the
// outcome.
#include "gpgaction.h"
#include "gpgaction_p.h"

#include "agentkeylist.h"
#include "keylisting.h"

#include <safetimer.h>

#include <QFile>
#include <QMetaEnum>
#include <algorithm>
#include <cstring>
#include <utility>

namespace gpgVESKPlugin {

namespace {

// The most of a run's output that its diagnostic text shows.
constexpr int echoedOutput = 16 * 1024;

QString latin1UpToZero(const QByteArray &buf)
{
    const int zero = buf.indexOf('\0');
    return QString::fromLatin1(zero < 0 ? buf : buf.left(zero));
}

// Sequoia's gpg-sq names itself on that line: "gpg (GnuPG-compatible Sequoia Chameleon) 2.2.40",
// the spaces in the name no-break ones.
bool isSequoiaChameleon(const QByteArray &output)
{
    const int lf = output.indexOf('\n');
    return (lf < 0 ? output : output.left(lf)).contains("Sequoia");
}

// The first line of "gpg --version": "gpg (GnuPG) 2.2.40" (also "gpg (GnuPG/MacGPG2) 2.2.x").
QString versionOf(const QByteArray &output)
{
    const int lf = output.indexOf('\n');
    const QString first = QString::fromLatin1(lf < 0 ? output : output.left(lf)).trimmed();
    if (!first.startsWith(QLatin1String("gpg (GnuPG")))
        return QString();
    const QString number = first.section(QLatin1Char(' '), -1);
    return !number.isEmpty() && number.at(0).isDigit() ? number : QString();
}

// The name gpg gives itself on that line, without its version: "gpg (GnuPG)", or gpg-sq's
// "gpg (GnuPG-compatible Sequoia Chameleon)" (UTF-8, for its no-break spaces).
QString programNameOf(const QByteArray &output)
{
    const int lf = output.indexOf('\n');
    const QString first = QString::fromUtf8(lf < 0 ? output : output.left(lf)).trimmed();
    const int space = first.lastIndexOf(QLatin1Char(' '));
    return space > 0 ? first.left(space).trimmed() : QString();
}

// The folder on the "Home: DIR" line of "gpg --version", as gpg wrote it.
QString homeDirectoryOf(const QByteArray &output)
{
    const QByteArray key("Home: ");
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith(key))
            return QFile::decodeName(line.mid(key.size()).trimmed());
    }
    return QString();
}

// Worse verdicts first: a run is as good as its worst signature.
int verdictRank(GpgOp::VerifyResult r)
{
    switch (r) {
    case GpgOp::VerifyBad:
        return 3;
    case GpgOp::VerifyNoKey:
        return 2;
    case GpgOp::VerifyExpired:
        return 1;
    case GpgOp::VerifyGood:
        break;
    }
    return 0;
}

// QByteArray::count(char) and std::count go byte by byte (some 50 ms per 64 MiB); memchr is
// vectorised and stays well ahead even for short text lines.
qint64 lineFeedsIn(const QByteArray &data)
{
    qint64 n = 0;
    const char *p = data.constData();
    const char *const end = p + data.size();
    while (p != end) {
        const void *found = std::memchr(p, '\n', size_t(end - p));
        if (!found)
            break;
        ++n;
        p = static_cast<const char *>(found) + 1;
    }
    return n;
}

} // namespace

GpgAction::GpgAction(QObject *parent)
    : QObject(parent), runner(new GPGProc(this)), diagTimer(new SafeTimer(this))
{
    diagTimer->setSingleShot(true);

    connect(runner, &GPGProc::error, this, &GpgAction::proc_error);
    connect(runner, &GPGProc::finished, this, &GpgAction::proc_finished);
    connect(runner, &GPGProc::readyReadStdout, this, &GpgAction::proc_readyReadStdout);
    connect(runner, &GPGProc::readyReadStderr, this, &GpgAction::proc_readyReadStderr);
    connect(runner, &GPGProc::readyReadStatusLines, this, &GpgAction::proc_readyReadStatusLines);
    connect(runner, &GPGProc::bytesWrittenStdin, this, &GpgAction::proc_bytesWrittenStdin);
    connect(runner, &GPGProc::bytesWrittenAux, this, &GpgAction::proc_bytesWrittenAux);
    connect(runner, &GPGProc::bytesWrittenCommand, this, &GpgAction::proc_bytesWrittenCommand);
    connect(runner, &GPGProc::debug, this, &GpgAction::proc_debug);
    connect(diagTimer, &SafeTimer::timeout, this, &GpgAction::announceDiagnosticText);

    reset();
}

GpgAction::~GpgAction()
{
    reset();
}

void GpgAction::reset()
{
    result = GpgOp::Result();
    runner->reset();
    bufferOutput = true;
    acceptInput = false;
    outputConverter.setup(EolConverter::FromGpg);
    inputConverter.setup(EolConverter::ToGpg);
    convertOutput = false;
    convertInput = false;
    stdoutBuffer.clear();
    listingReader.clear();
    stderrBuffer.clear();
    inputOnAux = false;
    hintKeyId.clear();
    isSigning = false;
    passphraseAccepted = false;
    decryptionOkay = false;
    signatureCreated = false;
    pendingError = GpgOp::ErrorUnknown;
    passphraseRejected = false;
    awaitingPassphrase = false;
    awaitingCard = false;
    diagText.clear();
    statusEcho.takeRest(QString());
    diagTimer->stop();
    output = {};
    prompts = {};
    keyErrors = {};
    signatureState = {};
    plaintext = {};
    ended = false;
}

void GpgAction::start()
{
    reset();

    const TypeTraits &traits = traitsOf(request.type);
    const QStringList args = commandLine(request, traits);
    prompts.pendingAnswers = request.promptAnswers;

    acceptInput = traits.acceptsInput;
    inputOnAux = traits.inputOnAux;
    bufferOutput = traits.buffered;
    isSigning = traits.signing;
    convertOutput = converts(traits.outputConversion, request.asciiFormat);
    convertInput = converts(traits.inputConversion, request.asciiFormat);
    const GPGProc::Mode mode = traits.mode;

    runner->start(request.program, args, mode);

    // gpg reads the piped passphrase before anything else: it is asked for at once.
    if (!request.pipedPassphraseKeyId.isEmpty() && mode == GPGProc::StatusMode) {
        ++prompts.perKey[request.pipedPassphraseKeyId];
        prompts.passphraseForPipe = true;
        awaitingPassphrase = true;
        QMetaObject::invokeMethod(
            this, [this, keyId = request.pipedPassphraseKeyId] { Q_EMIT needPassphrase(keyId); },
            Qt::QueuedConnection);
    }

    if (traits.upFrontInput) {
        QByteArray data = request.*traits.upFrontInput;
        if (converts(traits.upFrontConversion, request.asciiFormat)) {
            EolConverter conv;
            conv.setup(EolConverter::ToGpg);
            data = conv.convertAll(data);
        }
        runner->writeStdin(data);
        runner->closeStdin();
    }
}

QByteArray GpgAction::read()
{
    if (bufferOutput)
        return QByteArray();

    QByteArray out = runner->readStdout();
    if (!output.heldTail.isEmpty()) {
        out.prepend(output.heldTail);
        output.heldTail.clear();
    }
    takePlaintext(out);
    if (convertOutput)
        out = outputConverter.convert(out);
    if (!runner->isActive())
        out += outputConverter.flush();
    return out;
}

void GpgAction::write(const QByteArray &in)
{
    if (!acceptInput)
        return;

    const QByteArray data = convertInput ? inputConverter.convert(in) : in;
    if (inputOnAux)
        runner->writeAux(data);
    else
        runner->writeStdin(data);
}

void GpgAction::endWrite()
{
    if (!acceptInput)
        return;

    if (inputOnAux)
        runner->closeAux();
    else
        runner->closeStdin();
}

void GpgAction::cardOkay()
{
    if (!awaitingCard)
        return;
    awaitingCard = false;
    writeCommandBytes(QByteArray("\n"));
}

QString GpgAction::readDiagnosticText()
{
    const QString s = diagText;
    diagText.clear();
    return s;
}

void GpgAction::submitPassphrase(const VESK::SecureArray &passphrase)
{
    if (!awaitingPassphrase)
        return;
    awaitingPassphrase = false;
    const bool toPipe = prompts.passphraseForPipe;
    prompts.passphraseForPipe = false;
    // The piped passphrase is all that pipe carries: closed once written.
    const auto writeLine = [this, toPipe](const VESK::SecureArray &bytes) {
        if (toPipe)
            runner->writeSecret(bytes);
        else
            runner->writeCommand(bytes);
    };

    int lineFeeds = 0;
    for (int n = 0; n < passphrase.size(); ++n) {
        if (passphrase[n] == '\n')
            ++lineFeeds;
    }
    if (lineFeeds == 0) {
        // The caller's bytes as they are, then the line end: no new block of secure memory (some
        // 25 us, with gpg waiting) for a copy that would differ only by its last byte. gpg reads
        // up to the line feed, however the line reaches the pipe.
        static const VESK::SecureArray lineFeed("\n");
        writeLine(passphrase);
        writeLine(lineFeed);
        if (toPipe)
            runner->closeSecret();
        return;
    }
    VESK::SecureArray out(passphrase.size() - lineFeeds + 1);
    int at = 0;
    for (int n = 0; n < passphrase.size(); ++n) {
        if (passphrase[n] != '\n')
            out[at++] = passphrase[n];
    }
    out[at] = '\n';
    writeLine(out);
    if (toPipe)
        runner->closeSecret();
}

bool GpgAction::cancelSymmetricPassphrase()
{
    if (!awaitingPassphrase || !prompts.symmetric)
        return false;
    const bool keyLeft = std::any_of(result.recipients.cbegin(), result.recipients.cend(),
                                     [](const GpgOp::Recipient &r) { return !r.noSecretKey; });
    if (!keyLeft)
        return false;
    awaitingPassphrase = false;
    prompts.symmetric = false;
    // A sole Control-D, without a line feed: gpg takes it as the cancelled line at once, and would
    // take a line feed after it as the next prompt's (empty) answer.
    writeCommandBytes(QByteArray("\x04", 1));
    return true;
}

void GpgAction::scheduleDiagnosticSignal()
{
    if (!diagTimer->isActive())
        diagTimer->start();
}

void GpgAction::appendDiagnosticText(const QString &text)
{
    diagText += text;
    scheduleDiagnosticSignal();
}

void GpgAction::announceDiagnosticText()
{
    Q_EMIT readyReadDiagnosticText();
}

void GpgAction::proc_error(gpgVESKPlugin::GPGProc::Error e)
{
    if (ended)
        return;
    diagText += statusEcho.takeRest(QStringLiteral("status lines"));
    appendDiagnosticText(QStringLiteral("GPG Process Error: %1\n")
                             .arg(QLatin1String(QMetaEnum::fromType<GPGProc::Error>().valueToKey(e))));
    result.errorCode = GpgOp::ErrorProcess;
    result.gpgNotStarted = e == GPGProc::FailedToStart;
    // The summary of what was read so far, so that no half-read signature looks good.
    summariseSignatures();
    ended = true;
    Q_EMIT finished();
}

void GpgAction::proc_finished(int exitCode)
{
    if (ended)
        return;
    diagText += statusEcho.takeRest(QStringLiteral("status lines"));
    appendDiagnosticText(QStringLiteral("GPG Process Finished: exitStatus=%1\n").arg(exitCode));
    decideOutcome(exitCode);
}

void GpgAction::decideOutcome(int exitCode)
{
    const TypeTraits &traits = traitsOf(request.type);
    if (bufferOutput) {
        // Whatever the runner still held when the process ended belongs to the output too.
        QByteArray tail = runner->readStdout();
        if (convertOutput)
            tail = outputConverter.convert(tail);
        tail += outputConverter.flush();
        if (output.seen + qint64(tail.size()) > request.outputLimit)
            return failOutputLimit();
        bufferStdout(tail);
    } else {
        output.heldTail += runner->readStdout();
    }
    stderrBuffer.append(runner->readStderr());

    const QString err = latin1UpToZero(stderrBuffer.text());

    // Only the start of a large output: the text is for people, and a listing of many keys or a
    // large export decoded whole into it (two bytes a character, then relayed) cost more memory than
    // the output itself.
    if (bufferOutput) {
        const int zero = stdoutBuffer.indexOf('\0');
        const qint64 size = zero < 0 ? output.seen : zero;
        const QLatin1String shown(stdoutBuffer.constData(), int(std::min<qint64>(size, echoedOutput)));
        diagText.reserve(diagText.size() + shown.size() + 64);
        diagText += QLatin1String("stdout: [");
        diagText += shown;
        diagText += QLatin1String("]");
        if (size > echoedOutput)
            diagText += QStringLiteral(" (the first %1 of %2 bytes)").arg(echoedOutput).arg(size);
        diagText += QLatin1String("\n");
    }
    diagText += QStringLiteral("stderr: [%1]\n").arg(err);
    scheduleDiagnosticSignal();

    summariseSignatures();

    if (prompts.cardRefused && !decryptionOkay) {
        result.errorCode = GpgOp::ErrorCard;
    } else if (passphraseRejected) {
        result.errorCode = GpgOp::ErrorPassphrase;
    } else if (pendingError != GpgOp::ErrorUnknown) {
        result.errorCode = pendingError;
    } else if (traits.outcome == Decryption && decryptionFailedAnyway()) {
        // success stays false, the error unknown: gpg's own words are in the diagnostic text
    } else if (exitCode == 0) {
        switch (traits.outcome) {
        case KeyringPath: {
            // The path is the first line; the rest, the whole keyring as text, need not be decoded.
            const int lf = stdoutBuffer.indexOf('\n');
            result.success = parseKeyringPath(latin1UpToZero(lf < 0 ? stdoutBuffer : stdoutBuffer.left(lf)),
                                              &result.keyringFile);
            break;
        }
        case KeyListing:
            listingReader.finish(&result.keys, &result.keyringFile);
            result.success = true;
            break;
        case AgentKeyList:
            result.success = parseAgentKeyList(latin1UpToZero(stdoutBuffer), &result.agentKeygrips,
                                               &result.agentCardSerials, &result.agentProtectedKeygrips);
            break;
        case VersionCheck:
            result.version = versionOf(stdoutBuffer);
            if (!result.version.isEmpty())
                result.programName = programNameOf(stdoutBuffer);
            result.homeDirectory = homeDirectoryOf(stdoutBuffer);
            result.sequoiaChameleon = isSequoiaChameleon(stdoutBuffer);
            result.success = true;
            break;
        case SomeOutput:
            result.success = plaintext.received + output.heldTail.size() > 0;
            break;
        case ByExitCode:
        case Decryption:
        case Verification:
            result.success = true;
            break;
        }
    } else if (traits.outcome == Verification ||
               (traits.outcome == Decryption && (decryptionOkay || !plaintext.encryptedMessage))) {
        // gpg exits with 1 for a bad signature and with 2 for one it could not check for want of
        // the key, after a good decryption (or in a message that was only signed) too; that verdict
        // goes to the caller. Any other
        // non-zero exit fails the run, a signature or SIG_CREATED seen before it included: gpg may
        // have stopped half-way through the output.
        for (const GpgOp::Signature &s : std::as_const(result.signatures))
            result.success = result.success || s.verifyResult != GpgOp::VerifyGood;
    }

    ended = true;
    Q_EMIT finished();
}

// Problems of a decryption that gpg reports without an error keyword of its own.
bool GpgAction::decryptionFailedAnyway()
{
    if (keyErrors.errorLineSeen) {
        diagText += QStringLiteral("gpg reported an error while decrypting\n");
        return true;
    }
    if (!plaintext.lengthAnnounced)
        return false;
    // Text-mode data is kept with CR LF line ends and gpg outside Windows writes it with the CR
    // dropped: at most one byte fewer per line end, never more bytes.
    const qint64 received = plaintext.received + output.heldTail.size();
    const qint64 lineFeeds = plaintext.lineFeeds + lineFeedsIn(output.heldTail);
    const bool mismatch = plaintext.textMode ? received > plaintext.announcedLength ||
                                                   plaintext.announcedLength - received > lineFeeds
                                             : received != plaintext.announcedLength;
    if (mismatch)
        diagText += QStringLiteral("plaintext length: gpg announced %1 bytes and wrote %2\n")
                        .arg(plaintext.announcedLength)
                        .arg(received);
    return mismatch;
}

void GpgAction::summariseSignatures()
{
    QList<GpgOp::Signature> &sigs = result.signatures;
    result.wasSigned = !sigs.isEmpty();
    if (sigs.isEmpty())
        return;
    int decider = sigs.size() - 1;
    int worst = 0;
    for (int n = 0; n < sigs.size(); ++n) {
        GpgOp::Signature &s = sigs[n];
        // With --always-trust gpg checks no key's validity: the caller chose to trust them all.
        if (request.alwaysTrust && s.verifyResult == GpgOp::VerifyGood &&
            (s.keyValidity == GpgOp::KeyValidityUnknown || s.keyValidity == GpgOp::KeyValidityNotCertified))
            s.keyValidity = GpgOp::KeyValidityFull;
        const int rank = verdictRank(s.verifyResult);
        if (rank > worst) {
            worst = rank;
            decider = n;
        }
    }
    result.signerId = sigs.at(decider).signerId;
    result.timestamp = sigs.at(decider).timestamp;
    result.verifyResult = sigs.at(decider).verifyResult;
}

void GpgAction::takePlaintext(const QByteArray &raw)
{
    plaintext.received += raw.size();
    // Counted always: the data may come before the status line that tells its format.
    if (checksSignatures())
        plaintext.lineFeeds += lineFeedsIn(raw);
}

void GpgAction::failOutputLimit()
{
    appendDiagnosticText(QStringLiteral("output larger than the limit of %1 bytes: the run was stopped\n")
                             .arg(request.outputLimit));
    runner->reset();
    stdoutBuffer.clear();
    output.seen = 0;
    listingReader.clear();
    result = GpgOp::Result();
    result.errorCode = GpgOp::ErrorOutputLimit;
    ended = true;
    Q_EMIT finished();
}

// A listing is parsed as it comes and a keyring path is the first line of its run's text: of
// their output only the start is held, for the diagnostic text. Everything else is held whole.
void GpgAction::bufferStdout(const QByteArray &chunk)
{
    output.seen += chunk.size();
    const Outcome outcome = traitsOf(request.type).outcome;
    if (outcome == KeyListing)
        listingReader.add(chunk);
    if ((outcome == KeyListing || outcome == KeyringPath) &&
        stdoutBuffer.size() + chunk.size() > echoedOutput)
        stdoutBuffer += chunk.left(std::max<qsizetype>(0, echoedOutput - stdoutBuffer.size()));
    else
        stdoutBuffer += chunk;
}

void GpgAction::proc_readyReadStdout()
{
    if (ended)
        return;
    if (bufferOutput) {
        QByteArray chunk = runner->readStdout();
        if (convertOutput)
            chunk = outputConverter.convert(chunk);
        if (output.seen + qint64(chunk.size()) > request.outputLimit)
            return failOutputLimit();
        bufferStdout(chunk);
    } else {
        Q_EMIT readyRead();
    }
}

void GpgAction::proc_readyReadStderr()
{
    stderrBuffer.append(runner->readStderr());
}

void GpgAction::proc_readyReadStatusLines()
{
    const QStringList lines = runner->readStatusLines();
    for (const QString &line : lines)
        handleStatusLine(line);
}

void GpgAction::emitBytesWritten(int bytes)
{
    if (acceptInput && !convertInput)
        Q_EMIT bytesWritten(bytes);
    else
        Q_EMIT bytesWritten(inputConverter.toCallerCount(bytes));
}

void GpgAction::proc_bytesWrittenStdin(int bytes)
{
    if (!inputOnAux)
        emitBytesWritten(bytes);
}

void GpgAction::proc_bytesWrittenAux(int bytes)
{
    if (inputOnAux)
        emitBytesWritten(bytes);
}

void GpgAction::proc_bytesWrittenCommand(int)
{
}

void GpgAction::proc_debug(const QString &str)
{
    appendDiagnosticText(QStringLiteral("GPGProc: ") + str + QLatin1Char('\n'));
}

} // namespace gpgVESKPlugin
