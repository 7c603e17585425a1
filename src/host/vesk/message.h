// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_MESSAGE_H
#define VESK_MESSAGE_H

#include "keys.h"
#include "messagefacts.h"
#include "provider.h"
#include "vesk_export.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QIODevice;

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

    // The facts of the signature beyond its verdict (see MessageSignatureFacts): fingerprints as
    // the provider gave them, algorithms and class as OpenPGP numbers.
    QString userId; // the signer as the verdict named it, also when the key is not in the keyring
    QString fingerprint;
    QString primaryFingerprint;
    QDateTime expires;
    int publicKeyAlgorithm = 0;
    int hashAlgorithm = 0;
    int signatureClass = -1;
    QList<MessageNotation> notations;
    QString policyUrl;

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

    // Facts of a decryption or verification: whether the message was encrypted at all (a message
    // that was only signed decrypts too, and is then false), its recipients, the key that
    // decrypted it, its literal data and cipher.
    bool encrypted = false;
    QList<MessageRecipient> recipients;
    QString decryptionKeyFingerprint;
    QString decryptionPrimaryFingerprint;
    MessagePlaintext plaintext;
    int cipherAlgorithm = 0;
    int mdcMethod = 0;     // as gpg's DECRYPTION_INFO gives it; 0 when not known
    int aeadAlgorithm = 0; // 0 when none or not known
    // Of an encryption or signing: the keys refused (kept when it failed) and the signatures made.
    QList<MessageInvalidKey> invalidKeys;
    QList<MessageCreatedSignature> createdSignatures;
    // What the provider's run reported about its end, for a program that words a failure itself.
    MessageRunReport report;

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
    // The most output bytes the streaming decrypt and verify keep aside until the outcome is known
    // (bytes <= 0, the default: as much as the temporary folder has room for). Beyond it the
    // operation is stopped with ErrorOutputTooLarge and writes nothing.
    void setHeldOutputLimit(qint64 bytes);
    // The GnuPG home and the gpg program of the operations that start from now on (empty members:
    // the provider's defaults, GNUPGHOME and "gpg" from PATH).
    void setOptions(const ProviderOptions &options);
    ProviderOptions options() const;
    // Encrypt to recipients whose keys are not known to be valid, for this object's operations
    // only. Until it is called, the host property "pgp-always-trust" decides.
    void setAlwaysTrust(bool on);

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

    // Streaming: the input is read from in to its end (a file or buffer until atEnd(), a socket or
    // process until its read channel finishes), handed to gpg as gpg takes it, and the output goes
    // to out; result().output stays empty. Encrypt and sign write their output as gpg makes it (a
    // failed run may leave part of it in out: discard it). Decrypt and verify keep their output
    // aside in private memory, beyond a small bound in a file without a name, and write it to out
    // only once the outcome is known and allows it: a failed, cancelled or abandoned run writes
    // nothing. in null (with the start...() forms): the program pushes the input with writeInput()
    // and ends it with closeInput(). out may be null where nothing is made (a detached signature, which comes
    // in result().signature, and verifyDetached), and for verify when only the verdict is wanted (the
    // content is dropped, nothing is kept aside). The devices must be open and outlive the run.
    MessageResult encrypt(QIODevice *in, QIODevice *out);
    MessageResult decrypt(QIODevice *in, QIODevice *out);
    MessageResult sign(QIODevice *in, QIODevice *out, SecureMessage::SignMode mode = SecureMessage::Message);
    MessageResult signAndEncrypt(QIODevice *in, QIODevice *out);
    MessageResult verify(QIODevice *in, QIODevice *out);
    MessageResult verifyDetached(QIODevice *data, const QByteArray &signature);

    bool startEncrypt(QIODevice *in, QIODevice *out);
    bool startDecrypt(QIODevice *in, QIODevice *out);
    bool startSign(QIODevice *in, QIODevice *out, SecureMessage::SignMode mode = SecureMessage::Message);
    bool startSignAndEncrypt(QIODevice *in, QIODevice *out);
    bool startVerify(QIODevice *in, QIODevice *out);
    bool startVerifyDetached(QIODevice *data, const QByteArray &signature);

    // Pushed input of a streamed operation started with in null. False when no such operation runs
    // or its input was closed. Nothing bounds what is pushed ahead of gpg: pace it by progress().
    bool writeInput(const QByteArray &data);
    bool closeInput();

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
    // A streamed operation moved on: bytesIn input bytes gpg has taken, bytesOut output bytes made
    // (for decrypt and verify: kept aside until the end), totalIn the input's size when it is
    // known (a file or buffer), otherwise -1. From the event loop, the values never decrease, and
    // the last one comes just before finished() (not after cancel() or a time limit that ran out).
    void progress(qint64 bytesIn, qint64 bytesOut, qint64 totalIn);

private:
    struct Private;
    std::unique_ptr<Private> const d;
};

} // namespace VESK

#endif
