#include "gpgaction.h"

#include "keylisting.h"

#include <safetimer.h>

#include <QHash>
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

void addRecipients(const GpgAction::Request &r, QStringList *args)
{
    for (const QString &id : r.recipientIds) {
        *args += QStringLiteral("--recipient");
        *args += keyIdArgument(id);
    }
}

// gpg 2.2 silently signs with some other secret key when the "--default-key" one is unusable
// (expired, unknown); "--local-user" makes it fail instead.
void addSigner(const GpgAction::Request &r, QStringList *args)
{
    *args += QStringLiteral("--default-key");
    *args += keyIdArgument(r.signingKeyId);
    *args += QStringLiteral("--local-user");
    *args += keyIdArgument(r.signingKeyId);
}

QStringList listingArguments()
{
    return {QStringLiteral("--fixed-list-mode"), QStringLiteral("--with-colons"),
            QStringLiteral("--with-fingerprint"), QStringLiteral("--with-fingerprint")};
}

using Args = QStringList *;
using Req = const GpgAction::Request &;
constexpr auto Plain = GPGProc::PlainMode;
constexpr auto Status = GPGProc::StatusMode;
constexpr auto Never = GpgAction::Never;
constexpr auto Always = GpgAction::Always;
constexpr auto Armoured = GpgAction::WhenArmoured;

// One row per operation type, in the order of GpgOp::Type. Columns: type, mode, accepts input,
// input on the auxiliary channel, buffered output, output conversion, input conversion, signing,
// data written before the run and its conversion, the operation's own arguments.
const GpgAction::TypeTraits
    typeTable[] =
        {
            {GpgOp::CheckVersion, Plain, false, false, true, Always, Never, false, nullptr, Never,
             [](Req, Args a) { *a += QStringLiteral("--version"); }},
            {GpgOp::SecretRingFile, Plain, false, false, true, Always, Never, false, nullptr, Never,
             [](Req, Args a) { *a += QStringLiteral("--list-secret-keys"); }},
            {GpgOp::PublicRingFile, Plain, false, false, true, Always, Never, false, nullptr, Never,
             [](Req, Args a) { *a += QStringLiteral("--list-public-keys"); }},
            {GpgOp::ListSecretKeys, Plain, false, false, true, Always, Never, false, nullptr, Never,
             [](Req, Args a) { *a += listingArguments() << QStringLiteral("--list-secret-keys"); }},
            {GpgOp::ListPublicKeys, Plain, false, false, true, Always, Never, false, nullptr, Never,
             [](Req, Args a) { *a += listingArguments() << QStringLiteral("--list-public-keys"); }},
            {GpgOp::Encrypt, Status, true, false, false, Armoured, Never, false, nullptr, Never,
             [](Req r, Args a) {
                 *a += QStringLiteral("--encrypt");
                 addRecipients(r, a);
             }},
            {GpgOp::Decrypt, Status, true, false, false, Never, Armoured, false, nullptr, Never,
             [](Req, Args a) { *a += QStringLiteral("--decrypt"); }},
            {GpgOp::Sign, Status, true, false, false, Armoured, Never, true, nullptr, Never,
             [](Req r, Args a) {
                 addSigner(r, a);
                 *a += QStringLiteral("--sign");
             }},
            {GpgOp::SignEncrypt, Status, true, false, false, Armoured, Never, true, nullptr, Never,
             [](Req r, Args a) {
                 addSigner(r, a);
                 *a += QStringLiteral("--sign");
                 *a += QStringLiteral("--encrypt");
                 addRecipients(r, a);
             }},
            {GpgOp::ClearSign, Status, true, false, false, Armoured, Never, true, nullptr, Never,
             [](Req r, Args a) {
                 addSigner(r, a);
                 *a += QStringLiteral("--clearsign");
             }},
            {GpgOp::DetachedSign, Status, true, false, false, Armoured, Never, true, nullptr, Never,
             [](Req r, Args a) {
                 addSigner(r, a);
                 *a += QStringLiteral("--detach-sign");
             }},
            {GpgOp::Verify, Status, true, false, true, Never, Armoured, false, nullptr, Never,
             [](Req, Args a) { *a << QStringLiteral("--verify") << QStringLiteral("-"); }},
            // The signature goes to standard input, the signed data, never converted, to the auxiliary
            // channel that the runner puts in place of "-&?".
            {GpgOp::DetachedVerify, Status, true, true, true, Never, Never, false,
             &GpgAction::Request::detachedSignature, Armoured,
             [](Req, Args a) {
                 *a << QStringLiteral("--verify") << QStringLiteral("-") << QStringLiteral("-&?");
             }},
            {GpgOp::ImportKey, Plain, false, false, true, Always, Armoured, false,
             &GpgAction::Request::importData, Armoured,
             [](Req, Args a) { *a += QStringLiteral("--import"); }},
            {GpgOp::ExportKey, Plain, false, false, false, Armoured, Never, false, nullptr, Never,
             [](Req r, Args a) { *a << QStringLiteral("--export") << keyIdArgument(r.exportKeyId); }},
            {GpgOp::DeleteKey, Plain, false, false, true, Never, Never, false, nullptr, Never,
             [](Req r, Args a) {
                 *a << QStringLiteral("--batch") << QStringLiteral("--delete-key")
                    << keyIdArgument(r.deleteKeyId);
             }},
};

