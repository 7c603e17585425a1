// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_KEYS_H
#define VESK_KEYS_H

#include "keymanagement.h"
#include "provider.h"
#include "vesk_export.h"

#include <QDateTime>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

namespace VESK {

class PGPKeyContext;
class KeyStoreEntryContext;

// Holds one provider context. Copies share it; change() replaces it (the handle takes ownership).
class VESK_EXPORT Algorithm
{
public:
    Algorithm();
    Algorithm(const Algorithm &from);
    virtual ~Algorithm();
    Algorithm &operator=(const Algorithm &from);

    bool isNull() const;
    QString type() const;
    Provider *provider() const;
    Provider::Context *context();
    const Provider::Context *context() const;
    void change(Provider::Context *c);

private:
    QSharedPointer<Provider::Context> m_context;
};

// A keyring's trust in a key's owner (owner trust), and its validity of a user id.
enum PGPTrust {
    PGPTrustUnknown = 0,
    PGPTrustUndefined = 1,
    PGPTrustNever = 2,
    PGPTrustMarginal = 3,
    PGPTrustFull = 4,
    PGPTrustUltimate = 5
};

// One part of a PGP key: its primary key or one of its subkeys.
struct VESK_EXPORT PGPSubkey
{
    enum Capability { CanEncrypt = 1, CanSign = 2, CanCertify = 4, CanAuth = 8 };
    // OpenPGP's public-key algorithm numbers.
    enum Algorithm { RSA = 1, ElGamal = 16, DSA = 17, ECDH = 18, ECDSA = 19, EdDSA = 22 };

    QString keyId;
    QString fingerprint;
    int algorithm = 0; // an Algorithm, or another number the key holds
    int bits = 0;
    QString curve; // an ECC key: the curve's name ("ed25519", "cv25519", "nistp256"); else empty
    QDateTime creationDate;
    QDateTime expirationDate; // null when it does not expire
    int capabilities = 0;     // Capability flags: what the part is made for, whatever its state
    bool isRevoked = false;
    bool isExpired = false;
    bool isDisabled = false;

    // "RSA", "ElGamal", "DSA", "ECDH", "ECDSA", "EdDSA"; the number for any other.
    QString algorithmName() const;
};

// One user id of a key, with the keyring's validity of it.
struct VESK_EXPORT PGPUserId
{
    QString text;
    PGPTrust validity = PGPTrustUnknown;
    bool isRevoked = false;
    bool isExpired = false;
};

// A PGP key (public or secret) held by a PGPKeyContext.
class VESK_EXPORT PGPKey : public Algorithm
{
public:
    PGPKey();
    // Defined in the library, so that its vtable lives there and not in every user.
    ~PGPKey() override;
    bool isSecret() const;
    bool inKeyring() const;
    bool isTrusted() const;
    QString keyId() const;
    QString primaryUserId() const;
    QStringList userIds() const;
    QDateTime creationDate() const;
    QDateTime expirationDate() const;
    // Upper-case hex, as gpg writes it.
    QString fingerprint() const;
    // The subkeys' ids and fingerprints (without the primary key's), in the key's order.
    QStringList subkeyIds() const;
    QStringList subkeyFingerprints() const;
    QByteArray toArray() const;
    QString toString() const;
    // Revoked by its owner, expired, or disabled in the keyring: such a key is not for use,
    // whatever isTrusted() says.
    bool isRevoked() const;
    bool isExpired() const;
    bool isDisabled() const;
    // A secret key of which a part is held on a smart card: its use asks for the card's PIN.
    bool isOnCard() const;
    // The primary key's algorithm, length, capabilities and state, then the subkeys' in the order
    // the keyring lists them.
    PGPSubkey primaryKey() const;
    QList<PGPSubkey> subkeys() const;
    // The user ids of userIds(), in the same order, each with its validity and state.
    QList<PGPUserId> userIdDetails() const;
    // The keyring owner's trust in the key's owner as a certifier (PGPTrustUnknown for a null key).
    PGPTrust ownerTrust() const;
    // What the key can be used for now (PGPSubkey::Capability flags): a capability of a part that is
    // neither revoked nor expired, of a key that is neither revoked nor expired. A disabled key
    // keeps them.
    int usableCapabilities() const;
    // The key can take an encryption to it now (not when disabled); it can make (with its secret
    // key) or stand behind a signature now.
    bool canEncrypt() const;
    bool canSign() const;

private:
    const PGPKeyContext *keyContext() const;
};

// X.509 objects are not produced by an OpenPGP provider; the host has them only as handles so that
// key store interfaces can name them. They are null unless a provider fills them.
class VESK_EXPORT Certificate : public Algorithm
{
};
class VESK_EXPORT CRL : public Algorithm
{
};
class VESK_EXPORT KeyBundle : public Algorithm
{
};

namespace KeyStore {
enum Type { System = 0, User = 1, ApplicationLocal = 2, SmartCard = 3, PGPKeyring = 4 };
}

// Describes a key store, for example in a passphrase prompt.
class VESK_EXPORT KeyStoreInfo
{
public:
    KeyStoreInfo();
    KeyStoreInfo(KeyStore::Type type, const QString &id, const QString &name);
    bool isNull() const;
    KeyStore::Type type() const;
    QString id() const;
    QString name() const;

private:
    bool m_null = true;
    KeyStore::Type m_type = KeyStore::System;
    QString m_id;
    QString m_name;
};

// One entry of a key store, held by a KeyStoreEntryContext.
class VESK_EXPORT KeyStoreEntry : public Algorithm
{
public:
    enum Type {
        TypeKeyBundle = 0,
        TypeCertificate = 1,
        TypeCRL = 2,
        TypePGPSecretKey = 3,
        TypePGPPublicKey = 4
    };

