// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gpgaction.h"

#include "agentkeylist.h"
#include "keylisting.h"

#include <safetimer.h>

#include <QHash>

#include <QMetaEnum>
#include <QMetaObject>
#include <algorithm>
#include <cstring>
#include <utility>

namespace gpgVESKPlugin {

namespace {

// gpg's error codes, in the low 16 bits of FAILURE / ERROR numbers, for a wrong passphrase, a
// prompt the user cancelled and a passphrase not given: about the user's answer, not the message.
const unsigned badPassphraseCode = 11;
const unsigned cancelledCode = 99;
const unsigned noPassphraseCode = 177;
// ... and for a card that is not there, and a card daemon that is not.
const unsigned cardNotPresentCode = 112;
const unsigned noCardDaemonCode = 119;

// The codes that say a card key cannot be used: a bad PIN (after gpg's own three tries), the card
// removed or not present, no card daemon.
bool isCardRefusal(unsigned code)
{
    return code == 87 || code == 110 || code == cardNotPresentCode || code == noCardDaemonCode;
}

// gpg asks three times for a wrong card PIN within one run; a card daemon asks for a missing token
// again after every answer, for ever. The prompt after the bound is not put to the user: the run
// ends instead, as a card not to be had.
const int maxPromptsPerKey = 3;

// The most of a run's output that its diagnostic text shows.
constexpr int echoedOutput = 16 * 1024;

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

// A listing of one key names it by an id or fingerprint of any of its parts; gpg then lists the
// whole key.
void addListedKey(const GpgAction::Request &request, QStringList *args)
{
    if (!request.listedKeyId.isEmpty())
        *args += keyIdArgument(request.listedKeyId);
}

QStringList splitPieces(const QString &s)
{
    return s.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

void addKeyIds(const QStringList &ids, QStringList *args)
{
    for (const QString &id : ids)
        *args += keyIdArgument(id);
}

// Text in a status line: gpg writes control characters, '%' and, in some fields, spaces as %XX.
QByteArray percentDecodedBytes(const QString &text)
{
    return QByteArray::fromPercentEncoding(text.toUtf8());
}

QString percentDecoded(const QString &text)
{
    return QString::fromUtf8(percentDecodedBytes(text));
}

// An OpenPGP algorithm number or a signature class (hex); 0 / -1 when the field is not one.
int numberField(const QStringList &pieces, int n, int base = 10, int none = 0)
{
    bool ok = false;
    const int v = pieces.value(n).toInt(&ok, base);
    return ok ? v : none;
}

// A fingerprint field; gpg writes "-" where it has none.
QString fingerprintField(const QStringList &pieces, int n)
{
    const QString f = pieces.value(n);
    return f == QLatin1String("-") ? QString() : f;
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

void addRecipients(const GpgAction::Request &request, QStringList *args)
{
    for (const QString &id : request.recipientIds) {
        *args += QStringLiteral("--recipient");
        *args += keyIdArgument(id);
    }
}

// gpg 2.2 silently signs with some other secret key when the "--default-key" one is unusable
// (expired, unknown); "--local-user" makes it fail instead.
void addSigner(const GpgAction::Request &request, QStringList *args)
{
    *args += QStringLiteral("--default-key");
    *args += keyIdArgument(request.signingKeyId);
    *args += QStringLiteral("--local-user");
    *args += keyIdArgument(request.signingKeyId);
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
// how the end is judged, data written before the run and its conversion, the operation's own
// arguments.
constexpr GpgAction::TypeTraits typeTable[] = {
    {GpgOp::CheckVersion, Plain, false, false, true, Always, Never, false, GpgAction::VersionCheck, nullptr,
     Never, [](Req, Args args) { *args += QStringLiteral("--version"); }},
    {GpgOp::SecretRingFile, Plain, false, false, true, Always, Never, false, GpgAction::KeyringPath, nullptr,
     Never, [](Req, Args args) { *args += QStringLiteral("--list-secret-keys"); }},
    {GpgOp::PublicRingFile, Plain, false, false, true, Always, Never, false, GpgAction::KeyringPath, nullptr,
     Never, [](Req, Args args) { *args += QStringLiteral("--list-public-keys"); }},
    {GpgOp::ListSecretKeys, Plain, false, false, true, Always, Never, false, GpgAction::KeyListing, nullptr,
     Never,
     [](Req request, Args args) {
         *args += listingArguments() << QStringLiteral("--list-secret-keys");
         addListedKey(request, args);
     }},
    {GpgOp::ListPublicKeys, Plain, false, false, true, Always, Never, false, GpgAction::KeyListing, nullptr,
     Never,
     [](Req request, Args args) {
         *args += listingArguments() << QStringLiteral("--list-public-keys");
         addListedKey(request, args);
     }},
    {GpgOp::Encrypt, Status, true, false, false, Armoured, Never, false, GpgAction::ByExitCode, nullptr,
     Never,
     [](Req request, Args args) {
         *args += QStringLiteral("--encrypt");
         addRecipients(request, args);
     }},
    {GpgOp::Decrypt, Status, true, false, false, Never, Armoured, false, GpgAction::Decryption, nullptr,
     Never, [](Req, Args args) { *args += QStringLiteral("--decrypt"); }},
    {GpgOp::Sign, Status, true, false, false, Armoured, Never, true, GpgAction::ByExitCode, nullptr, Never,
     [](Req request, Args args) {
         addSigner(request, args);
         *args += QStringLiteral("--sign");
     }},
    {GpgOp::SignEncrypt, Status, true, false, false, Armoured, Never, true, GpgAction::ByExitCode, nullptr,
     Never,
     [](Req request, Args args) {
         addSigner(request, args);
         *args += QStringLiteral("--sign");
         *args += QStringLiteral("--encrypt");
         addRecipients(request, args);
     }},
    {GpgOp::ClearSign, Status, true, false, false, Armoured, Never, true, GpgAction::ByExitCode, nullptr,
     Never,
     [](Req request, Args args) {
         addSigner(request, args);
         *args += QStringLiteral("--clearsign");
     }},
    {GpgOp::DetachedSign, Status, true, false, false, Armoured, Never, true, GpgAction::ByExitCode, nullptr,
     Never,
     [](Req request, Args args) {
         addSigner(request, args);
         *args += QStringLiteral("--detach-sign");
     }},
    {GpgOp::Verify, Status, true, false, true, Never, Armoured, false, GpgAction::Verification, nullptr,
     Never, [](Req, Args args) { *args << QStringLiteral("--verify") << QStringLiteral("-"); }},
    // The signature goes to standard input, the signed data, never converted, to the auxiliary
    // channel that the runner puts in place of "-&?".
    {GpgOp::DetachedVerify, Status, true, true, true, Never, Never, false, GpgAction::Verification,
     &GpgAction::Request::detachedSignature, Armoured,
     [](Req, Args args) {
         *args << QStringLiteral("--verify") << QStringLiteral("-") << QStringLiteral("-&?");
     }},
    {GpgOp::ImportKey, Plain, false, false, true, Always, Armoured, false, GpgAction::ByExitCode,
     &GpgAction::Request::importData, Armoured, [](Req, Args args) { *args += QStringLiteral("--import"); }},
    {GpgOp::ExportKey, Plain, false, false, false, Armoured, Never, false, GpgAction::ByExitCode, nullptr,
     Never,
     [](Req request,
        Args args) { *args << QStringLiteral("--export") << keyIdArgument(request.exportKeyId); }},
    {GpgOp::DeleteKey, Plain, false, false, true, Never, Never, false, GpgAction::ByExitCode, nullptr, Never,
     [](Req request, Args args) {
         *args << QStringLiteral("--batch") << QStringLiteral("--delete-key")
               << keyIdArgument(request.deleteKeyId);
     }},
    {GpgOp::ListPublicKeysWithKeygrips, Plain, false, false, true, Always, Never, false, GpgAction::KeyListing,
     nullptr, Never,
     [](Req, Args args) {
         *args += listingArguments() << QStringLiteral("--with-keygrip") << QStringLiteral("--list-public-keys");
     }},
    // gpg-connect-agent, not gpg: one command per argument, answered in order. Whether the connection
    // is restricted comes first (a forwarded agent hides its keys), then every key the agent holds.
    {GpgOp::ListAgentKeys, GPGProc::ToolMode, false, false, true, Always, Never, false, GpgAction::AgentKeyList,
     nullptr, Never,
     [](Req request, Args args) {
         if (request.agentNoAutostart)
             *args += QStringLiteral("--no-autostart");
         *args << agentKeyListCommands();
     }},
    {GpgOp::ImportKeys, Status, false, false, true, Never, Never, false, GpgAction::ByExitCode,
     &GpgAction::Request::importData, Armoured,
     [](Req, Args args) { *args << QStringLiteral("--batch") << QStringLiteral("--import"); }},
    {GpgOp::ExportKeys, Status, false, false, false, Armoured, Never, false, GpgAction::ByExitCode, nullptr,
     Never,
     [](Req request, Args args) {
         *args += QStringLiteral("--export");
         addKeyIds(request.exportKeyIds, args);
     }},
    {GpgOp::ExportSecretKeys, Status, false, false, false, Armoured, Never, false, GpgAction::ByExitCode,
     nullptr, Never,
     [](Req request, Args args) {
         *args += QStringLiteral("--export-secret-keys");
         addKeyIds(request.exportKeyIds, args);
     }},
    // Without "--yes" the agent asks through its own pinentry whether the secret key may go.
    {GpgOp::DeleteSecretAndPublicKey, Plain, false, false, true, Never, Never, false, GpgAction::ByExitCode,
     nullptr, Never,
     [](Req request, Args args) {
         *args << QStringLiteral("--batch") << QStringLiteral("--yes")
               << QStringLiteral("--delete-secret-and-public-key") << keyIdArgument(request.deleteKeyId);
     }},
};

constexpr int tableSize = int(sizeof(typeTable) / sizeof(typeTable[0]));

constexpr bool rowsInTypeOrder()
{
    for (int i = 0; i < tableSize; ++i) {
        if (typeTable[i].type != GpgOp::Type(i))
            return false;
    }
    return true;
}

static_assert(tableSize == GpgOp::TypeCount, "the type table has one row per GpgOp::Type");
static_assert(rowsInTypeOrder(), "row n of the type table is the GpgOp::Type of value n");

#ifdef Q_OS_WIN
bool convertLineEndings = true;
#else
bool convertLineEndings = false;
#endif

bool converts(GpgAction::Conversion c, bool armoured)
{
    return convertLineEndings && (c == GpgAction::Always || (c == GpgAction::WhenArmoured && armoured));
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

bool GpgAction::lineEndingConversion()
{
    return convertLineEndings;
}

void GpgAction::setLineEndingConversion(bool on)
{
    convertLineEndings = on;
}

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
    // Another GnuPG program shares only the home with gpg.
    const bool gpgRun = traits.mode != GPGProc::ToolMode;
    QStringList args;
    if (request.asciiFormat && gpgRun)
        args += QStringLiteral("--armor");
    if (request.disableAgent && gpgRun)
        args += QStringLiteral("--no-use-agent");
    if (request.alwaysTrust && gpgRun)
        args += QStringLiteral("--always-trust");
    if (!request.publicKeyringFile.isEmpty() && !request.secretKeyringFile.isEmpty() && gpgRun) {
        args += QStringLiteral("--no-default-keyring");
        args += QStringLiteral("--keyring");
        args += request.publicKeyringFile;
        args += QStringLiteral("--secret-keyring");
        args += request.secretKeyringFile;
    }
    if (!request.homeDir.isEmpty()) {
        args += QStringLiteral("--homedir");
        args += request.homeDir;
    }

    traits.arguments(request, &args);

    acceptInput = traits.acceptsInput;
    inputOnAux = traits.inputOnAux;
    bufferOutput = traits.buffered;
    isSigning = traits.signing;
    convertOutput = converts(traits.outputConversion, request.asciiFormat);
    convertInput = converts(traits.inputConversion, request.asciiFormat);
    const GPGProc::Mode mode = traits.mode;

    runner->start(request.program, args, mode);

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
        runner->writeCommand(passphrase);
        runner->writeCommand(lineFeed);
        return;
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
    const auto &handlers = statusHandlers();
    const auto it = handlers.constFind(keyword);
    if (it != handlers.constEnd())
        (*it)(*this, rest);
}

// Keywords are compared exactly, case included; one handler per keyword that matters to us, every
// other keyword has no effect. Error keywords never overwrite an error already chosen.
const QHash<QString, GpgAction::StatusHandler> &GpgAction::statusHandlers()
{
    static const QHash<QString, StatusHandler> table = {
        {QStringLiteral("NODATA"),
         [](GpgAction &action, const QString &rest) {
             action.result.noData = true;
             onFormatError(action, rest);
         }},
        // A packet where none may stand (a key block after a clear-signed text): the message is
        // broken, whatever gpg says of its signatures.
        {QStringLiteral("UNEXPECTED"), [](GpgAction &action, const QString &) { action.noteMalformed(); }},
        {QStringLiteral("KEYEXPIRED"),
         [](GpgAction &action, const QString &) {
             // In a decryption or verification the expired key is a signer's: the signature was
             // made while the key was valid, and its verdict line says so (EXPKEYSIG).
             if (action.pendingError != GpgOp::ErrorUnknown || action.checksSignatures() ||
                 !action.choosesKeys())
                 return;
             if (action.request.type == GpgOp::SignEncrypt) {
                 action.pendingError =
                     action.passphraseAccepted ? GpgOp::ErrorEncryptExpired : GpgOp::ErrorSignerExpired;
                 action.keyErrors.expiryUnattributed = !action.passphraseAccepted;
             } else {
                 action.pendingError =
                     action.isSigning ? GpgOp::ErrorSignerExpired : GpgOp::ErrorEncryptExpired;
             }
         }},
        {QStringLiteral("INV_RECP"),
         [](GpgAction &action, const QString &rest) {
             action.noteInvalidKey(false, rest);
             const int reason = firstWord(rest).toInt();
             if (action.pendingError == GpgOp::ErrorUnknown) {
                 action.pendingError =
                     reason == 10 ? GpgOp::ErrorEncryptUntrusted : GpgOp::ErrorEncryptInvalid;
             } else if (action.keyErrors.expiryUnattributed &&
                        action.pendingError == GpgOp::ErrorSignerExpired) {
                 // gpg checks the recipients before the signer: the expired key was a recipient.
                 action.pendingError = GpgOp::ErrorEncryptExpired;
             }
             action.keyErrors.expiryUnattributed = false;
         }},
        {QStringLiteral("ENC_TO"),
         [](GpgAction &action, const QString &rest) {
             const QStringList pieces = splitPieces(rest);
             GpgOp::Recipient r;
             r.keyId = pieces.value(0);
             r.publicKeyAlgorithm = numberField(pieces, 1);
             action.result.recipients += r;
         }},
        {QStringLiteral("NO_SECKEY"),
         [](GpgAction &action, const QString &rest) {
             const QString id = firstWord(rest);
             bool named = false;
             for (GpgOp::Recipient &r : action.result.recipients) {
                 if (r.keyId.compare(id, Qt::CaseInsensitive) == 0)
                     r.noSecretKey = named = true;
             }
             if (!named) {
                 GpgOp::Recipient r;
                 r.keyId = id;
                 r.noSecretKey = true;
                 action.result.recipients += r;
             }
             action.result.noSecretKeyId = id;
             if (action.pendingError == GpgOp::ErrorUnknown)
                 action.pendingError = GpgOp::ErrorDecryptNoKey;
         }},
        {QStringLiteral("BEGIN_DECRYPTION"),
         [](GpgAction &action, const QString &) {
             action.plaintext.encryptedMessage = true;
             action.result.encrypted = true;
         }},
        {QStringLiteral("DECRYPTION_KEY"),
         [](GpgAction &action, const QString &rest) {
             const QStringList pieces = splitPieces(rest);
             action.result.decryptionKeyFingerprint = pieces.value(0);
             action.result.decryptionPrimaryFingerprint = pieces.value(1);
         }},
        // The MDC method, the cipher and, from gpg 2.2.8 on, the AEAD algorithm.
        {QStringLiteral("DECRYPTION_INFO"),
         [](GpgAction &action, const QString &rest) {
             const QStringList pieces = splitPieces(rest);
             action.result.mdcMethod = numberField(pieces, 0);
             action.result.cipherAlgorithm = numberField(pieces, 1);
             action.result.aeadAlgorithm = numberField(pieces, 2);
         }},
        {QStringLiteral("DECRYPTION_FAILED"),
         [](GpgAction &action, const QString &) { action.result.decryptionFailed = true; }},
        {QStringLiteral("BADMDC"),
         [](GpgAction &action, const QString &) { action.result.integrityFailed = true; }},
        {QStringLiteral("DECRYPTION_OKAY"),
         [](GpgAction &action, const QString &) {
             action.decryptionOkay = true;
             action.result.decryptionOkay = true;
             // Another key of the message did it: what gpg said about the keys it could not use
             // does not fail the run.
             if (action.pendingError == GpgOp::ErrorDecryptNoKey || action.pendingError == GpgOp::ErrorCard)
                 action.pendingError = GpgOp::ErrorUnknown;
             if (action.prompts.passphraseRejectedByCode) {
                 action.passphraseRejected = false;
                 action.prompts.passphraseRejectedByCode = false;
             }
         }},
        {QStringLiteral("PLAINTEXT"),
         [](GpgAction &action, const QString &rest) {
             // The data format as a hex byte: 62 is 'b', binary; the others are kinds of text.
             action.plaintext.textMode = action.plaintext.textMode || firstWord(rest) != QLatin1String("62");
             // A second plaintext makes the message malformed; the first one names it.
             if (action.result.plaintextFormat == 0) {
                 const QStringList pieces = splitPieces(rest);
                 action.result.plaintextFormat = char(numberField(pieces, 0, 16));
                 const QString time = pieces.value(1);
                 action.result.plaintextTime = time.toLongLong() > 0 ? timeFromField(time) : QDateTime();
                 action.result.plaintextFileName = percentDecoded(pieces.value(2));
             }
         }},
        {QStringLiteral("PLAINTEXT_LENGTH"),
         [](GpgAction &action, const QString &rest) {
             action.plaintext.lengthAnnounced = true;
             action.plaintext.announcedLength += firstWord(rest).toLongLong();
         }},
        {QStringLiteral("SIG_CREATED"),
         [](GpgAction &action, const QString &rest) {
             action.signatureCreated = true;
             const QStringList pieces = splitPieces(rest);
             GpgOp::CreatedSignature c;
             c.type = pieces.value(0).isEmpty() ? 'S' : pieces.value(0).at(0).toLatin1();
             c.publicKeyAlgorithm = numberField(pieces, 1);
             c.hashAlgorithm = numberField(pieces, 2);
             c.signatureClass = numberField(pieces, 3, 16);
             c.time = timeFromField(pieces.value(4));
             c.fingerprint = pieces.value(5);
             action.result.createdSignatures += c;
         }},
        {QStringLiteral("USERID_HINT"),
         [](GpgAction &action, const QString &rest) { action.hintKeyId = firstWord(rest); }},
        {QStringLiteral("GET_HIDDEN"),
         [](GpgAction &action, const QString &rest) {
             if (firstWord(rest) != QLatin1String("passphrase.enter"))
                 return action.leaveUnanswered();
             if (++action.prompts.perKey[action.hintKeyId] > maxPromptsPerKey) {
                 action.prompts.cardRefused = true;
                 return action.leaveUnanswered();
             }
             action.awaitingPassphrase = true;
             QMetaObject::invokeMethod(
                 &action,
                 [target = &action, keyId = action.hintKeyId] { Q_EMIT target->needPassphrase(keyId); },
                 Qt::QueuedConnection);
         }},
        {QStringLiteral("GET_LINE"),
         [](GpgAction &action, const QString &rest) {
             if (firstWord(rest) == QLatin1String("detached_signature.filename"))
                 action.result.detachedSignatureGiven = true;
             if (firstWord(rest) != QLatin1String("cardctrl.insert_card.okay"))
                 return action.leaveUnanswered();
             action.awaitingCard = true;
             QMetaObject::invokeMethod(
                 &action, [target = &action] { Q_EMIT target->needCard(); }, Qt::QueuedConnection);
         }},
        {QStringLiteral("GET_BOOL"),
         [](GpgAction &action, const QString &rest) {
             if (firstWord(rest) != QLatin1String("untrusted_key.override"))
                 return action.leaveUnanswered();
             action.writeCommandBytes(QByteArray("no\n"));
         }},
        {QStringLiteral("GOOD_PASSPHRASE"),
         [](GpgAction &action, const QString &) {
             action.passphraseRejected = false;
             action.passphraseAccepted = true;
         }},
        {QStringLiteral("BAD_PASSPHRASE"),
         [](GpgAction &action, const QString &) { action.passphraseRejected = true; }},
        // One signature per NEWSIG; its verdict line follows, then VALIDSIG and TRUST_* about it.
        {QStringLiteral("NEWSIG"),
         [](GpgAction &action, const QString &) {
             action.result.signatures.append(GpgOp::Signature());
             action.result.wasSigned = true;
             action.signatureState.awaitingVerdict = true;
         }},
        {QStringLiteral("GOODSIG"),
         [](GpgAction &action, const QString &rest) { action.noteSignature(rest, GpgOp::VerifyGood); }},
        {QStringLiteral("BADSIG"),
         [](GpgAction &action, const QString &rest) { action.noteSignature(rest, GpgOp::VerifyBad); }},
        {QStringLiteral("EXPSIG"),
         [](GpgAction &action, const QString &rest) { action.noteSignature(rest, GpgOp::VerifyExpired); }},
        {QStringLiteral("EXPKEYSIG"),
         [](GpgAction &action, const QString &rest) {
             action.noteSignature(rest, GpgOp::VerifyGood, GpgOp::KeyValidityExpired);
         }},
        {QStringLiteral("REVKEYSIG"),
         [](GpgAction &action, const QString &rest) {
             action.noteSignature(rest, GpgOp::VerifyGood, GpgOp::KeyValidityRevoked);
         }},
        // ERRSIG <keyid> <pkalgo> <hashalgo> <class> <time> <rc> <issuer fingerprint or "-">
        {QStringLiteral("ERRSIG"),
         [](GpgAction &action, const QString &rest) {
             const QStringList pieces = splitPieces(rest);
             action.noteSignature(pieces.value(0), GpgOp::VerifyNoKey);
             GpgOp::Signature &s = action.result.signatures.last();
             s.timestamp = pieces.size() > 4 ? timeFromField(pieces.at(4)) : QDateTime();
             s.publicKeyAlgorithm = numberField(pieces, 1);
             s.hashAlgorithm = numberField(pieces, 2);
             s.signatureClass = numberField(pieces, 3, 16, -1);
             s.checkError = numberField(pieces, 5);
             s.fingerprint = fingerprintField(pieces, 6);
         }},
        // VALIDSIG <fpr> <date> <time> <expiry> <version> <reserved> <pkalgo> <hashalgo> <class>
        // <primary fpr>
        {QStringLiteral("VALIDSIG"),
         [](GpgAction &action, const QString &rest) {
             const QStringList pieces = splitPieces(rest);
             GpgOp::Signature *s = action.lastSignature();
             if (!s)
                 return;
             if (pieces.size() > 2)
                 s->timestamp = timeFromField(pieces.at(2));
             s->fingerprint = pieces.value(0);
             const QString expiry = pieces.value(3);
             s->expires = expiry == QLatin1String("0") ? QDateTime() : timeFromField(expiry);
             s->publicKeyAlgorithm = numberField(pieces, 6);
             s->hashAlgorithm = numberField(pieces, 7);
             s->signatureClass = numberField(pieces, 8, 16, -1);
             s->primaryFingerprint = fingerprintField(pieces, 9);
         }},
        {QStringLiteral("NOTATION_NAME"),
         [](GpgAction &action, const QString &rest) {
             if (GpgOp::Signature *s = action.lastSignature()) {
                 GpgOp::Notation n;
                 n.name = percentDecoded(firstWord(rest));
                 s->notations += n;
             }
         }},
        // <critical> <human readable>, gpg 2.1.13 and later.
        {QStringLiteral("NOTATION_FLAGS"),
         [](GpgAction &action, const QString &rest) {
             GpgOp::Signature *s = action.lastSignature();
             if (!s || s->notations.isEmpty())
                 return;
             const QStringList pieces = splitPieces(rest);
             s->notations.last().critical = pieces.value(0) == QLatin1String("1");
             s->notations.last().humanReadable = pieces.value(1) == QLatin1String("1");
         }},
        // A long value comes in several lines, each a piece of it.
        {QStringLiteral("NOTATION_DATA"),
         [](GpgAction &action, const QString &rest) {
             GpgOp::Signature *s = action.lastSignature();
             if (s && !s->notations.isEmpty())
                 s->notations.last().value += percentDecodedBytes(firstWord(rest));
         }},
        {QStringLiteral("POLICY_URL"),
         [](GpgAction &action, const QString &rest) {
             if (GpgOp::Signature *s = action.lastSignature())
                 s->policyUrl = percentDecoded(firstWord(rest));
         }},
        {QStringLiteral("TRUST_ULTIMATE"),
         [](GpgAction &action, const QString &) { action.noteKeyTrust(true); }},
        {QStringLiteral("TRUST_FULLY"),
         [](GpgAction &action, const QString &) { action.noteKeyTrust(true); }},
        {QStringLiteral("TRUST_MARGINAL"),
         [](GpgAction &action, const QString &) { action.noteKeyTrust(false); }},
        {QStringLiteral("TRUST_UNDEFINED"),
         [](GpgAction &action, const QString &) { action.noteKeyTrust(false); }},
        {QStringLiteral("TRUST_NEVER"),
         [](GpgAction &action, const QString &) { action.noteKeyTrust(false); }},
        {QStringLiteral("KEYREVOKED"),
         [](GpgAction &action, const QString &) {
             GpgOp::Signature *s = action.lastSignature();
             if (action.checksSignatures() && s && !action.signatureState.awaitingVerdict)
                 s->keyValidity = GpgOp::KeyValidityRevoked;
         }},
        // gpg 2.1 and later report a wrong passphrase only through the error code of these lines.
        {QStringLiteral("FAILURE"),
         [](GpgAction &action, const QString &rest) {
             // gpg 2.3 and later end every failed run with "FAILURE gpg-exit": the exit code says
             // that much already.
             if (firstWord(rest) == QLatin1String("gpg-exit"))
                 return;
             action.noteErrorCode(true, rest);
             if (!onErrorCode(action, rest) && action.checksSignatures())
                 action.noteMalformed();
         }},
        {QStringLiteral("ERROR"),
         [](GpgAction &action, const QString &rest) {
             action.noteErrorCode(false, rest);
             const bool aboutTheUser = onErrorCode(action, rest);
             // A failed attempt with one of the message's keys; DECRYPTION_OKAY or
             // DECRYPTION_FAILED tell whether another key did it.
             if (firstWord(rest) == QLatin1String("pkdecrypt_failed")) {
                 const unsigned code = errorCodeOf(rest);
                 if ((code == cardNotPresentCode || code == noCardDaemonCode) &&
                     (action.pendingError == GpgOp::ErrorUnknown ||
                      action.pendingError == GpgOp::ErrorDecryptNoKey))
                     action.pendingError = GpgOp::ErrorCard;
                 return;
             }
             action.keyErrors.errorLineSeen = true;
             if (!aboutTheUser && action.checksSignatures())
                 action.noteMalformed();
         }},
        {QStringLiteral("KEY_CONSIDERED"),
         [](GpgAction &action, const QString &rest) {
             const QStringList pieces = splitPieces(rest);
             const int flags = pieces.value(1).toInt();
             action.keyErrors.lastConsideredFingerprint = pieces.value(0);
             const int unusable = consideredNotSelected | consideredAllUnusable;
             action.keyErrors.lastConsideredUnusable = (flags & unusable) == unusable;
         }},
        {QStringLiteral("IMPORT_OK"), &GpgAction::onImportOk},
        {QStringLiteral("IMPORT_PROBLEM"), &GpgAction::onImportProblem},
        {QStringLiteral("IMPORT_RES"), &GpgAction::onImportResult},
        {QStringLiteral("EXPORTED"), &GpgAction::onExported},
        // The signing key was refused; gpg 2.2 writes no KEYEXPIRED for an expired signer.
        {QStringLiteral("INV_SGNR"),
         [](GpgAction &action, const QString &rest) {
             action.noteInvalidKey(true, rest);
             if (action.pendingError == GpgOp::ErrorUnknown && action.keyErrors.lastConsideredUnusable)
                 action.pendingError = GpgOp::ErrorSignerExpired;
         }},
    };
    return table;
}

void GpgAction::onFormatError(GpgAction &action, const QString &)
{
    if (action.pendingError == GpgOp::ErrorUnknown)
        action.pendingError = GpgOp::ErrorFormat;
}

// The code of an ERROR or FAILURE line: the number, or the number and gpg's name for it
// ("11_BAD_PASSPHRASE", symmetric decryption); 0 when there is none.
unsigned GpgAction::errorCodeOf(const QString &rest)
{
    const QString field = splitPieces(rest).value(1);
    int digits = 0;
    while (digits < field.size() && field.at(digits).isDigit())
        ++digits;
    return unsigned(field.left(digits).toULongLong() & 0xFFFF);
}

bool GpgAction::onErrorCode(GpgAction &action, const QString &rest)
{
    const unsigned code = errorCodeOf(rest);
    if (code == 0)
        return false;
    if (code == badPassphraseCode) {
        action.passphraseRejected = true;
        action.prompts.passphraseRejectedByCode = true;
    }
    const bool card = isCardRefusal(code);
    if (card)
        action.prompts.cardRefused = true;
    return card || code == badPassphraseCode || code == cancelledCode || code == noPassphraseCode;
}

// What gpg says of the message's own packets fails the run with that error; an error found before
// (a wrong passphrase, a missing key) stands.
void GpgAction::noteMalformed()
{
    if (pendingError == GpgOp::ErrorUnknown)
        pendingError = GpgOp::ErrorMalformed;
}

GpgOp::ImportRecord &GpgAction::importRecord(const QString &fingerprint)
{
    QList<GpgOp::ImportRecord> &records = result.imports;
    for (GpgOp::ImportRecord &r : records) {
        if (!fingerprint.isEmpty() && r.fingerprint == fingerprint)
            return r;
    }
    records.append(GpgOp::ImportRecord());
    records.last().fingerprint = fingerprint;
    return records.last();
}

// "IMPORT_OK <flags> <fingerprint>": a key's public part, and a second line with flag 16 when the
// data held its secret key; flag 1 on that line says the secret key is new to the keyring.
void GpgAction::onImportOk(GpgAction &action, const QString &rest)
{
    const QStringList pieces = splitPieces(rest);
    bool ok = false;
    const int flags = pieces.value(0).toInt(&ok);
    if (!ok || pieces.size() < 2)
        return;
    const int secretFlag = 16;
    GpgOp::ImportRecord &r = action.importRecord(pieces.at(1));
    if (flags & secretFlag) {
        r.secretKey = true;
        r.secretKeyNew = r.secretKeyNew || (flags & GpgOp::ImportRecord::NewKey);
    } else {
        r.changes |= flags & (GpgOp::ImportRecord::NewKey | GpgOp::ImportRecord::NewUserIds |
                              GpgOp::ImportRecord::NewSignatures | GpgOp::ImportRecord::NewSubkeys);
    }
}

// "IMPORT_PROBLEM <reason> [<fingerprint>]".
void GpgAction::onImportProblem(GpgAction &action, const QString &rest)
{
    const QStringList pieces = splitPieces(rest);
    bool ok = false;
    const int reason = pieces.value(0).toInt(&ok);
    const bool known = ok && reason >= GpgOp::ImportRecord::ProblemUnspecified &&
                       reason <= GpgOp::ImportRecord::ProblemStoring;
    action.importRecord(pieces.value(1)).problem = known ? reason : GpgOp::ImportRecord::ProblemUnspecified;
}

// "IMPORT_RES" and its numbers (15 in gpg 2.2 and 2.4; a shorter line fills what it has).
void GpgAction::onImportResult(GpgAction &action, const QString &rest)
{
    GpgOp::ImportCounts &c = action.result.importCounts;
    int *const fields[] = {&c.considered,     &c.withoutUserId, &c.imported,       &c.importedRsa,
                           &c.unchanged,      &c.newUserIds,    &c.newSubkeys,     &c.newSignatures,
                           &c.newRevocations, &c.secretRead,    &c.secretImported, &c.secretUnchanged,
                           &c.skippedNewKeys, &c.notImported,   &c.skippedV3};
    const QStringList pieces = splitPieces(rest);
    c = GpgOp::ImportCounts();
    c.reported = true;
    for (int n = 0; n < pieces.size() && n < int(sizeof(fields) / sizeof(fields[0])); ++n)
        *fields[n] = pieces.at(n).toInt();
}

void GpgAction::onExported(GpgAction &action, const QString &rest)
{
    const QString fingerprint = firstWord(rest);
    if (!fingerprint.isEmpty())
        action.result.exportedFingerprints.append(fingerprint);
}

// A run that picks recipients or a signer: only there is an expired key a refusal. Key management
// runs see KEYEXPIRED from gpg's trust database check about keys they did not ask for.
bool GpgAction::choosesKeys() const
{
    return isSigning || request.type == GpgOp::Encrypt || request.type == GpgOp::SignEncrypt;
}

// TRUST_* follows the verdict of the signature it is about; what EXPKEYSIG or REVKEYSIG said about
// the key stands.
void GpgAction::noteKeyTrust(bool full)
{
    GpgOp::Signature *s = lastSignature();
    if (!s || s->keyValidity == GpgOp::KeyValidityExpired || s->keyValidity == GpgOp::KeyValidityRevoked)
        return;
    s->keyValidity = full ? GpgOp::KeyValidityFull : GpgOp::KeyValidityNotCertified;
}

GpgOp::Signature *GpgAction::lastSignature()
{
    return result.signatures.isEmpty() ? nullptr : &result.signatures.last();
}

// INV_RECP / INV_SGNR <reason> <the key as given>. The key gpg considered for it, when the last one
// it considered is that key.
void GpgAction::noteInvalidKey(bool signer, const QString &rest)
{
    const QStringList pieces = splitPieces(rest);
    GpgOp::InvalidKey k;
    k.signer = signer;
    k.reason = numberField(pieces, 0);
    k.specifier = percentDecoded(pieces.value(1));
    QString id = k.specifier;
    if (id.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        id = id.mid(2);
    if (!id.isEmpty() && keyErrors.lastConsideredFingerprint.endsWith(id, Qt::CaseInsensitive))
        k.fingerprint = keyErrors.lastConsideredFingerprint;
    keyErrors.lastConsideredFingerprint.clear();
    result.invalidKeys += k;
}

// gpg's error numbers are source << 24 | code; -1 is no code at all.
void GpgAction::noteErrorCode(bool failureLine, const QString &rest)
{
    const QString field = splitPieces(rest).value(1);
    int digits = 0;
    while (digits < field.size() && field.at(digits).isDigit())
        ++digits;
    const qulonglong value = field.left(digits).toULongLong();
    const unsigned code = unsigned(value & 0xFFFF);
    if (code == 0 || value == 0xFFFFFFFFull || keyErrors.errorLineCodeSeen)
        return;
    if (!failureLine) {
        keyErrors.errorLineCodeSeen = true;
        result.gpgErrorCode = code;
    } else if (result.gpgErrorCode == 0) {
        result.gpgErrorCode = code;
    }
}

void GpgAction::noteSignature(const QString &rest, GpgOp::VerifyResult verdict, GpgOp::KeyValidity validity)
{
    QString userId;
    const QString signerId = firstWord(rest, &userId);
    // Without NEWSIG (older gpg) every verdict line starts a signature of its own.
    if (!signatureState.awaitingVerdict)
        result.signatures.append(GpgOp::Signature());
    signatureState.awaitingVerdict = false;
    GpgOp::Signature &s = result.signatures.last();
    s.signerId = signerId;
    if (!userId.isEmpty())
        s.userId = percentDecoded(userId);
    s.verifyResult = verdict;
    if (validity != GpgOp::KeyValidityUnknown)
        s.keyValidity = validity;
    result.wasSigned = true;
}

bool GpgAction::checksSignatures() const
{
    const Outcome o = traitsOf(request.type).outcome;
    return o == Decryption || o == Verification;
}

// gpg waits for ever for an answer we do not give; at the end of its command channel it gives up.
void GpgAction::leaveUnanswered()
{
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
                                               &result.agentCardSerials);
            break;
        case VersionCheck:
            result.version = versionOf(stdoutBuffer);
            result.sequoiaChameleon = isSequoiaChameleon(stdoutBuffer);
            result.success = true;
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
