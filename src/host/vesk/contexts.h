// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_CONTEXTS_H
#define VESK_CONTEXTS_H

#include "keymanagement.h"
#include "keys.h"
#include "provider.h"
#include "vesk_export.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace VESK {

enum ConvertResult { ConvertGood = 0, ErrorDecode = 1, ErrorPassphrase = 2, ErrorFile = 3 };

struct VESK_EXPORT PGPKeyContextProps
{
    QString keyId;
    QStringList userIds;
    bool isSecret = false;
    QDateTime creationDate;
    QDateTime expirationDate;
    QString fingerprint;
    bool inKeyring = true;
    bool isTrusted = false;
    // The key's state as its keyring lists it. Disabling is the keyring owner's choice and does not
    // travel with exported key data; revocation does.
    bool isRevoked = false;
    bool isExpired = false;
    bool isDisabled = false;
    // How far the keyring's owner relies on the key's owner to certify others.
    OwnerTrust ownerTrust = OwnerTrust::Undefined;
    // A secret key of which a part is held on a smart card.
    bool isOnCard = false;
};

// Context type "pgpkey".
class VESK_EXPORT PGPKeyContext : public Provider::Context
{
    Q_OBJECT
public:
    explicit PGPKeyContext(Provider *p);
    virtual const PGPKeyContextProps *props() const = 0;
    virtual QByteArray toBinary() const = 0;
    virtual QString toAscii() const = 0;
    virtual ConvertResult fromBinary(const QByteArray &a) = 0;
    virtual ConvertResult fromAscii(const QString &s) = 0;

protected:
    PGPKeyContext(const PGPKeyContext &from) = default;
};

// Context type "keystoreentry".
class VESK_EXPORT KeyStoreEntryContext : public Provider::Context
{
    Q_OBJECT
public:
    explicit KeyStoreEntryContext(Provider *p);
    virtual KeyStoreEntry::Type type() const = 0;
    virtual QString id() const = 0;
    virtual QString name() const = 0;
    virtual QString storeId() const = 0;
    virtual QString storeName() const = 0;
    virtual bool isAvailable() const;
    virtual QString serialize() const = 0;
    virtual KeyBundle keyBundle() const;
    virtual Certificate certificate() const;
    virtual CRL crl() const;
    virtual PGPKey pgpSecretKey() const;
    virtual PGPKey pgpPublicKey() const;
    virtual bool ensureAccess();

protected:
    KeyStoreEntryContext(const KeyStoreEntryContext &from) = default;
};

// Context type "keystorelist": the stores a provider offers and their entries.
class VESK_EXPORT KeyStoreListContext : public Provider::Context
{
    Q_OBJECT
public:
    explicit KeyStoreListContext(Provider *p);
    virtual void start();
    virtual void setUpdatesEnabled(bool enabled);
    virtual QList<int> keyStores() = 0;
    virtual KeyStore::Type type(int id) const = 0;
    virtual QString storeId(int id) const = 0;
    virtual QString name(int id) const = 0;
    virtual bool isReadOnly(int id) const;
    virtual QList<KeyStoreEntry::Type> entryTypes(int id) const = 0;
    // The caller owns the returned contexts.
    virtual QList<KeyStoreEntryContext *> entryList(int id) = 0;
    virtual KeyStoreEntryContext *entry(int id, const QString &entryId);
    virtual KeyStoreEntryContext *entryFromSerialized(const QString &serialized);
    virtual QString writeEntry(int id, const KeyBundle &kb);
    virtual QString writeEntry(int id, const Certificate &cert);
    virtual QString writeEntry(int id, const CRL &crl);
    virtual QString writeEntry(int id, const PGPKey &key);
    virtual bool removeEntry(int id, const QString &entryId);

    // Key management on the store's keys, each blocking until it is done, with passphrases asked
    // through the host's askers. A key is named by its fingerprint. After a change the store
    // announces it with storeUpdated once its entries show it. The defaults do nothing and fail.
    virtual KeyOperationResult generateKey(const KeyGenerationSpec &spec);
    virtual KeyOperationResult setOwnerTrust(const QString &fingerprint, OwnerTrust trust);
    // userIds empty: every user id; local: a certification that is not exported.
    virtual KeyOperationResult certifyKey(const QString &fingerprint, const QString &signerFingerprint,
                                          const QStringList &userIds, bool local);
    // The primary key's expiry and every subkey's.
    virtual KeyOperationResult setKeyExpiry(const QString &fingerprint, const QString &expiry);
    virtual KeyOperationResult revokeKey(const QString &fingerprint, RevocationReason reason,
                                         const QString &description);

Q_SIGNALS:
    void busyStart();
    void busyEnd();
    void updated();
    // Invocable by name from any thread with a queued connection.
    void diagnosticText(const QString &str);
    void storeUpdated(int id);
};

class MessageContext;

// Secure messaging system context; "openpgp" for OpenPGP.
class VESK_EXPORT SMSContext : public Provider::Context
{
    Q_OBJECT
public:
    SMSContext(Provider *p, const QString &type);
    virtual void setTrustedCertificates(const QList<Certificate> &trusted);
    virtual void setUntrustedCertificates(const QList<Certificate> &untrusted);
    virtual void setPrivateKeys(const SecureMessageKeyList &keys);
    // The caller owns the returned context.
    virtual MessageContext *createMessage() = 0;

protected:
    SMSContext(const SMSContext &from) = default;
};

// One message operation from set-up to result.
class VESK_EXPORT MessageContext : public Provider::Context
{
    Q_OBJECT
public:
    enum Operation { Encrypt = 0, Decrypt = 1, Sign = 2, Verify = 3, SignAndEncrypt = 4 };

    MessageContext(Provider *p, const QString &type);
    virtual bool supportsMultipleSigners() const = 0;
    virtual SecureMessage::Type messageType() const = 0;
    virtual void reset() = 0;
    virtual void prepareEncrypt(const SecureMessageKeyList &keys) = 0;
    virtual void prepareSign(const SecureMessageKeyList &keys, SecureMessage::SignMode m, bool bundleSigner,
                             bool smime) = 0;
    virtual void prepareVerify(const QByteArray &detachedSig) = 0;
    // Encryption with a passphrase, asked through the host's askers as a new one: alone, or beside
    // the recipients of prepareEncrypt. False when the context cannot (the default).
    virtual bool prepareSymmetric(bool on);
    virtual void start(SecureMessage::Format f, Operation op) = 0;
    virtual void update(const QByteArray &in) = 0;
    virtual QByteArray read() = 0;
    virtual int written() = 0;
    virtual void end() = 0;
    virtual bool finished() const = 0;
    virtual bool waitForFinished(int msecs) = 0;
    virtual bool success() const = 0;
    virtual SecureMessage::Error errorCode() const = 0;
    virtual QByteArray signature() const = 0;
    virtual QString hashName() const = 0;
    virtual SecureMessageSignatureList signers() const = 0;
    virtual QString diagnosticText() const = 0;

Q_SIGNALS:
    void updated();

protected:
    MessageContext(const MessageContext &from) = default;
};

} // namespace VESK

#endif