    KeyStoreEntry();
    ~KeyStoreEntry() override;
    bool isAvailable() const;
    Type entryType() const;
    QString name() const;
    QString id() const;
    QString storeName() const;
    QString storeId() const;
    QString toString() const;
    PGPKey pgpSecretKey() const;
    PGPKey pgpPublicKey() const;

private:
    const KeyStoreEntryContext *entryContext() const;
};

enum Validity {
    ValidityGood = 0,
    ErrorRejected = 1,
    ErrorUntrusted = 2,
    ErrorSignatureFailed = 3,
    ErrorInvalidCA = 4,
    ErrorInvalidPurpose = 5,
    ErrorSelfSigned = 6,
    ErrorRevoked = 7,
    ErrorPathLengthExceeded = 8,
    ErrorExpired = 9,
    ErrorExpiredCA = 10,
    ErrorValidityUnknown = 64
};

// A key for secure messaging: for OpenPGP a public key (recipient, signer) or a secret key.
class VESK_EXPORT SecureMessageKey
{
public:
    enum Type { None = 0, PGP = 1, X509 = 2 };
    SecureMessageKey();
    bool isNull() const;
    Type type() const;
    PGPKey pgpPublicKey() const;
    PGPKey pgpSecretKey() const;
    void setPGPPublicKey(const PGPKey &pub);
    void setPGPSecretKey(const PGPKey &sec);

private:
    PGPKey m_public;
    PGPKey m_secret;
};
typedef QList<SecureMessageKey> SecureMessageKeyList;

// The verdict on one signature of a message.
class VESK_EXPORT SecureMessageSignature
{
public:
    enum IdentityResult { Valid = 0, InvalidSignature = 1, InvalidKey = 2, NoKey = 3 };
    SecureMessageSignature();
    SecureMessageSignature(IdentityResult r, Validity v, const SecureMessageKey &key, const QDateTime &ts);
    bool isNull() const;
    IdentityResult identityResult() const;
    Validity keyValidity() const;
    SecureMessageKey key() const;
    QDateTime timestamp() const;

private:
    bool m_null = true;
    IdentityResult m_result = NoKey;
    Validity m_validity = ErrorValidityUnknown;
    SecureMessageKey m_key;
    QDateTime m_timestamp;
};
typedef QList<SecureMessageSignature> SecureMessageSignatureList;

namespace SecureMessage {
enum Type { OpenPGP = 0, CMS = 1 };
enum Format { Binary = 0, Ascii = 1 };
enum SignMode { Message = 0, Clearsign = 1, Detached = 2 };
enum Error {
    ErrorPassphrase = 0,
    ErrorFormat = 1,
    ErrorSignerExpired = 2,
    ErrorSignerInvalid = 3,
    ErrorEncryptExpired = 4,
    ErrorEncryptUntrusted = 5,
    ErrorEncryptInvalid = 6,
    ErrorNeedCard = 7,
    ErrorCertKeyMismatch = 8,
    ErrorUnknown = 9,
    // The user (or the absence of any registered event handler) declined the passphrase request.
    ErrorPassphraseDeclined = 10,
    ErrorOutputTooLarge = 11, // the output to be held grew beyond the limit ("pgp-output-limit")
    // The message is OpenPGP but broken (packets where none may stand, one plaintext after another);
    // what gpg said of its signatures is still in signers().
    ErrorMalformed = 12
};
} // namespace SecureMessage

} // namespace VESK

#endif
