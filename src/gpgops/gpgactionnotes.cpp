// SPDX-License-Identifier: LGPL-2.1-or-later
// What GpgAction's status handlers note of errors, imports, keys and signatures, and how it answers
// gpg's prompts.
#include "gpgaction.h"
#include "gpgaction_p.h"

namespace gpgVESKPlugin {

namespace {

// The codes that say a card key cannot be used: a bad PIN (after gpg's own three tries), the card
// removed or not present, no card daemon.
bool isCardRefusal(unsigned code)
{
    return code == 87 || code == 110 || code == cardNotPresentCode || code == noCardDaemonCode;
}

} // namespace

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
    if (code == noAgentCode)
        action.prompts.agentMissing = true;
    if (code == badPassphraseCode && !action.prompts.agentMissing) {
        action.passphraseRejected = true;
        action.prompts.passphraseRejectedByCode = true;
    }
    const bool card = isCardRefusal(code);
    if (card)
        action.prompts.cardRefused = true;
    return card || code == badPassphraseCode || code == cancelledCode || code == noPassphraseCode ||
           code == noAgentCode;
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

bool GpgAction::answerFromRequest(const QString &prompt)
{
    for (int n = 0; n < prompts.pendingAnswers.size(); ++n) {
        if (prompts.pendingAnswers.at(n).first == prompt) {
            writeCommandBytes(prompts.pendingAnswers.takeAt(n).second.toUtf8() + '\n');
            return true;
        }
    }
    return false;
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
