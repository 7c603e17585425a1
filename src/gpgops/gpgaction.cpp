#include "gpgaction.h"

#include "keylisting.h"

#include <safetimer.h>

#include <QMetaObject>

namespace gpgVESKPlugin {

namespace {

// gpg's error code for a wrong passphrase, in the low 16 bits of FAILURE / ERROR numbers.
const unsigned badPassphraseCode = 11;

// KEY_CONSIDERED flags: not selected, and all subkeys expired or revoked.
const int consideredNotSelected = 1;
const int consideredAllUnusable = 2;

QString latin1UpToZero(const QByteArray &buf)
{
    const int zero = buf.indexOf('\0');
    return QString::fromLatin1(zero < 0 ? buf : buf.left(zero));
}

QString keyIdArgument(const QString &id)
{
    return QStringLiteral("0x") + id;
}

QStringList splitPieces(const QString &s)
{
    return s.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QString errorName(GPGProc::Error e)
{
    switch (e) {
    case GPGProc::FailedToStart:
        return QStringLiteral("FailedToStart");
    case GPGProc::UnexpectedExit:
        return QStringLiteral("UnexpectedExit");
    case GPGProc::ErrorWrite:
        return QStringLiteral("ErrorWrite");
    }
    return QString();
}

} // namespace

QString firstWord(const QString &s, QString *rest)
{
    const int n = s.indexOf(QLatin1Char(' '));
    if (n < 0) {
        if (rest)
            rest->clear();
        return s;
    }
    if (rest)
        *rest = s.mid(n + 1);
    return s.left(n);
}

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
    connect(diagTimer, &SafeTimer::timeout, this, &GpgAction::t_dtext);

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
    lastConsideredUnusable = false;
    expiryUnattributed = false;
}

void GpgAction::start()
{
    reset();

    QStringList args;
    const Request &r = request;

    if (r.asciiFormat)
        args += QStringLiteral("--armor");
    if (r.disableAgent)
        args += QStringLiteral("--no-use-agent");
    if (r.alwaysTrust)
        args += QStringLiteral("--always-trust");
    if (!r.publicKeyringFile.isEmpty() && !r.secretKeyringFile.isEmpty()) {
        args += QStringLiteral("--no-default-keyring");
        args += QStringLiteral("--keyring");
        args += r.publicKeyringFile;
        args += QStringLiteral("--secret-keyring");
        args += r.secretKeyringFile;
    }
    if (!r.homeDir.isEmpty()) {
        args += QStringLiteral("--homedir");
        args += r.homeDir;
    }

    const auto addRecipients = [&args, &r] {
        for (const QString &id : r.recipientIds) {
            args += QStringLiteral("--recipient");
            args += keyIdArgument(id);
        }
    };
    // gpg 2.2 silently signs with some other secret key when the "--default-key" one is unusable
    // (expired, unknown); "--local-user" makes it fail instead.
    const auto addSigner = [&args, &r] {
        args += QStringLiteral("--default-key");
        args += keyIdArgument(r.signingKeyId);
        args += QStringLiteral("--local-user");
        args += keyIdArgument(r.signingKeyId);
    };
    const QStringList listing{QStringLiteral("--fixed-list-mode"), QStringLiteral("--with-colons"),
                              QStringLiteral("--with-fingerprint"), QStringLiteral("--with-fingerprint")};

    switch (r.type) {
    case GpgOp::CheckVersion:
        args += QStringLiteral("--version");
        break;
    case GpgOp::SecretRingFile:
        args += QStringLiteral("--list-secret-keys");
        break;
    case GpgOp::PublicRingFile:
        args += QStringLiteral("--list-public-keys");
        break;
    case GpgOp::ListSecretKeys:
        args += listing;
        args += QStringLiteral("--list-secret-keys");
        break;
    case GpgOp::ListPublicKeys:
        args += listing;
        args += QStringLiteral("--list-public-keys");
        break;
    case GpgOp::Encrypt:
        args += QStringLiteral("--encrypt");
        addRecipients();
        break;
    case GpgOp::Decrypt:
        args += QStringLiteral("--decrypt");
        break;
    case GpgOp::Sign:
        addSigner();
        args += QStringLiteral("--sign");
        break;
    case GpgOp::SignEncrypt:
        addSigner();
        args += QStringLiteral("--sign");
        args += QStringLiteral("--encrypt");
        addRecipients();
        break;
    case GpgOp::ClearSign:
        addSigner();
        args += QStringLiteral("--clearsign");
        break;
    case GpgOp::DetachedSign:
        addSigner();
        args += QStringLiteral("--detach-sign");
        break;
    case GpgOp::Verify:
        args += QStringLiteral("--verify");
        args += QStringLiteral("-");
        break;
    case GpgOp::DetachedVerify:
        args += QStringLiteral("--verify");
        args += QStringLiteral("-");
        args += QStringLiteral("-&?");
        break;
    case GpgOp::ImportKey:
        args += QStringLiteral("--import");
        break;
    case GpgOp::ExportKey:
        args += QStringLiteral("--export");
        args += keyIdArgument(r.exportKeyId);
        break;
    case GpgOp::DeleteKey:
        args += QStringLiteral("--batch");
        args += QStringLiteral("--delete-key");
        args += keyIdArgument(r.deleteKeyId);
        break;
    }

    // How the data flows, by type: the message operations (Encrypt .. DetachedVerify) talk to gpg
    // through its status and command channels and take the caller's input; the ones that produce
    // a message or key data stream it; listings, import and delete are collected and parsed at the end.
    const int t = r.type;
    const bool messageOp = t >= GpgOp::Encrypt && t <= GpgOp::DetachedVerify;
    const bool producesData = (t >= GpgOp::Encrypt && t <= GpgOp::DetachedSign && t != GpgOp::Decrypt);
    const GPGProc::Mode mode = messageOp ? GPGProc::StatusMode : GPGProc::PlainMode;
    acceptInput = messageOp;
    bufferOutput = !(t >= GpgOp::Encrypt && t <= GpgOp::DetachedSign) && t != GpgOp::ExportKey;
    isSigning = t >= GpgOp::Sign && t <= GpgOp::DetachedSign;
    inputOnAux = t == GpgOp::DetachedVerify;
    convertOutput = t <= GpgOp::ListPublicKeys || t == GpgOp::ImportKey ||
                    ((producesData || t == GpgOp::ExportKey) && r.asciiFormat);
    convertInput = (t == GpgOp::Decrypt || t == GpgOp::Verify || t == GpgOp::ImportKey) && r.asciiFormat;

    runner->start(r.program, args, mode);

    if (r.type == GpgOp::DetachedVerify || r.type == GpgOp::ImportKey) {
        QByteArray data = r.type == GpgOp::DetachedVerify ? r.detachedSignature : r.importData;
        const bool convert = r.type == GpgOp::DetachedVerify ? r.asciiFormat : convertInput;
        if (convert) {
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

    QByteArray a = runner->readStdout();
    if (convertOutput)
        a = outputConverter.convert(a);
    if (!runner->isActive())
        a += outputConverter.flush();
    return a;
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

    int lineFeeds = 0;
    for (int n = 0; n < passphrase.size(); ++n) {
        if (passphrase[n] == '\n')
            ++lineFeeds;
    }
    VESK::SecureArray out(passphrase.size() - lineFeeds + 1);
    int at = 0;
    for (int n = 0; n < passphrase.size(); ++n) {
        if (passphrase[n] != '\n')
            out[at++] = passphrase[n];
    }
    out[at] = '\n';
    runner->writeCommand(out);
}

void GpgAction::handleStatusLine(const QString &line)
{
    const QString shown = statusEcho.pass(QLatin1Char('{') + line + QStringLiteral("}\n"));
    if (!shown.isEmpty())
        appendDiagnosticText(shown);

    if (!runner->isActive())
        return;

    QString rest;
    const QString keyword = firstWord(line, &rest);
    const bool noErrorYet = pendingError == GpgOp::ErrorUnknown;

    if (keyword == QLatin1String("NODATA") || keyword == QLatin1String("UNEXPECTED")) {
        if (noErrorYet)
            pendingError = GpgOp::ErrorFormat;
    } else if (keyword == QLatin1String("KEYEXPIRED")) {
        if (noErrorYet) {
            if (request.type == GpgOp::SignEncrypt) {
                pendingError = passphraseAccepted ? GpgOp::ErrorEncryptExpired : GpgOp::ErrorSignerExpired;
                expiryUnattributed = !passphraseAccepted;
            } else {
                pendingError = isSigning ? GpgOp::ErrorSignerExpired : GpgOp::ErrorEncryptExpired;
            }
        }
    } else if (keyword == QLatin1String("INV_RECP")) {
        const int reason = firstWord(rest).toInt();
        if (noErrorYet) {
            pendingError = reason == 10 ? GpgOp::ErrorEncryptUntrusted : GpgOp::ErrorEncryptInvalid;
        } else if (expiryUnattributed && pendingError == GpgOp::ErrorSignerExpired) {
            // gpg checks the recipients before the signer: the expired key was a recipient.
            pendingError = GpgOp::ErrorEncryptExpired;
        }
        expiryUnattributed = false;
    } else if (keyword == QLatin1String("NO_SECKEY")) {
        result.noSecretKeyId = firstWord(rest);
        if (noErrorYet)
            pendingError = GpgOp::ErrorDecryptNoKey;
    } else if (keyword == QLatin1String("DECRYPTION_OKAY")) {
        decryptionOkay = true;
        if (pendingError == GpgOp::ErrorDecryptNoKey)
            pendingError = GpgOp::ErrorUnknown;
    } else if (keyword == QLatin1String("SIG_CREATED")) {
        signatureCreated = true;
    } else if (keyword == QLatin1String("USERID_HINT")) {
        hintKeyId = firstWord(rest);
    } else if (keyword == QLatin1String("GET_HIDDEN")) {
        if (firstWord(rest) == QLatin1String("passphrase.enter")) {
            awaitingPassphrase = true;
            QMetaObject::invokeMethod(this, "needPassphrase", Qt::QueuedConnection,
                                      Q_ARG(QString, hintKeyId));
        } else {
            refusePrompt();
        }
    } else if (keyword == QLatin1String("GET_LINE")) {
        if (firstWord(rest) == QLatin1String("cardctrl.insert_card.okay")) {
            awaitingCard = true;
            QMetaObject::invokeMethod(this, "needCard", Qt::QueuedConnection);
        } else {
            refusePrompt();
        }
    } else if (keyword == QLatin1String("GET_BOOL")) {
        if (firstWord(rest) == QLatin1String("untrusted_key.override"))
            writeCommandBytes(QByteArray("no\n"));
        else
            refusePrompt();
    } else if (keyword == QLatin1String("GOOD_PASSPHRASE")) {
        passphraseRejected = false;
        passphraseAccepted = true;
    } else if (keyword == QLatin1String("BAD_PASSPHRASE")) {
        passphraseRejected = true;
    } else if (keyword == QLatin1String("GOODSIG") || keyword == QLatin1String("BADSIG")) {
        result.wasSigned = true;
        result.signerId = firstWord(rest);
        result.verifyResult = keyword == QLatin1String("GOODSIG") ? GpgOp::VerifyGood : GpgOp::VerifyBad;
    } else if (keyword == QLatin1String("ERRSIG")) {
        const QStringList pieces = splitPieces(rest);
        result.wasSigned = true;
        result.signerId = pieces.value(0);
        result.timestamp = pieces.size() > 4 ? timeFromField(pieces.at(4)) : QDateTime();
        result.verifyResult = GpgOp::VerifyNoKey;
    } else if (keyword == QLatin1String("VALIDSIG")) {
        const QStringList pieces = splitPieces(rest);
        if (pieces.size() > 2)
            result.timestamp = timeFromField(pieces.at(2));
    } else if (keyword == QLatin1String("FAILURE") || keyword == QLatin1String("ERROR")) {
        // gpg 2.1 and later report a wrong passphrase only through the error code of these lines.
        const QStringList pieces = splitPieces(rest);
        bool ok = false;
        const qulonglong code = pieces.value(1).toULongLong(&ok);
        if (ok && (code & 0xFFFF) == badPassphraseCode)
            passphraseRejected = true;
    } else if (keyword == QLatin1String("KEY_CONSIDERED")) {
        const int flags = splitPieces(rest).value(1).toInt();
        const int unusable = consideredNotSelected | consideredAllUnusable;
        lastConsideredUnusable = (flags & unusable) == unusable;
    } else if (keyword == QLatin1String("INV_SGNR")) {
        // The signing key was refused; gpg 2.2 writes no KEYEXPIRED for an expired signer.
        if (noErrorYet && lastConsideredUnusable)
            pendingError = GpgOp::ErrorSignerExpired;
    }
}

void GpgAction::refusePrompt()
{
    // A question nobody here answers (the name of a detached signature's data file, say) would
    // keep gpg waiting on the command channel for ever: its end makes gpg give up.
    runner->closeCommand();
}

void GpgAction::writeCommandBytes(const QByteArray &bytes)
{
    runner->writeCommand(VESK::SecureArray(bytes));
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

void GpgAction::t_dtext()
{
    emit readyReadDiagnosticText();
}

void GpgAction::proc_error(gpgVESKPlugin::GPGProc::Error e)
{
    diagText += statusEcho.takeRest(QStringLiteral("status lines"));
    appendDiagnosticText(QStringLiteral("GPG Process Error: %1\n").arg(errorName(e)));
    result.errorCode = GpgOp::ErrorProcess;
    emit finished();
}

void GpgAction::proc_finished(int exitCode)
{
    diagText += statusEcho.takeRest(QStringLiteral("status lines"));
    appendDiagnosticText(QStringLiteral("GPG Process Finished: exitStatus=%1\n").arg(exitCode));
    decideOutcome(exitCode);
}

void GpgAction::decideOutcome(int exitCode)
{
    if (bufferOutput) {
        // Whatever the runner still held when the process ended belongs to the output too.
        QByteArray tail = runner->readStdout();
        if (convertOutput)
            tail = outputConverter.convert(tail);
        stdoutBuffer += tail;
        stdoutBuffer += outputConverter.flush();
    }
    stderrBuffer.append(runner->readStderr());

    const QString out = latin1UpToZero(stdoutBuffer);
    const QString err = latin1UpToZero(stderrBuffer.text());

    if (bufferOutput)
        diagText += QStringLiteral("stdout: [%1]\n").arg(out);
    diagText += QStringLiteral("stderr: [%1]\n").arg(err);
    scheduleDiagnosticSignal();

    if (passphraseRejected) {
        result.errorCode = GpgOp::ErrorPassphrase;
    } else if (pendingError != GpgOp::ErrorUnknown) {
        result.errorCode = pendingError;
    } else if (exitCode == 0) {
        switch (request.type) {
        case GpgOp::SecretRingFile:
        case GpgOp::PublicRingFile:
            result.success = parseKeyringPath(out, &result.keyringFile);
            break;
        case GpgOp::ListSecretKeys:
        case GpgOp::ListPublicKeys:
            result.success = parseKeyListing(out, &result.keys, &result.keyringFile);
            break;
        default:
            result.success = true;
            break;
        }
    } else {
        const GpgOp::Type t = request.type;
        if (t == GpgOp::Decrypt && decryptionOkay)
            result.success = true;
        else if (isSigning && signatureCreated)
            result.success = true;
        else if ((t == GpgOp::Verify || t == GpgOp::DetachedVerify) && result.wasSigned)
            result.success = true;
    }

    emit finished();
}

void GpgAction::proc_readyReadStdout()
{
    if (bufferOutput) {
        QByteArray a = runner->readStdout();
        if (convertOutput)
            a = outputConverter.convert(a);
        stdoutBuffer += a;
    } else {
        emit readyRead();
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
        emit bytesWritten(bytes);
    else
        emit bytesWritten(inputConverter.toCallerCount(bytes));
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
