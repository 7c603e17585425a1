// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vesk/message.h"

#include "diagnostics_p.h"
#include "messagestream_p.h"
#include "vesk/contexts.h"

#include <QEventLoop>
#include <QIODevice>
#include <QMetaObject>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <utility>

namespace VESK {

// ---------------------------------------------------------------------------------------------
// MessageSigner, MessageResult

bool MessageSigner::isGood() const
{
    // Both halves must hold: a mathematically valid signature by an expired or revoked key is not
    // good.
    return identityResult == SecureMessageSignature::Valid && keyValidity == ValidityGood;
}

QString MessageSigner::verdictText() const
{
    switch (identityResult) {
    case SecureMessageSignature::Valid:
        switch (keyValidity) {
        case ValidityGood:
            return QStringLiteral("good signature");
        case ErrorRevoked:
            return QStringLiteral("valid signature, but the key is revoked");
        case ErrorExpired:
            return QStringLiteral("valid signature, but the key has expired");
        case ErrorRejected:
        case ErrorUntrusted:
        case ErrorSignatureFailed:
        case ErrorInvalidCA:
        case ErrorInvalidPurpose:
        case ErrorSelfSigned:
        case ErrorPathLengthExceeded:
        case ErrorExpiredCA:
        case ErrorValidityUnknown:
            break;
        }
        return QStringLiteral("valid signature, but the key is not valid");
    case SecureMessageSignature::InvalidSignature:
        return QStringLiteral("bad signature");
    case SecureMessageSignature::InvalidKey:
        if (keyValidity == ErrorExpired)
            return QStringLiteral("good signature by an expired key; its validity is unknown");
        return QStringLiteral("signature by a key that is not valid");
    case SecureMessageSignature::NoKey:
        return QStringLiteral("signature by a key that is not in the keyring");
    }
    return QStringLiteral("signature not verified");
}

// Without signers the loop would find nothing to object to, so an unsigned message is ruled out
// first. One good signer beside one whose key is missing gives false.
bool MessageResult::verified() const
{
    if (!ok() || signers.isEmpty())
        return false;
    for (const MessageSigner &s : signers) {
        if (!s.isGood())
            return false;
    }
    return true;
}

// A result without an error compares unequal here, so success gives false.
bool MessageResult::passphraseDeclined() const
{
    return error == SecureMessage::ErrorPassphraseDeclined;
}

namespace {

QString errorTextFor(SecureMessage::Error error, const QString &diagnostics)
{
    switch (error) {
    case SecureMessage::ErrorPassphrase:
        return QStringLiteral("wrong passphrase");
    case SecureMessage::ErrorPassphraseDeclined:
        return eventHandlerRegistered()
                   ? QStringLiteral("the passphrase request was declined")
                   : QStringLiteral("the passphrase request was declined: no event handler is registered");
    case SecureMessage::ErrorFormat:
        return QStringLiteral("the input is not a valid OpenPGP message");
    case SecureMessage::ErrorSignerExpired:
        return QStringLiteral("the signing key has expired");
    case SecureMessage::ErrorSignerInvalid:
        return QStringLiteral("the signing key cannot be used");
    case SecureMessage::ErrorEncryptExpired:
        return QStringLiteral("a recipient's key has expired");
    case SecureMessage::ErrorEncryptUntrusted:
        return QStringLiteral("a recipient's key is not trusted");
    case SecureMessage::ErrorEncryptInvalid:
        return QStringLiteral("a recipient's key cannot be used for encryption");
    case SecureMessage::ErrorNeedCard:
        return QStringLiteral("card not present or PIN refused");
    case SecureMessage::ErrorCertKeyMismatch:
        return QStringLiteral("the certificate does not match the key");
    case SecureMessage::ErrorOutputTooLarge:
        return QStringLiteral("the output is larger than the limit set for held output");
    case SecureMessage::ErrorMalformed:
        return QStringLiteral("the message is malformed");
    case SecureMessage::ErrorUnknown:
        break;
    }
    return Diagnostics::summary(diagnostics, QStringLiteral("the operation failed"));
}

// The result carries no output and no signers, only the error and its text.
MessageResult failure(SecureMessage::Error error, const QString &text)
{
    MessageResult r;
    r.error = error;
    r.errorText = text;
    return r;
}

// Whether the output of an operation that ended with r may reach the program: one rule for the
// output handed back in the result and the output written to a device.
// A message whose signature does not match was changed: none of it reaches the program. Any other
// verdict (a signer whose key we lack, an expired key) leaves the content readable; the verdict
// says what it is worth.
bool releasesOutput(MessageContext::Operation op, const MessageResult &r)
{
    Q_UNUSED(op);
    if (!r.ok())
        return false;
    // A signature past its own expiry (gpg's EXPSIG) is an invalid signature too, marked expired:
    // its data was not changed.
    for (const MessageSigner &s : r.signers)
        if (s.identityResult == SecureMessageSignature::InvalidSignature && s.keyValidity != ErrorExpired)
            return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Message

struct Message::Private
{
    // q is the emitter of finished() and the receiver for connections and queued calls, so Qt
    // drops those when the Message dies.
    explicit Private(Message *q) : q(q) {}

    // Starts one operation; false while another runs. detached is the signature of a detached
    // verification, null for every other operation.
    // streamed, when given, takes the input's place and is owned from here on.
    bool begin(MessageContext::Operation op, const QByteArray &input,
               SecureMessage::SignMode mode = SecureMessage::Message, const QByteArray *detached = nullptr,
               MessageStream *streamed = nullptr);
    bool beginStream(MessageContext::Operation op, QIODevice *in, QIODevice *out,
                     SecureMessage::SignMode mode = SecureMessage::Message,
                     const QByteArray *detached = nullptr);
    void pumpStream();
    void finishStream(MessageResult *r);
    void failStream(const QString &text);
    MessageResult streamFailure(const QString &text) const;
    void queueProgress();
    // The blocking form of any start...(): waits for the operation that call began.
    MessageResult runBlocking(bool begun);
    void context_updated();
    void finishLater(MessageResult r);
    void abandon(MessageResult r);
    void dropContext();

    Message *const q;
    Provider *provider = nullptr;
    std::unique_ptr<SMSContext> sms;
    // The context of the running operation, or of the last one until the next begins.
    std::unique_ptr<MessageContext> context;
    SecureMessage::Format format = SecureMessage::Binary;
    SecureMessageKeyList recipients;
    SecureMessageKeyList signers;
    bool symmetric = false;
    int timeLimit = -1;
    qint64 heldOutputLimit = 0;
    ProviderOptions options;
    std::optional<bool> alwaysTrust;
    bool running = false;
    MessageContext::Operation operation = MessageContext::Encrypt;
    // The devices and spool of a streamed operation; null for one on byte arrays.
    std::unique_ptr<MessageStream> stream;
    bool progressQueued = false;
    // Inside the context's own signal or a step of the stream, where neither may be deleted: a
    // program's slot that a device calls may cancel the run there.
    int busy = 0;
    // A stream given up while busy, kept until the next operation begins.
    std::unique_ptr<MessageStream> retired;
    // Counts operations, so that the end of one that was abandoned cannot be taken for the end of
    // the one after it.
    quint64 generation = 0;
    MessageResult result;
};

bool Message::Private::begin(MessageContext::Operation op, const QByteArray &input,
                             SecureMessage::SignMode mode, const QByteArray *detached,
                             MessageStream *streamed)
{
    std::unique_ptr<MessageStream> taken(streamed);
    if (running)
        return false;
    running = true;
    ++generation;
    dropContext();
    retired.reset();
    operation = op;
    stream = std::move(taken);

    const bool encrypts = op == MessageContext::Encrypt || op == MessageContext::SignAndEncrypt;
    const bool signs = op == MessageContext::Sign || op == MessageContext::SignAndEncrypt;
    MessageResult refused;
    // An empty detached signature would have the message itself verified as a signed one.
    if (detached && detached->isEmpty())
        refused = failure(SecureMessage::ErrorFormat, QStringLiteral("the detached signature is empty"));
    else if (encrypts && recipients.isEmpty() && !(symmetric && op == MessageContext::Encrypt))
        refused = failure(SecureMessage::ErrorEncryptInvalid, QStringLiteral("no recipient was given"));
    else if (symmetric && op == MessageContext::SignAndEncrypt)
        refused = failure(SecureMessage::ErrorUnknown,
                          QStringLiteral("a symmetric encryption cannot be signed in the same run"));
    else if (signs && signers.isEmpty())
        refused = failure(SecureMessage::ErrorSignerInvalid, QStringLiteral("no signing key was given"));
    // A verification may be asked for its verdict alone: its content is then dropped, not kept aside.
    else if (stream && !stream->hasOutputDevice() && !detached && op != MessageContext::Verify &&
             !(op == MessageContext::Sign && mode == SecureMessage::Detached))
        refused = failure(SecureMessage::ErrorUnknown, QStringLiteral("no output device was given"));
    else if (!sms && provider)
        sms.reset(qobject_cast<SMSContext *>(provider->createContext(QStringLiteral("openpgp"))));
    if (!refused.error && sms)
        context.reset(sms->createMessage());
    if (!refused.error && !context)
        refused =
            failure(SecureMessage::ErrorUnknown, QStringLiteral("the provider offers no OpenPGP messages"));
    if (refused.error) {
        finishLater(refused);
        return true;
    }

    context->setOptions(options);
    if (alwaysTrust)
        context->setAlwaysTrust(*alwaysTrust);
    connect(context.get(), &MessageContext::updated, q, [this] { context_updated(); });
    switch (op) {
    case MessageContext::Encrypt:
        context->prepareEncrypt(recipients);
        if (!context->prepareSymmetric(symmetric)) {
            dropContext();
            finishLater(failure(SecureMessage::ErrorUnknown,
                                QStringLiteral("the provider offers no symmetric encryption")));
            return true;
        }
        break;
    case MessageContext::Sign:
        context->prepareSign(signers, mode, false, false);
        break;
    case MessageContext::SignAndEncrypt:
        context->prepareEncrypt(recipients);
        context->prepareSign(signers, SecureMessage::Message, false, false);
        break;
    case MessageContext::Verify:
        context->prepareVerify(detached ? *detached : QByteArray());
        break;
    case MessageContext::Decrypt:
        break;
    }
    // Armour is a choice about what is produced. Reading runs hand the bytes over unchanged: with
    // Ascii the provider turns the input's LF into CR LF, which reaches the text of a clear-signed
    // message.
    const bool produces = op != MessageContext::Decrypt && op != MessageContext::Verify;
    if (stream)
        context->setStreamOutput(true);
    context->start(produces ? format : SecureMessage::Binary, op);
    if (stream) {
        pumpStream();
        return true;
    }
    context->update(input);
    context->end();
    return true;
}

void Message::Private::context_updated()
{
    if (!running || !context)
        return;
    ++busy;
    const auto left = qScopeGuard([this] { --busy; });
    // updated() also tells of output on its way, and of input taken; only a stream wants those.
    if (!context->finished()) {
        if (stream)
            pumpStream();
        return;
    }
    MessageResult r;
    r.diagnosticText = context->diagnosticText();
    const MessageFacts facts = context->facts();
    if (context->success()) {
        if (!stream)
            r.output = context->read();
        r.signature = context->signature();
    } else {
        r.error = context->errorCode();
        r.errorText = facts.report.gpgNotStarted && r.error == SecureMessage::ErrorUnknown
                          ? QStringLiteral("gpg could not be run (is it installed?)")
                          : errorTextFor(*r.error, r.diagnosticText);
    }
    const SecureMessageSignatureList sigs = context->signers();
    for (const SecureMessageSignature &s : sigs) {
        MessageSigner signer;
        signer.identityResult = s.identityResult();
        signer.keyValidity = s.keyValidity();
        signer.key = s.key().pgpPublicKey();
        signer.keyId = signer.key.keyId();
        signer.time = s.timestamp();
        const int n = int(r.signers.size());
        if (n < facts.signatures.size()) {
            const MessageSignatureFacts &f = facts.signatures.at(n);
            signer.userId =
                f.userId.isEmpty() && !signer.key.isNull() ? signer.key.primaryUserId() : f.userId;
            signer.fingerprint = f.fingerprint;
            signer.primaryFingerprint = f.primaryFingerprint;
            signer.expires = f.expires;
            signer.publicKeyAlgorithm = f.publicKeyAlgorithm;
            signer.hashAlgorithm = f.hashAlgorithm;
            signer.signatureClass = f.signatureClass;
            signer.notations = f.notations;
            signer.policyUrl = f.policyUrl;
        }
        r.signers += signer;
    }
    r.encrypted = facts.encrypted;
    r.recipients = facts.recipients;
    r.decryptionKeyFingerprint = facts.decryptionKeyFingerprint;
    r.decryptionPrimaryFingerprint = facts.decryptionPrimaryFingerprint;
    r.plaintext = facts.plaintext;
    r.cipherAlgorithm = facts.cipherAlgorithm;
    r.mdcMethod = facts.mdcMethod;
    r.aeadAlgorithm = facts.aeadAlgorithm;
    r.invalidKeys = facts.invalidKeys;
    r.createdSignatures = facts.createdSignatures;
    r.report = facts.report;
    const quint64 now = generation;
    if (stream)
        finishStream(&r);
    else if (!releasesOutput(operation, r))
        r.output.clear();
    if (now != generation)
        return; // cancelled from a slot the output device called
    QObject::disconnect(context.get(), nullptr, q, nullptr);
    // We are inside the context's own signal: finished() goes out from the event loop, so that a
    // slot may start the next operation (which replaces this context).
    finishLater(std::move(r));
}

void Message::Private::finishLater(MessageResult r)
{
    const quint64 ending = generation;
    QMetaObject::invokeMethod(
        q,
        [this, ending, r = std::move(r)]() mutable {
            if (!running || ending != generation)
                return; // abandoned meanwhile; that end was reported then
            result = std::move(r);
            if (stream) {
                const std::unique_ptr<MessageStream> s = std::move(stream);
                Q_EMIT q->progress(s->bytesIn(), s->bytesOut(), s->total());
                if (!running || ending != generation)
                    return; // cancelled from the progress slot
            }
            running = false;
            Q_EMIT q->finished();
        },
        Qt::QueuedConnection);
}

void Message::Private::abandon(MessageResult r)
{
    ++generation;
    dropContext(); // stops gpg now
    // Anything kept aside goes unseen.
    if (busy > 0 && stream) {
        stream->stop();
        retired = std::move(stream);
        QMetaObject::invokeMethod(
            q,
            [this] {
                if (busy == 0)
                    retired.reset();
            },
            Qt::QueuedConnection);
    } else {
        stream.reset();
    }
    result = std::move(r);
    running = false;
}

void Message::Private::dropContext()
{
    if (!context)
        return;
    QObject::disconnect(context.get(), nullptr, q, nullptr);
    // Safe to delete here: its signals reach us only through finishLater(), so none of its code is
    // on the stack when a program starts the next operation. A streamed run also works inside its
    // signals, and a failing device or a program's slot may end it there.
    if (busy > 0)
        context.release()->deleteLater();
    else
        context.reset();
}

bool Message::Private::beginStream(MessageContext::Operation op, QIODevice *in, QIODevice *out,
                                   SecureMessage::SignMode mode, const QByteArray *detached)
{
    if (running)
        return false;
    // Decrypt and verify make output that must not be used before it has been judged.
    const bool spools = op == MessageContext::Decrypt || op == MessageContext::Verify;
    auto *s = new MessageStream(in, out, spools, heldOutputLimit);
    if (in && in->isSequential()) {
        QObject::connect(in, &QIODevice::readyRead, s->receiver(), [this] { pumpStream(); });
        QObject::connect(in, &QIODevice::readChannelFinished, s->receiver(), [this] {
            if (stream)
                stream->inputChannelFinished();
            pumpStream();
        });
    }
    return begin(op, QByteArray(), mode, detached, s);
}

void Message::Private::pumpStream()
{
    if (!running || !stream || !context || context->finished())
        return;
    QString error;
    const quint64 now = generation;
    ++busy;
    const bool pumped = stream->pump(context.get(), &error);
    --busy;
    if (now != generation)
        return; // cancelled meanwhile
    if (!pumped)
        return failStream(error);
    queueProgress();
}

// The end of a streamed run: the last output, then the output kept aside released or dropped.
void Message::Private::finishStream(MessageResult *r)
{
    // Alive to the end of this call even when a slot the output device calls cancels the run.
    MessageStream *const s = stream.get();
    const quint64 now = generation;
    QString error;
    bool ok = s->finish(context.get(), r->ok(), &error);
    if (now != generation)
        return;
    if (ok && releasesOutput(operation, *r))
        ok = s->release(&error);
    else
        s->discard();
    if (ok || now != generation)
        return;
    MessageResult failed = streamFailure(error);
    failed.diagnosticText = r->diagnosticText;
    *r = std::move(failed);
}

MessageResult Message::Private::streamFailure(const QString &text) const
{
    if (stream->spoolOverLimit())
        return failure(SecureMessage::ErrorOutputTooLarge,
                       errorTextFor(SecureMessage::ErrorOutputTooLarge, text));
    return failure(SecureMessage::ErrorUnknown, text);
}

// A device failed while gpg runs: gpg is stopped and nothing kept aside is released.
void Message::Private::failStream(const QString &text)
{
    MessageResult r = streamFailure(text);
    r.diagnosticText = context ? context->diagnosticText() : QString();
    ++generation;
    dropContext();
    stream->discard();
    finishLater(std::move(r));
}

// Progress goes out from the event loop, at most once per turn, so that a program's slot never
// runs inside the context's signal.
void Message::Private::queueProgress()
{
    if (progressQueued)
        return;
    progressQueued = true;
    const quint64 now = generation;
    QMetaObject::invokeMethod(
        q,
        [this, now] {
            progressQueued = false;
            if (running && now == generation && stream)
                Q_EMIT q->progress(stream->bytesIn(), stream->bytesOut(), stream->total());
        },
        Qt::QueuedConnection);
}

MessageResult Message::Private::runBlocking(bool begun)
{
    if (!begun)
        return failure(SecureMessage::ErrorUnknown, QStringLiteral("another operation is running"));
    QPointer<Message> self(q);
    if (!q->waitForFinished(timeLimit)) {
        if (!self)
            return failure(SecureMessage::ErrorUnknown, QStringLiteral("the message object was destroyed"));
        abandon(failure(SecureMessage::ErrorUnknown,
                        QStringLiteral("the operation did not end within %1 ms").arg(timeLimit)));
    }
    if (!self)
        return failure(SecureMessage::ErrorUnknown, QStringLiteral("the message object was destroyed"));
    return result;
}

// The provider is kept as a plain pointer and not owned, so it must outlive the operations. With a
// null one, an operation that passes the key checks ends with ErrorUnknown.
Message::Message(Provider *provider, QObject *parent) : QObject(parent), d(std::make_unique<Private>(this))
{
    d->provider = provider;
}

// Disconnecting first keeps a context that signals while it is destroyed from calling into a
// Message already half gone.
Message::~Message()
{
    // A running gpg is stopped with its context.
    if (d->context)
        QObject::disconnect(d->context.get(), nullptr, this, nullptr);
}

// Takes effect with the next operation, as begin() passes the format on at the start.
void Message::setFormat(SecureMessage::Format format)
{
    d->format = format;
}

SecureMessage::Format Message::format() const
{
    return d->format;
}

// Replaces the earlier list. With an empty one, encryption is refused before the provider is used.
void Message::setRecipients(const QList<PGPKey> &keys)
{
    d->recipients.clear();
    for (const PGPKey &k : keys) {
        SecureMessageKey key;
        key.setPGPPublicKey(k);
        d->recipients += key;
    }
}

void Message::setSigner(const PGPKey &key)
{
    setSigners(QList<PGPKey>{key});
}

void Message::setSigners(const QList<PGPKey> &keys)
{
    d->signers.clear();
    for (const PGPKey &key : keys) {
        if (key.isNull())
            continue;
        SecureMessageKey k;
        k.setPGPSecretKey(key);
        d->signers += k;
    }
}

void Message::setSymmetric(bool on)
{
    d->symmetric = on;
}

bool Message::isSymmetric() const
{
    return d->symmetric;
}

void Message::setTimeLimit(int msecs)
{
    d->timeLimit = msecs;
}

void Message::setHeldOutputLimit(qint64 bytes)
{
    d->heldOutputLimit = bytes;
}

void Message::setOptions(const ProviderOptions &options)
{
    d->options = options;
}

ProviderOptions Message::options() const
{
    return d->options;
}

void Message::setAlwaysTrust(bool on)
{
    d->alwaysTrust = on;
}

MessageResult Message::encrypt(const QByteArray &plain)
{
    return d->runBlocking(startEncrypt(plain));
}

MessageResult Message::decrypt(const QByteArray &message)
{
    return d->runBlocking(startDecrypt(message));
}

MessageResult Message::sign(const QByteArray &data, SecureMessage::SignMode mode)
{
    return d->runBlocking(startSign(data, mode));
}

MessageResult Message::signAndEncrypt(const QByteArray &plain)
{
    return d->runBlocking(startSignAndEncrypt(plain));
}

MessageResult Message::verify(const QByteArray &signedMessage)
{
    return d->runBlocking(startVerify(signedMessage));
}

MessageResult Message::verifyDetached(const QByteArray &data, const QByteArray &signature)
{
    return d->runBlocking(startVerifyDetached(data, signature));
}

bool Message::startEncrypt(const QByteArray &plain)
{
    return d->begin(MessageContext::Encrypt, plain);
}

bool Message::startDecrypt(const QByteArray &message)
{
    return d->begin(MessageContext::Decrypt, message);
}

bool Message::startSign(const QByteArray &data, SecureMessage::SignMode mode)
{
    return d->begin(MessageContext::Sign, data, mode);
}

bool Message::startSignAndEncrypt(const QByteArray &plain)
{
    return d->begin(MessageContext::SignAndEncrypt, plain);
}

bool Message::startVerify(const QByteArray &signedMessage)
{
    return d->begin(MessageContext::Verify, signedMessage);
}

bool Message::startVerifyDetached(const QByteArray &data, const QByteArray &signature)
{
    return d->begin(MessageContext::Verify, data, SecureMessage::Message, &signature);
}

MessageResult Message::encrypt(QIODevice *in, QIODevice *out)
{
    return d->runBlocking(startEncrypt(in, out));
}

MessageResult Message::decrypt(QIODevice *in, QIODevice *out)
{
    return d->runBlocking(startDecrypt(in, out));
}

MessageResult Message::sign(QIODevice *in, QIODevice *out, SecureMessage::SignMode mode)
{
    return d->runBlocking(startSign(in, out, mode));
}

MessageResult Message::signAndEncrypt(QIODevice *in, QIODevice *out)
{
    return d->runBlocking(startSignAndEncrypt(in, out));
}

MessageResult Message::verify(QIODevice *in, QIODevice *out)
{
    return d->runBlocking(startVerify(in, out));
}

MessageResult Message::verifyDetached(QIODevice *data, const QByteArray &signature)
{
    return d->runBlocking(startVerifyDetached(data, signature));
}

bool Message::startEncrypt(QIODevice *in, QIODevice *out)
{
    return d->beginStream(MessageContext::Encrypt, in, out);
}

bool Message::startDecrypt(QIODevice *in, QIODevice *out)
{
    return d->beginStream(MessageContext::Decrypt, in, out);
}

bool Message::startSign(QIODevice *in, QIODevice *out, SecureMessage::SignMode mode)
{
    return d->beginStream(MessageContext::Sign, in, out, mode);
}

bool Message::startSignAndEncrypt(QIODevice *in, QIODevice *out)
{
    return d->beginStream(MessageContext::SignAndEncrypt, in, out);
}

bool Message::startVerify(QIODevice *in, QIODevice *out)
{
    return d->beginStream(MessageContext::Verify, in, out);
}

bool Message::startVerifyDetached(QIODevice *data, const QByteArray &signature)
{
    return d->beginStream(MessageContext::Verify, data, nullptr, SecureMessage::Message, &signature);
}

bool Message::writeInput(const QByteArray &data)
{
    return d->running && d->stream && d->context && d->stream->push(d->context.get(), data);
}

bool Message::closeInput()
{
    return d->running && d->stream && d->context && d->stream->close(d->context.get());
}

bool Message::isRunning() const
{
    return d->running;
}

// True at once when idle. A timeout returns false and leaves the operation running; it is
// runBlocking() that abandons it. A negative msecs waits without a limit.
bool Message::waitForFinished(int msecs)
{
    if (!d->running)
        return true;
    QEventLoop loop;
    QPointer<Message> self(this);
    connect(this, &Message::finished, &loop, &QEventLoop::quit);
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    QTimer timer;
    if (msecs >= 0) {
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(msecs);
    }
    // The normal end is always queued, so finished() cannot have slipped by before the loop
    // starts.
    loop.exec();
    // self comes first because d no longer exists once the Message is destroyed.
    return self && !d->running;
}

// Emits finished() before returning, unlike a normal end, so connected slots run inside this call.
// A blocking call waiting further up the stack then returns the cancelled result.
void Message::cancel()
{
    if (!d->running)
        return;
    d->abandon(failure(SecureMessage::ErrorUnknown, QStringLiteral("the operation was cancelled")));
    Q_EMIT finished();
}

// Refers to stored data that the next end overwrites; copy it to keep it longer.
const MessageResult &Message::result() const
{
    return d->result;
}

// Moves the result out, which spares copying a large output, and leaves an empty one for result().
MessageResult Message::takeResult()
{
    return std::exchange(d->result, MessageResult());
}

} // namespace VESK
