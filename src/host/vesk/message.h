// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_MESSAGE_H
#define VESK_MESSAGE_H

#include "keys.h"
#include "provider.h"
#include "vesk_export.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace VESK {

// The verdict on one signature of a message, as the provider gave it. The identity result and the
// key validity are kept as they came, values added to the host later included.
struct VESK_EXPORT MessageSigner
{
    SecureMessageSignature::IdentityResult identityResult = SecureMessageSignature::NoKey;
    Validity keyValidity = ErrorValidityUnknown;
    QString keyId;
    QDateTime time;
    // The signer's key from the keyring, or a key that carries only keyId when it is not there.
    PGPKey key;

    // Good only for a valid signature by a key of good validity; every other combination,
    // including any the host adds later, is not good.
    bool isGood() const;
    // The verdict in a few words, for example "good signature" or "bad signature".
    QString verdictText() const;
};

// What one message operation gave. ok() says only that the operation ran to its end: a message
// with a bad signature decrypts fine and is ok(); what its signatures are worth is verified() or,
// signer by signer, signers.
struct VESK_EXPORT MessageResult
{
    // Set exactly when the operation failed, so "if (result.error)" asks the right question (the
    // host's ErrorPassphrase is 0).
    std::optional<SecureMessage::Error> error;
    // Why it failed, in one line for a person; empty when ok().
    QString errorText;
    // The output (cipher text, plain text, signed message); empty for a detached signature and
    // whenever the operation failed, so that nothing of an unverified message leaks out.
    QByteArray output;
    // The detached signature made by sign(..., Detached); for verifyDetached() the one verified.
    QByteArray signature;
    // One entry per signature gpg reported (decrypt of a signed message, sign and encrypt, verify).
    QList<MessageSigner> signers;
    // The provider's full diagnostic text, for a log or a details view.
    QString diagnosticText;

    bool ok() const { return !error.has_value(); }
    // True when the operation succeeded, the message carried at least one signature and every
    // signature is good.
    bool verified() const;
    // The user (or, with no event handler registered, nobody) declined the passphrase.
    bool passphraseDeclined() const;
};

// One OpenPGP message operation at a time through a provider's "openpgp" context: encrypt, decrypt,
// sign (three modes), sign and encrypt, verify an inline or a detached signature. Each has a
// blocking form that returns the result, and a start...() form that returns at once and emits
// finished() once from the event loop, after which result() holds the outcome. Passphrases and
// smart cards are asked through the registered VESK::EventHandler (see askers.h). Lives in the
// thread that made it; the blocking forms run that thread's events while they wait.
class VESK_EXPORT Message : public QObject
{
    Q_OBJECT
public:
    // The provider must outlive the message object.
    explicit Message(Provider *provider, QObject *parent = nullptr);
    ~Message() override;

    // Binary (the default) or Ascii armour for what encrypt and sign produce. Decrypt and verify
    // read either form and pass the content through byte for byte.
    void setFormat(SecureMessage::Format format);
    SecureMessage::Format format() const;
    // The keys to encrypt to (public keys, in order) and the key to sign with (a secret key).
    void setRecipients(const QList<PGPKey> &keys);
    void setSigner(const PGPKey &key);
    // Several keys that sign, each making a signature of its own, in order; null keys are left out.
    void setSigners(const QList<PGPKey> &keys);
    // encrypt() with a passphrase, alone or beside the recipients; the passphrase is asked through
    // the registered event handler as a new one (Event::StylePassword, no key store entry). A
    // symmetric encryption cannot sign (signAndEncrypt() refuses it).
    void setSymmetric(bool on);
    bool isSymmetric() const;
    // A bound for the blocking forms (msecs < 0, the default: none). When it runs out the operation
    // is abandoned, its gpg stopped, and the result says so. Prompts count against it.
    void setTimeLimit(int msecs);

    MessageResult encrypt(const QByteArray &plain);
    MessageResult decrypt(const QByteArray &message);
    MessageResult sign(const QByteArray &data, SecureMessage::SignMode mode = SecureMessage::Message);
    MessageResult signAndEncrypt(const QByteArray &plain);
    // A signed or clear-signed message; the signed content comes back as output.
    MessageResult verify(const QByteArray &signedMessage);
    MessageResult verifyDetached(const QByteArray &data, const QByteArray &signature);

    // The same without blocking. False, and no finished(), while another operation runs.
    bool startEncrypt(const QByteArray &plain);
    bool startDecrypt(const QByteArray &message);
    bool startSign(const QByteArray &data, SecureMessage::SignMode mode = SecureMessage::Message);
    bool startSignAndEncrypt(const QByteArray &plain);
    bool startVerify(const QByteArray &signedMessage);
    bool startVerifyDetached(const QByteArray &data, const QByteArray &signature);

    bool isRunning() const;
    // Waits until the running operation ends or msecs pass (msecs < 0: no limit), delivering this
    // thread's events. True when no operation is running any more; a wait that runs out leaves the
    // operation running.
    bool waitForFinished(int msecs = -1);
    // Abandons the running operation (its gpg is stopped) and emits finished() before it returns.
    void cancel();
    // The outcome of the last operation that ended.
    const MessageResult &result() const;
    MessageResult takeResult();

Q_SIGNALS:
    // Exactly once per operation (the blocking forms included), never from within a start...()
    // call.
    void finished();

private:
    struct Private;
    std::unique_ptr<Private> const d;
};

} // namespace VESK

#endif
