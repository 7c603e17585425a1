// SPDX-License-Identifier: LGPL-2.1-or-later
// GpgAction's status lines: one handler per keyword, with what they note of signatures, prompts,
// keys and imports.
#include "gpgaction.h"
#include "keylisting.h"

#include <QHash>
#include <QMetaObject>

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

// KEY_CONSIDERED flags: not selected, and all subkeys expired or revoked.
const int consideredNotSelected = 1;
const int consideredAllUnusable = 2;

QStringList splitPieces(const QString &s)
{
    return s.split(QLatin1Char(' '), Qt::SkipEmptyParts);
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

} // namespace gpgVESKPlugin
