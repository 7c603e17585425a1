// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mymessagecontext.h"

#include "contexthelpers.h"
#include "gpglocation.h"
#include "mykeystoreentry.h"
#include "mykeystorelist.h"
#include "mypgpkeycontext.h"

#include <vesk/properties.h>

namespace gpgVESKPlugin {

namespace {

// The store and, when the key is listed, its entry, as the host shows them in a prompt. Without a
// key store list both stay empty: the user can still answer.
void describeKey(const QString &keyId, VESK::KeyStoreInfo *info, VESK::KeyStoreEntry *entry)
{
    const CurrentKeyStoreList list;
    if (!list)
        return;
    *info = VESK::KeyStoreInfo(VESK::KeyStore::PGPKeyring, list->storeId(0), list->name(0));
    if (keyId.isEmpty())
        return;
    if (VESK::KeyStoreEntryContext *c = list->entryFromSerialized(serializedEntryString(keyId)))
        entry->change(c);
}

// A key that is not in the keyring listing: known by its id only, every other property at its
// initial value.
VESK::PGPKey keyWithIdOnly(const QString &keyId, VESK::Provider *p)
{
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
    return false;
}

VESK::SecureMessage::Type MyMessageContext::messageType() const
{
    return VESK::SecureMessage::OpenPGP;
}

void MyMessageContext::reset()
{
    writtenBytes = 0;
    succeeded = false;
    hasSigner = false;
}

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
    signMode = m;
}

void MyMessageContext::prepareVerify(const QByteArray &detachedSig)
{
    signatureData = detachedSig;
}

void MyMessageContext::start(VESK::SecureMessage::Format f, Operation op)
{
    isDone = false;
    format = f;
    operation = op;

    if (VESK::getProperty(QStringLiteral("pgp-always-trust")).toBool())
        gpg.setAlwaysTrust(true);
    gpg.setAsciiFormat(format == VESK::SecureMessage::Ascii);

    // Without a recipient gpg asks for one on the command channel, which nobody answers: the run
    // would never end.
    if ((operation == Encrypt || operation == SignAndEncrypt) && recipientKeyIds.isEmpty()) {
        failAtStart(QStringLiteral("no recipient given\n"));
        return;
    }

    switch (operation) {
    case Encrypt:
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
        // An inline or clear-text signature is checked by decrypting the message.
        if (!signatureData.isEmpty())
            gpg.doDetachedVerify(signatureData);
        else
            gpg.doDecrypt();
        break;
    case SignAndEncrypt:
        gpg.doSignEncrypt(signerKeyId, recipientKeyIds);
        break;
    default:
        break;
    }
}

void MyMessageContext::update(const QByteArray &in)
{
    gpg.write(in);
}

QByteArray MyMessageContext::read()
{
    const QByteArray a = output;
    output.clear();
    return a;
}

int MyMessageContext::written()
{
    const int n = writtenBytes;
    writtenBytes = 0;
    return n;
}

void MyMessageContext::end()
{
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
            if (!asker.accepted()) {
                setError();
                return true;
            }
            gpg.submitPassphrase(asker.password());
            break;
        case GpgOp::Event::NeedCard:
            askCard();
            tokenAsker.waitForResponse();
            if (!tokenAsker.accepted()) {
                setError();
                return true;
            }
            gpg.cardOkay();
            break;
        case GpgOp::Event::Finished:
            complete();
            return true;
        default:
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
    default:
        return VESK::SecureMessage::ErrorUnknown;
    }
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
    VESK::SecureMessageSignatureList list;
    if (succeeded && hasSigner)
        list += signerResult;
    return list;
}

QString MyMessageContext::diagnosticText() const
{
    return diagnosticLog;
}

void MyMessageContext::gpg_readyRead()
{
    Q_EMIT updated();
}

void MyMessageContext::gpg_bytesWritten(int bytes)
{
    writtenBytes += bytes;
}

void MyMessageContext::gpg_finished()
{
    complete();
    Q_EMIT updated();
}

void MyMessageContext::gpg_needPassphrase(const QString &in_keyId)
{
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
    if (!asker.accepted()) {
        setError();
        Q_EMIT updated();
        return;
    }
    gpg.submitPassphrase(asker.password());
}

void MyMessageContext::tokenAsker_responseReady()
{
    if (!tokenAsker.accepted()) {
        setError();
        Q_EMIT updated();
        return;
    }
    gpg.cardOkay();
}

void MyMessageContext::askPassphrase(const QString &keyId)
{
    // gpg may ask with a subkey id; the user knows the key by its primary id.
    const VESK::PGPKey sec = lookupSecretKey(keyId);
    const QString shownId = sec.isNull() ? keyId : sec.keyId();

    VESK::KeyStoreInfo info;
    VESK::KeyStoreEntry entry;
    describeKey(shownId, &info, &entry);
    asker.ask(VESK::Event::StylePassphrase, info, entry, nullptr);
}

void MyMessageContext::askCard()
{
    VESK::KeyStoreInfo info;
    VESK::KeyStoreEntry entry;
    describeKey(QString(), &info, &entry);
    tokenAsker.ask(info, VESK::KeyStoreEntry(), nullptr);
}

void MyMessageContext::complete()
{
    isDone = true;
    diagnosticLog = gpg.readDiagnosticText();
    succeeded = gpg.success();

    if (succeeded) {
        if (operation == Sign && signMode == VESK::SecureMessage::Detached)
            signatureData = gpg.read();
        else
            output = gpg.read();
    }

    if (succeeded && gpg.wasSigned()) {
        const QString signerId = gpg.signerId();
        VESK::SecureMessageSignature::IdentityResult ir;
        VESK::Validity v;
        switch (gpg.verifyResult()) {
        case GpgOp::VerifyGood:
            ir = VESK::SecureMessageSignature::Valid;
            v = VESK::ValidityGood;
            break;
        case GpgOp::VerifyBad:
            ir = VESK::SecureMessageSignature::InvalidSignature;
            v = VESK::ValidityGood;
            break;
        default:
            ir = VESK::SecureMessageSignature::NoKey;
            v = VESK::ErrorValidityUnknown;
            break;
        }

        VESK::PGPKey key = lookupPublicKey(signerId);
        if (key.isNull())
            key = keyWithIdOnly(signerId, provider());
        VESK::SecureMessageKey smk;
        smk.setPGPPublicKey(key);
        signerResult = VESK::SecureMessageSignature(ir, v, smk, gpg.timestamp());
        hasSigner = true;
    }

    if (!succeeded)
        gpgError = gpg.errorCode();
}

void MyMessageContext::failAtStart(const QString &reason)
{
    isDone = true;
    succeeded = false;
    gpgError = GpgOp::ErrorUnknown;
    diagnosticLog = reason;
    // The host learns of the end the same way as of any other: from the event loop.
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT updated(); }, Qt::QueuedConnection);
}

void MyMessageContext::setError()
{
    gpg.reset();
    isDone = true;
    succeeded = false;
    gpgError = GpgOp::ErrorUnknown;
}

} // namespace gpgVESKPlugin