constexpr int tableSize = int(sizeof(typeTable) / sizeof(typeTable[0]));

bool converts(GpgAction::Conversion c, bool armoured)
{
    return c == GpgAction::Always || (c == GpgAction::WhenArmoured && armoured);
}

} // namespace

int GpgAction::typeCount()
{
    return tableSize;
}

const GpgAction::TypeTraits &GpgAction::traitsOf(GpgOp::Type type)
{
    const int n = int(type);
    Q_ASSERT(n >= 0 && n < tableSize && typeTable[n].type == type);
    return typeTable[n];
}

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

    const TypeTraits &traits = traitsOf(r.type);
    traits.arguments(r, &args);

    acceptInput = traits.acceptsInput;
    inputOnAux = traits.inputOnAux;
    bufferOutput = traits.buffered;
    isSigning = traits.signing;
    convertOutput = converts(traits.outputConversion, r.asciiFormat);
    convertInput = converts(traits.inputConversion, r.asciiFormat);
    const GPGProc::Mode mode = traits.mode;

    runner->start(r.program, args, mode);

    if (traits.upFrontInput) {
        QByteArray data = r.*traits.upFrontInput;
        if (converts(traits.upFrontConversion, r.asciiFormat)) {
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
    appendDiagnosticText(QLatin1Char('{') + line + QStringLiteral("}\n"));

    if (!runner->isActive())
        return;

    QString rest;
    const QString keyword = firstWord(line, &rest);
    const auto &handlers = statusHandlers();
    const auto it = handlers.constFind(keyword);
    if (it != handlers.constEnd())
        (*it)(*this, rest);
}

// Keywords are compared exactly, case included; one handler per keyword gpg writes that matters
// to us, every other keyword has no effect. Error keywords never overwrite an error already chosen.
const QHash<QString, GpgAction::StatusHandler> &GpgAction::statusHandlers()
{
    static const QHash<QString, StatusHandler> table = {
        {QStringLiteral("NODATA"), &GpgAction::onFormatError},
        {QStringLiteral("UNEXPECTED"), &GpgAction::onFormatError},
        {QStringLiteral("KEYEXPIRED"),
         [](GpgAction &a, const QString &) {
             if (a.pendingError != GpgOp::ErrorUnknown)
                 return;
             if (a.request.type == GpgOp::SignEncrypt) {
                 a.pendingError =
                     a.passphraseAccepted ? GpgOp::ErrorEncryptExpired : GpgOp::ErrorSignerExpired;
                 a.expiryUnattributed = !a.passphraseAccepted;
             } else {
                 a.pendingError = a.isSigning ? GpgOp::ErrorSignerExpired : GpgOp::ErrorEncryptExpired;
             }
         }},
        {QStringLiteral("INV_RECP"),
         [](GpgAction &a, const QString &rest) {
             const int reason = firstWord(rest).toInt();
             if (a.pendingError == GpgOp::ErrorUnknown) {
                 a.pendingError = reason == 10 ? GpgOp::ErrorEncryptUntrusted : GpgOp::ErrorEncryptInvalid;
             } else if (a.expiryUnattributed && a.pendingError == GpgOp::ErrorSignerExpired) {
                 // gpg checks the recipients before the signer: the expired key was a recipient.
                 a.pendingError = GpgOp::ErrorEncryptExpired;
             }
             a.expiryUnattributed = false;
         }},
        {QStringLiteral("NO_SECKEY"),
         [](GpgAction &a, const QString &rest) {
             a.result.noSecretKeyId = firstWord(rest);
             if (a.pendingError == GpgOp::ErrorUnknown)
                 a.pendingError = GpgOp::ErrorDecryptNoKey;
         }},
        {QStringLiteral("DECRYPTION_OKAY"),
         [](GpgAction &a, const QString &) {
             a.decryptionOkay = true;
             if (a.pendingError == GpgOp::ErrorDecryptNoKey)
                 a.pendingError = GpgOp::ErrorUnknown;
         }},
        {QStringLiteral("SIG_CREATED"), [](GpgAction &a, const QString &) { a.signatureCreated = true; }},
        {QStringLiteral("USERID_HINT"),
         [](GpgAction &a, const QString &rest) { a.hintKeyId = firstWord(rest); }},
        {QStringLiteral("GET_HIDDEN"),
         [](GpgAction &a, const QString &rest) {
             if (firstWord(rest) == QLatin1String("passphrase.enter")) {
                 a.awaitingPassphrase = true;
                 QMetaObject::invokeMethod(&a, "needPassphrase", Qt::QueuedConnection,
                                           Q_ARG(QString, a.hintKeyId));
             }
         }},
        {QStringLiteral("GET_LINE"),
         [](GpgAction &a, const QString &rest) {
             if (firstWord(rest) == QLatin1String("cardctrl.insert_card.okay")) {
                 a.awaitingCard = true;
                 QMetaObject::invokeMethod(&a, "needCard", Qt::QueuedConnection);
             }
         }},
        {QStringLiteral("GET_BOOL"),
         [](GpgAction &a, const QString &rest) {
             if (firstWord(rest) == QLatin1String("untrusted_key.override"))
                 a.writeCommandBytes(QByteArray("no\n"));
         }},
        {QStringLiteral("GOOD_PASSPHRASE"),
         [](GpgAction &a, const QString &) {
             a.passphraseRejected = false;
             a.passphraseAccepted = true;
         }},
        {QStringLiteral("BAD_PASSPHRASE"),
         [](GpgAction &a, const QString &) { a.passphraseRejected = true; }},
        {QStringLiteral("GOODSIG"),
         [](GpgAction &a, const QString &rest) { a.noteSignature(firstWord(rest), GpgOp::VerifyGood); }},
        {QStringLiteral("BADSIG"),
         [](GpgAction &a, const QString &rest) { a.noteSignature(firstWord(rest), GpgOp::VerifyBad); }},
        {QStringLiteral("ERRSIG"),
         [](GpgAction &a, const QString &rest) {
             const QStringList pieces = splitPieces(rest);
             a.noteSignature(pieces.value(0), GpgOp::VerifyNoKey);
             a.result.timestamp = pieces.size() > 4 ? timeFromField(pieces.at(4)) : QDateTime();
         }},
        {QStringLiteral("VALIDSIG"),
         [](GpgAction &a, const QString &rest) {
             const QStringList pieces = splitPieces(rest);
             if (pieces.size() > 2)
                 a.result.timestamp = timeFromField(pieces.at(2));
         }},
        // gpg 2.1 and later report a wrong passphrase only through the error code of these lines.
        {QStringLiteral("FAILURE"), &GpgAction::onErrorCode},
        {QStringLiteral("ERROR"), &GpgAction::onErrorCode},
        {QStringLiteral("KEY_CONSIDERED"),
         [](GpgAction &a, const QString &rest) {
             const int flags = splitPieces(rest).value(1).toInt();
             const int unusable = consideredNotSelected | consideredAllUnusable;
             a.lastConsideredUnusable = (flags & unusable) == unusable;
         }},
        // The signing key was refused; gpg 2.2 writes no KEYEXPIRED for an expired signer.
        {QStringLiteral("INV_SGNR"),
         [](GpgAction &a, const QString &) {
             if (a.pendingError == GpgOp::ErrorUnknown && a.lastConsideredUnusable)
                 a.pendingError = GpgOp::ErrorSignerExpired;
         }},
    };
    return table;
}

void GpgAction::onFormatError(GpgAction &a, const QString &)
{
    if (a.pendingError == GpgOp::ErrorUnknown)
        a.pendingError = GpgOp::ErrorFormat;
}

void GpgAction::onErrorCode(GpgAction &a, const QString &rest)
{
    const QStringList pieces = splitPieces(rest);
    bool ok = false;
    const qulonglong code = pieces.value(1).toULongLong(&ok);
    if (ok && (code & 0xFFFF) == badPassphraseCode)
        a.passphraseRejected = true;
}

void GpgAction::noteSignature(const QString &signerId, GpgOp::VerifyResult verdict)
{
    result.wasSigned = true;
    result.signerId = signerId;
    result.verifyResult = verdict;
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
    appendDiagnosticText(QStringLiteral("GPG Process Error: %1\n").arg(errorName(e)));
    result.errorCode = GpgOp::ErrorProcess;
    emit finished();
}

void GpgAction::proc_finished(int exitCode)
{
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
    stderrBuffer += runner->readStderr();

    const QString out = latin1UpToZero(stdoutBuffer);
    const QString err = latin1UpToZero(stderrBuffer);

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
    stderrBuffer += runner->readStderr();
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
