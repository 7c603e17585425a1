// SPDX-License-Identifier: LGPL-2.1-or-later
// GpgAction's status lines: one handler per keyword.
#include "gpgaction.h"
#include "gpgaction_p.h"

#include "keylisting.h"

#include <QHash>
#include <QMetaObject>

namespace gpgVESKPlugin {

namespace {

// gpg asks three times for a wrong card PIN within one run; a card daemon asks for a missing token
// again after every answer, for ever. The prompt after the bound is not put to the user: the run
// ends instead, as a card not to be had.
const int maxPromptsPerKey = 3;

// KEY_CONSIDERED flags: not selected, and all subkeys expired or revoked.
const int consideredNotSelected = 1;
const int consideredAllUnusable = 2;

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
             // gpg-sq says the same of a key it could not unlock with the piped passphrase.
             if (action.request.pipedPassphraseKeyParts.contains(id, Qt::CaseInsensitive)) {
                 action.passphraseRejected = true;
                 action.prompts.passphraseRejectedByCode = true;
             }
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
             if (action.answerFromRequest(firstWord(rest)))
                 return;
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
             if (action.answerFromRequest(firstWord(rest)))
                 return;
             if (firstWord(rest) != QLatin1String("untrusted_key.override"))
                 return action.leaveUnanswered();
             action.writeCommandBytes(QByteArray("no\n"));
         }},
        // A symmetric passphrase is no key's: a signer's USERID_HINT before it does not name it.
        {QStringLiteral("NEED_PASSPHRASE_SYM"),
         [](GpgAction &action, const QString &) {
             action.hintKeyId.clear();
             action.prompts.symmetric = true;
         }},
        {QStringLiteral("NEED_PASSPHRASE"),
         [](GpgAction &action, const QString &) { action.prompts.symmetric = false; }},
        {QStringLiteral("KEY_CREATED"),
         [](GpgAction &action, const QString &rest) {
             QString fingerprint;
             firstWord(rest, &fingerprint);
             action.result.createdFingerprint = firstWord(fingerprint);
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
             // gpg-sq's word for a signing key the piped passphrase did not unlock ("FAILURE sign 1"),
             // when no key was refused. (Signing and encrypting, it writes SIG_CREATED, then ends
             // with exit code 2 and no FAILURE line: that run fails without a reason.)
             if (!action.request.pipedPassphraseKeyId.isEmpty() && firstWord(rest) == QLatin1String("sign") &&
                 errorCodeOf(rest) == generalErrorCode && !action.signatureCreated &&
                 action.result.invalidKeys.isEmpty())
                 action.passphraseRejected = true;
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

} // namespace gpgVESKPlugin
