// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mymessagecontext.h"

#include "contexthelpers.h"
#include "gpglocation.h"
#include "keylookup.h"
#include "mypgpkeycontext.h"

#include <vesk/properties.h>

#include <algorithm>

namespace gpgVESKPlugin {

namespace {

// The store and, when the key is in it, its entry, as the host shows them in a prompt: from the key
// store list of the run's home, else from a listing of that key.
void describeKey(const QString &keyId, const VESK::ProviderOptions &options, VESK::Provider *p,
                 VESK::KeyStoreInfo *info, VESK::KeyStoreEntry *entry)
{
    *info = VESK::KeyStoreInfo(VESK::KeyStore::PGPKeyring, keyringStoreId(), keyringStoreName());
    if (VESK::KeyStoreEntryContext *c = findEntry(keyId, options, p))
        entry->change(c);
}

// A key that is not in the keyring listing: known by its id only, every other property at its
// initial value.
VESK::PGPKey keyWithIdOnly(const QString &keyId, VESK::Provider *p)
{
    // The record gets a single part carrying nothing but the id, which is enough for the host to
    // show who signed when complete() finds no listed key.
    GpgOp::KeyPart part;
    part.id = keyId;
    GpgOp::KeyEntry record;
    record.parts += part;
    auto *kc = new MyPGPKeyContext(p);
    kc->setFromKeyEntry(record, false, true, false);
    VESK::PGPKey key;
    key.change(kc);
    return key;
}

} // namespace

// A run can be driven in two ways. With an event loop, these connections carry gpg's events and
// the prompt answers to the slots below; a blocking caller uses waitForFinished(), which takes the
// same events from gpg itself. Both end in complete(), declinePrompt() or the limit check of
// holdOutput().
MyMessageContext::MyMessageContext(VESK::Provider *p)
    : VESK::MessageContext(p, QStringLiteral("pgpmsg")), gpg(findGpgProgram(), nullptr)
{
    connect(&gpg, &GpgOp::readyRead, this, &MyMessageContext::gpg_readyRead);
    connect(&gpg, &GpgOp::bytesWritten, this, &MyMessageContext::gpg_bytesWritten);
    connect(&gpg, &GpgOp::finished, this, &MyMessageContext::gpg_finished);
    connect(&gpg, &GpgOp::needPassphrase, this, &MyMessageContext::gpg_needPassphrase);
    connect(&gpg, &GpgOp::needCard, this, &MyMessageContext::gpg_needCard);
    connect(&gpg, &GpgOp::readyReadDiagnosticText, this, &MyMessageContext::gpg_readyReadDiagnosticText);
    connect(&asker, &VESK::PasswordAsker::responseReady, this, &MyMessageContext::asker_responseReady);
    connect(&tokenAsker, &VESK::TokenAsker::responseReady, this, &MyMessageContext::tokenAsker_responseReady);
}

MyMessageContext::~MyMessageContext() = default;

VESK::Provider::Context *MyMessageContext::clone() const
{
    return nullptr;
}

bool MyMessageContext::supportsMultipleSigners() const
{
    return true;
}

VESK::SecureMessage::Type MyMessageContext::messageType() const
{
    return VESK::SecureMessage::OpenPGP;
}

// With succeeded and hasSigner cleared, signers() returns an empty list until another run has
// completed successfully.
void MyMessageContext::reset()
{
    writtenBytes = 0;
    succeeded = false;
    hasSigner = false;
}

void MyMessageContext::setAlwaysTrust(bool on)
{
    alwaysTrust = on;
}

// The ids replace those of an earlier call. An empty list is accepted here and turned into a
// failure by start().
void MyMessageContext::prepareEncrypt(const VESK::SecureMessageKeyList &keys)
{
    recipientKeyIds.clear();
    for (const VESK::SecureMessageKey &key : keys)
        recipientKeyIds += key.pgpPublicKey().keyId();
}

void MyMessageContext::prepareSign(const VESK::SecureMessageKeyList &keys, VESK::SecureMessage::SignMode m,
                                   bool, bool)
{
    // Without a key the signer stays empty and gpg reports the failure.
    signerKeyId = keys.isEmpty() ? QString() : keys.first().pgpSecretKey().keyId();
    additionalSignerIds.clear();
    for (int n = 1; n < keys.size(); ++n)
        additionalSignerIds += keys.at(n).pgpSecretKey().keyId();
    signMode = m;
}

// The same member serves both directions: here it is the signature to check, and after a detached
// signing run complete() stores the new signature in it. Left empty, it makes start() treat a
// Verify as an inline or clear-text message.
void MyMessageContext::prepareVerify(const QByteArray &detachedSig)
{
    signatureData = detachedSig;
}

bool MyMessageContext::prepareSymmetric(bool on)
{
    symmetric = on;
    return true;
}

void MyMessageContext::setStreamOutput(bool stream)
{
    hostStreams = stream;
}

void MyMessageContext::start(VESK::SecureMessage::Format f, Operation op)
{
    isDone = false;
    runFacts = VESK::MessageFacts();
    passphraseDeclined = false;
    format = f;
    operation = op;

    useOptions(&gpg, options());
    gpg.setAlwaysTrust(alwaysTrust ? *alwaysTrust
                                   : VESK::getProperty(QStringLiteral("pgp-always-trust")).toBool());
    const qint64 limit = VESK::getProperty(QStringLiteral("pgp-output-limit")).toLongLong();
    outputLimit = limit > 0 ? limit : GpgOp::defaultOutputLimit();
    gpg.setOutputLimit(outputLimit);
    gpg.setAsciiFormat(format == VESK::SecureMessage::Ascii);
    gpg.setAdditionalSigners(additionalSignerIds);
    // A detached signature is handed out by signature(), at the end.
    streamOutput = (hostStreams || VESK::getProperty(QStringLiteral("pgp-stream-output")).toBool()) &&
                   !(operation == Sign && signMode == VESK::SecureMessage::Detached);

    // Without a recipient gpg asks for one on the command channel, which nobody answers: the run
    // would never end.
    const bool symmetricRun = symmetric && operation == Encrypt;
    if ((operation == Encrypt || operation == SignAndEncrypt) && recipientKeyIds.isEmpty() && !symmetricRun) {
        failAtStart(QStringLiteral("no recipient given\n"));
        return;
    }

    gpg.setPassphraseUpFront(QString(), QStringList());
    passphraseNote.clear();
    rerunCandidates.clear();
    holdInput = false;
    heldInput.clear();
    inputEnded = false;
    rerunStarted = false;
    uncountedBytes = 0;
    if (!choosePipedPassphrase())
        return;

    switch (Operation(operation)) {
    case Encrypt:
        if (symmetricRun)
            gpg.doSymmetricEncrypt(recipientKeyIds);
        else
            gpg.doEncrypt(recipientKeyIds);
        break;
    case Decrypt:
        gpg.doDecrypt();
        break;
    case Sign:
        if (signMode == VESK::SecureMessage::Message)
            gpg.doSign(signerKeyId);
        else if (signMode == VESK::SecureMessage::Clearsign)
            gpg.doClearSign(signerKeyId);
        else
            gpg.doDetachedSign(signerKeyId);
        break;
    case Verify:
        // An inline or clear-text signature is checked by decrypting the message. gpg-sq takes no
        // clear-signed text for --decrypt ("not OpenPGP data"); its --verify writes the signed text
        // out, of a clear-signed text and of an inline message alike. Known without a run of its own:
        // a process that has not learnt which gpg it runs decrypts, as for gpg.
        if (!signatureData.isEmpty())
            gpg.doDetachedVerify(signatureData);
        else if (gpgKnownAsSequoiaChameleon(options()))
            gpg.doVerify();
        else
            gpg.doDecrypt();
        break;
    case SignAndEncrypt:
        gpg.doSignEncrypt(signerKeyId, recipientKeyIds);
        break;
    }
}

namespace {

bool hasPart(const GpgOp::KeyEntry &record, const QString &id)
{
    for (const GpgOp::KeyPart &part : record.parts) {
        if (part.id.compare(id, Qt::CaseInsensitive) == 0 ||
            part.fingerprint.compare(id, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Whether a part of the key that can do this (GpgOp::KeyPart::Caps) is protected.
bool lockedFor(const GpgOp::KeyEntry &record, int caps, const QStringList &protectedGrips)
{
    for (const GpgOp::KeyPart &part : record.parts) {
        if ((part.caps & caps) && protectedGrips.contains(part.keygrip, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QStringList partIdsOf(const GpgOp::KeyEntry &record)
{
    QStringList ids;
    for (const GpgOp::KeyPart &part : record.parts)
        ids += part.id;
    return ids;
}

} // namespace

// gpg-sq asks for no passphrase on the command channel: it unlocks a protected key only with a
// passphrase given before it starts ("--passphrase-fd"), one for the run. The key that needs it is
// chosen here: the protected signer; for a decryption, the protected key gpg-sq names in a first
// run without a passphrase. False when the run cannot be made (it has failed with the reason).
bool MyMessageContext::choosePipedPassphrase()
{
    const bool signs = operation == Sign || operation == SignAndEncrypt;
    if (!signs && operation != Decrypt)
        return true;
    if (!gpgIsSequoiaChameleon(options()))
        return true;
    QList<GpgOp::KeyEntry> locked;
    QStringList protectedGrips;
    if (!protectedSecretKeys(options(), &locked, &protectedGrips) || locked.isEmpty())
        return true;
    QList<GpgOp::KeyEntry> needing;
    if (signs) {
        const QStringList signers = QStringList(signerKeyId) + additionalSignerIds;
        for (const GpgOp::KeyEntry &record : std::as_const(locked)) {
            for (const QString &id : signers) {
                if (!id.isEmpty() && hasPart(record, id) &&
                    lockedFor(record, GpgOp::KeyPart::CanSign, protectedGrips)) {
                    needing += record;
                    break;
                }
            }
        }
    } else {
        for (const GpgOp::KeyEntry &record : std::as_const(locked)) {
            if (lockedFor(record, GpgOp::KeyPart::CanEncrypt, protectedGrips))
                needing += record;
        }
    }
    if (needing.isEmpty())
        return true;
    if (signs) {
        if (needing.size() == 1) {
            gpg.setPassphraseUpFront(needing.first().parts.first().id, partIdsOf(needing.first()));
            return true;
        }
        failAtStart(QStringLiteral("this gpg does not ask for passphrases on the command channel: gpg-sq "
                                   "(the Sequoia Chameleon) takes one passphrase per run, before it "
                                   "starts, and %1 of the signing keys are protected\n")
                        .arg(needing.size()));
        return false;
    }
    // Which key the message is for shows only once gpg-sq reads it, after it has taken the
    // passphrase: the run goes without one, which serves a message to a key in the clear. When it
    // names a protected key of the home it could not use, the run is made again with that key's
    // passphrase, from a copy of the input held for the purpose; without the copy (more input than
    // the output limit) the run fails, and the text says why.
    rerunCandidates = needing;
    holdInput = true;
    passphraseNote = QStringLiteral("this gpg does not ask for passphrases on the command channel: gpg-sq "
                                    "(the Sequoia Chameleon) takes a passphrase only before it reads the "
                                    "message, and the message was not held for a second run with one\n");
    return true;
}

void MyMessageContext::update(const QByteArray &in)
{
    if (holdInput) {
        if (heldInput.size() + qint64(in.size()) > outputLimit) {
            holdInput = false;
            heldInput.clear();
        } else {
            appendGrowing(&heldInput, in);
        }
    }
    gpg.write(in);
}

// The decryption again, now with the passphrase of the protected key gpg-sq named, from the held
// input; true when it started.
bool MyMessageContext::rerunWithPassphrase()
{
    if (!holdInput || rerunStarted || gpg.success())
        return false;
    const GpgOp::KeyEntry *chosen = nullptr;
    for (const GpgOp::Recipient &r : gpg.lastResult().recipients) {
        for (const GpgOp::KeyEntry &record : std::as_const(rerunCandidates)) {
            if (r.noSecretKey && hasPart(record, r.keyId)) {
                chosen = &record;
                break;
            }
        }
        if (chosen)
            break;
    }
    if (!chosen)
        return false;
    rerunStarted = true;
    passphraseNote.clear();
    heldOutput.clear();
    output.clear();
    gpg.setPassphraseUpFront(chosen->parts.first().id, partIdsOf(*chosen));
    gpg.doDecrypt();
    // The host gave these bytes once: their writing again is not counted.
    uncountedBytes = heldInput.size();
    gpg.write(heldInput);
    if (inputEnded)
        gpg.endWrite();
    return true;
}

// Hands out each byte once. Unless output is streamed, this returns nothing until complete() has
// seen the run succeed.
QByteArray MyMessageContext::read()
{
    const QByteArray a = output;
    output.clear();
    return a;
}

// Gives the bytes gpg has taken since the previous call, not the total: after reports of 100 and
// 50 it returns 150, and then 0 until more are reported.
int MyMessageContext::written()
{
    const int n = writtenBytes;
    writtenBytes = 0;
    return n;
}

void MyMessageContext::end()
{
    inputEnded = true;
    gpg.endWrite();
}

bool MyMessageContext::finished() const
{
    return isDone;
}

bool MyMessageContext::waitForFinished(int)
{
    for (;;) {
        const GpgOp::Event e = gpg.waitForEvent(-1);
        switch (e.type) {
        case GpgOp::Event::EventNone:
            // Nothing runs any more (already ended, abandoned, or never started).
            return true;
        case GpgOp::Event::NeedPassphrase:
            askPassphrase(e.keyId);
            asker.waitForResponse();
            if (!asker.accepted() && gpg.cancelSymmetricPassphrase())
                break; // the message's keys may still open it: gpg decides
            if (!asker.accepted()) {
                declinePrompt(true);
                return true;
            }
            gpg.submitPassphrase(asker.password());
            break;
        case GpgOp::Event::NeedCard:
            askCard();
            tokenAsker.waitForResponse();
            if (!tokenAsker.accepted()) {
                declinePrompt(false);
                return true;
            }
            gpg.cardOkay();
            break;
        case GpgOp::Event::ReadyRead:
            holdOutput();
            if (isDone)
                return true;
            break;
        case GpgOp::Event::Finished:
            complete();
            if (!isDone)
                break; // made again (gpg-sq's passphrase)
            return true;
        case GpgOp::Event::BytesWritten:
        case GpgOp::Event::ReadyReadDiagnosticText:
            break;
        }
    }
}

bool MyMessageContext::success() const
{
    return succeeded;
}

VESK::SecureMessage::Error MyMessageContext::errorCode() const
{
    if (passphraseDeclined)
        return VESK::SecureMessage::ErrorPassphraseDeclined;
    switch (gpgError) {
    case GpgOp::ErrorPassphrase:
        return VESK::SecureMessage::ErrorPassphrase;
    case GpgOp::ErrorFormat:
        return VESK::SecureMessage::ErrorFormat;
    case GpgOp::ErrorSignerExpired:
        return VESK::SecureMessage::ErrorSignerExpired;
    case GpgOp::ErrorEncryptExpired:
        return VESK::SecureMessage::ErrorEncryptExpired;
    case GpgOp::ErrorEncryptUntrusted:
        return VESK::SecureMessage::ErrorEncryptUntrusted;
    case GpgOp::ErrorEncryptInvalid:
        return VESK::SecureMessage::ErrorEncryptInvalid;
    case GpgOp::ErrorOutputLimit:
        return VESK::SecureMessage::ErrorOutputTooLarge;
    case GpgOp::ErrorMalformed:
        return VESK::SecureMessage::ErrorMalformed;
    case GpgOp::ErrorCard:
        return VESK::SecureMessage::ErrorNeedCard;
    case GpgOp::ErrorProcess:
    case GpgOp::ErrorDecryptNoKey:
    case GpgOp::ErrorUnknown:
        break;
    }
    return VESK::SecureMessage::ErrorUnknown;
}

QByteArray MyMessageContext::signature() const
{
    return signatureData;
}

QString MyMessageContext::hashName() const
{
    return QStringLiteral("sha1");
}

VESK::SecureMessageSignatureList MyMessageContext::signers() const
{
    return hasSigner ? signerResults : VESK::SecureMessageSignatureList();
}

QString MyMessageContext::diagnosticText() const
{
    return diagnosticLog;
}

VESK::MessageFacts MyMessageContext::facts() const
{
    return runFacts;
}

void MyMessageContext::gpg_readyRead()
{
    // The signal is sent even when the output is being held back, so a host may find read() empty
    // after it.
    holdOutput();
    Q_EMIT updated();
}

// Output is taken from gpg as it comes, so that the runner holds none, and kept here until the run
// has ended and succeeded; a streaming host gets it at once instead.
void MyMessageContext::holdOutput()
{
    // Once the run has ended its result is settled, so output that turns up afterwards is left
    // alone.
    if (isDone)
        return;
    const QByteArray a = gpg.read();
    if (streamOutput) {
        // Streamed bytes reach the host before gpg has given its verdict on the message, so the
        // host has to check success() at the end before relying on them.
        appendGrowing(&output, a);
        return;
    }
    // The total may equal the limit but not pass it: with a limit of 100 and 90 bytes held, 10
    // more are kept and 11 more stop the run. The cast makes the sum 64 bits wide, so it cannot
    // wrap where sizes are int.
    if (heldOutput.size() + qint64(a.size()) > outputLimit) {
        // The run is stopped and what was held is dropped, so the host never gets a truncated
        // message as if it were whole.
        gpg.reset();
        heldOutput.clear();
        isDone = true;
        succeeded = false;
        gpgError = GpgOp::ErrorOutputLimit;
        diagnosticLog += QStringLiteral("output larger than the limit of %1 bytes: the run was stopped\n")
                             .arg(outputLimit);
        return;
    }
    appendGrowing(&heldOutput, a);
}

void MyMessageContext::gpg_bytesWritten(int bytes)
{
    const int repeated = int(std::min<qint64>(uncountedBytes, bytes));
    uncountedBytes -= repeated;
    bytes -= repeated;
    if (bytes == 0)
        return;
    writtenBytes += bytes;
    // A streaming host feeds its input as gpg takes it, and learns of that only from updated()
    // (also for a detached signature, whose output is held).
    if ((hostStreams || streamOutput) && !isDone)
        Q_EMIT updated();
}

void MyMessageContext::gpg_finished()
{
    complete();
    if (isDone)
        Q_EMIT updated();
}

void MyMessageContext::gpg_needPassphrase(const QString &in_keyId)
{
    // Returns without waiting; the answer comes back through asker_responseReady(), while gpg
    // waits for the passphrase.
    askPassphrase(in_keyId);
}

void MyMessageContext::gpg_needCard()
{
    askCard();
}

void MyMessageContext::gpg_readyReadDiagnosticText()
{
    // Taken in one piece at completion.
}

void MyMessageContext::asker_responseReady()
{
    if (!asker.accepted() && gpg.cancelSymmetricPassphrase())
        return; // the message's keys may still open it: gpg decides
    if (!asker.accepted()) {
        declinePrompt(true);
        Q_EMIT updated();
        return;
    }
    gpg.submitPassphrase(asker.password());
}

void MyMessageContext::tokenAsker_responseReady()
{
    if (!tokenAsker.accepted()) {
        declinePrompt(false);
        Q_EMIT updated();
        return;
    }
    gpg.cardOkay();
}

void MyMessageContext::askPassphrase(const QString &keyId)
{
    // gpg may ask with a subkey id; the user knows the key by its primary id.
    const VESK::PGPKey sec = findSecretKey(keyId, options(), provider());

    // A key whose secret part is not to be found is not looked for again.
    VESK::KeyStoreInfo info;
    VESK::KeyStoreEntry entry;
    describeKey(sec.isNull() ? QString() : sec.keyId(), options(), provider(), &info, &entry);
    // The passphrase of a symmetric encryption is a new one, which a host has typed twice; a card
    // key's passphrase is the card's PIN: the user is told which one to give.
    const bool newPassphrase = symmetric && operation == Encrypt && keyId.isEmpty();
    const VESK::Event::PasswordStyle style = newPassphrase    ? VESK::Event::StylePassword
                                             : sec.isOnCard() ? VESK::Event::StylePIN
                                                              : VESK::Event::StylePassphrase;
    asker.ask(style, info, entry, nullptr);
}

void MyMessageContext::askCard()
{
    VESK::KeyStoreInfo info;
    VESK::KeyStoreEntry entry;
    describeKey(QString(), options(), provider(), &info, &entry);
    tokenAsker.ask(info, VESK::KeyStoreEntry(), nullptr);
}

namespace {

// What the host learns of one signature: whether it is good and whether its key may be relied on.
VESK::SecureMessageSignature::IdentityResult identityOf(const GpgOp::Signature &s, VESK::Validity *v)
{
    switch (s.verifyResult) {
    case GpgOp::VerifyGood:
        switch (s.keyValidity) {
        case GpgOp::KeyValidityFull:
            *v = VESK::ValidityGood;
            return VESK::SecureMessageSignature::Valid;
        case GpgOp::KeyValidityExpired:
            // gpg checks no expired key's validity (EXPKEYSIG comes without a TRUST_* line, even for
            // a key of ultimate trust): whoever made the signature, nothing says the key is theirs.
            *v = VESK::ErrorExpired;
            return VESK::SecureMessageSignature::InvalidKey;
        case GpgOp::KeyValidityRevoked:
            *v = VESK::ErrorRevoked;
            return VESK::SecureMessageSignature::InvalidKey;
        case GpgOp::KeyValidityNotCertified:
            *v = VESK::ErrorUntrusted;
            return VESK::SecureMessageSignature::InvalidKey;
        case GpgOp::KeyValidityUnknown:
            break;
        }
        *v = VESK::ErrorValidityUnknown;
        return VESK::SecureMessageSignature::InvalidKey;
    case GpgOp::VerifyBad:
        *v = VESK::ValidityGood;
        return VESK::SecureMessageSignature::InvalidSignature;
    case GpgOp::VerifyExpired:
        *v = VESK::ErrorExpired;
        return VESK::SecureMessageSignature::InvalidSignature;
    case GpgOp::VerifyNoKey:
        break;
    }
    *v = VESK::ErrorValidityUnknown;
    return VESK::SecureMessageSignature::NoKey;
}

VESK::SecureMessage::SignMode signModeOf(char type)
{
    switch (type) {
    case 'C':
        return VESK::SecureMessage::Clearsign;
    case 'D':
        return VESK::SecureMessage::Detached;
    default:
        break; // 'S', and whatever a later gpg writes
    }
    return VESK::SecureMessage::Message;
}

// gpg's facts as the host's values, field by field.
VESK::MessageFacts factsOf(const GpgOp::Result &r)
{
    VESK::MessageFacts f;
    for (const GpgOp::Signature &s : r.signatures) {
        VESK::MessageSignatureFacts sf;
        sf.userId = s.userId;
        sf.fingerprint = s.fingerprint;
        sf.primaryFingerprint = s.primaryFingerprint;
        sf.expires = s.expires;
        sf.publicKeyAlgorithm = s.publicKeyAlgorithm;
        sf.hashAlgorithm = s.hashAlgorithm;
        sf.signatureClass = s.signatureClass;
        sf.checkError = s.checkError;
        for (const GpgOp::Notation &n : s.notations)
            sf.notations += VESK::MessageNotation{n.name, n.value, n.critical, n.humanReadable};
        sf.policyUrl = s.policyUrl;
        f.signatures += sf;
    }
    f.encrypted = r.encrypted;
    for (const GpgOp::Recipient &rc : r.recipients)
        f.recipients += VESK::MessageRecipient{rc.keyId, rc.publicKeyAlgorithm, rc.noSecretKey};
    f.decryptionKeyFingerprint = r.decryptionKeyFingerprint;
    f.decryptionPrimaryFingerprint = r.decryptionPrimaryFingerprint;
    f.plaintext.format = r.plaintextFormat;
    f.plaintext.fileName = r.plaintextFileName;
    f.plaintext.time = r.plaintextTime;
    f.cipherAlgorithm = r.cipherAlgorithm;
    f.mdcMethod = r.mdcMethod;
    f.aeadAlgorithm = r.aeadAlgorithm;
    for (const GpgOp::InvalidKey &k : r.invalidKeys) {
        VESK::MessageInvalidKey ik;
        ik.role = k.signer ? VESK::MessageInvalidKey::Signer : VESK::MessageInvalidKey::Recipient;
        ik.reason = k.reason;
        ik.specifier = k.specifier;
        ik.fingerprint = k.fingerprint;
        f.invalidKeys += ik;
    }
    for (const GpgOp::CreatedSignature &c : r.createdSignatures) {
        f.createdSignatures += VESK::MessageCreatedSignature{
            signModeOf(c.type), c.publicKeyAlgorithm, c.hashAlgorithm, c.signatureClass, c.time,
            c.fingerprint};
    }
    f.report.gpgNotStarted = r.gpgNotStarted;
    f.report.noData = r.noData;
    f.report.detachedSignatureGiven = r.detachedSignatureGiven;
    f.report.decryptionOkay = r.decryptionOkay;
    f.report.decryptionFailed = r.decryptionFailed;
    f.report.integrityFailed = r.integrityFailed;
    f.report.gpgErrorCode = r.gpgErrorCode;
    return f;
}

} // namespace

void MyMessageContext::complete()
{
    if (isDone)
        return;
    holdOutput();
    if (isDone)
        return;
    if (rerunWithPassphrase())
        return;
    isDone = true;
    diagnosticLog = gpg.readDiagnosticText();
    succeeded = gpg.success();
    // The input was more than could be held for the run with a passphrase.
    if (!succeeded && !holdInput && !rerunStarted && !rerunCandidates.isEmpty())
        diagnosticLog += passphraseNote;
    runFacts = factsOf(gpg.lastResult());

    // A message whose signature does not match was changed: none of it is handed out. Any other
    // verdict (a signer whose key we lack, an expired key) leaves the content readable; the
    // verdict says what it is worth.
    bool changed = false;
    for (const GpgOp::Signature &s : gpg.signatures())
        changed = changed || s.verifyResult == GpgOp::VerifyBad;
    if (succeeded) {
        if (operation == Sign && signMode == VESK::SecureMessage::Detached)
            signatureData = heldOutput;
        else if (!streamOutput && !changed)
            output = heldOutput;
    }
    heldOutput.clear();

    // Kept beside a failure too (a malformed message): what gpg said of each signature.
    signerResults.clear();
    for (const GpgOp::Signature &s : gpg.signatures()) {
        VESK::Validity v = VESK::ErrorValidityUnknown;
        const VESK::SecureMessageSignature::IdentityResult ir = identityOf(s, &v);
        VESK::PGPKey key = findPublicKey(s.signerId, options(), provider());
        if (key.isNull())
            key = keyWithIdOnly(s.signerId, provider());
        VESK::SecureMessageKey smk;
        smk.setPGPPublicKey(key);
        signerResults += VESK::SecureMessageSignature(ir, v, smk, s.timestamp);
    }
    hasSigner = !signerResults.isEmpty();

    if (!succeeded)
        gpgError = gpg.errorCode();
}

void MyMessageContext::failAtStart(const QString &reason)
{
    // Set before start() returns, so finished() is already true when the queued signal arrives.
    isDone = true;
    succeeded = false;
    gpgError = GpgOp::ErrorUnknown;
    diagnosticLog = reason;
    // The host learns of the end the same way as of any other: from the event loop.
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT updated(); }, Qt::QueuedConnection);
}

void MyMessageContext::declinePrompt(bool passphrase)
{
    // setError() comes first to stop gpg and mark the end; the flag and text then say which prompt
    // was refused.
    setError();
    passphraseDeclined = passphrase;
    // The abandoned run's own text is not collected; a program still learns why it ended.
    diagnosticLog = passphrase ? QStringLiteral("the passphrase request was declined\n")
                               : QStringLiteral("the card request was declined\n");
}

void MyMessageContext::setError()
{
    // Ends the run without complete(), so nothing is collected from gpg. Setting isDone makes a
    // later complete() return at once and keeps this failure in place.
    gpg.reset();
    isDone = true;
    succeeded = false;
    gpgError = GpgOp::ErrorUnknown;
}

} // namespace gpgVESKPlugin
