// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_CONTEXTS_H
#define VESK_CONTEXTS_H

#include "keymanagement.h"
#include "keys.h"
#include "messagefacts.h"
#include "provider.h"
#include "vesk_export.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace VESK {

// Declares the abstract contexts a provider implements to give the host keys, key stores and
// message operations. A key store list context names its stores by integer id and hands out entry
// contexts, and an entry in turn yields PGPKey handles, whose data come from a PGPKeyContext.
// Messages take a second path: an SMSContext makes a MessageContext, which is prepared for its
// operation, started, fed with input, ended and then asked for its outcome. Pure virtual methods
// must be supplied by the provider, while the others have a base version it may keep.
enum ConvertResult { ConvertGood = 0, ErrorDecode = 1, ErrorPassphrase = 2, ErrorFile = 3 };

struct VESK_EXPORT PGPKeyContextProps
{
    QString keyId;
    QStringList userIds;
    bool isSecret = false;
    QDateTime creationDate;
    QDateTime expirationDate;
    // As gpg writes them: upper-case hex.
    QString fingerprint;
    // The subkeys' ids and fingerprints, in the key's order.
    QStringList subkeyIds;
    QStringList subkeyFingerprints;
    bool inKeyring = true;
    bool isTrusted = false;
    // The key's state as its keyring lists it. Disabling is the keyring owner's choice and does not
    // travel with exported key data; revocation does.
    bool isRevoked = false;
    bool isExpired = false;
    bool isDisabled = false;
    // A secret key of which a part is held on a smart card.
    bool isOnCard = false;
    PGPSubkey primaryKey;
    QList<PGPSubkey> subkeys;
    QList<PGPUserId> userIdDetails; // in the order of userIds
    // How far the keyring's owner relies on the key's owner to certify others.
    PGPTrust ownerTrust = PGPTrustUnknown;
    int usableCapabilities = 0; // PGPSubkey::Capability flags

    // What PGPKey::canEncrypt() and canSign() say of a key with these properties.
    bool canEncrypt() const;
    bool canSign() const;
};

// What an import did to one key of the data, as the provider reports it.
struct VESK_EXPORT KeyImportRecord
{
    // What was new to the keyring in the public key; none of them: it was there, unchanged.
    enum Change { NewKey = 1, NewUserIds = 2, NewSignatures = 4, NewSubkeys = 8 };
    // Why the key was not imported.
    enum Problem {
        NoProblem = -1,
        ProblemUnspecified = 0,
        ProblemInvalidKey = 1,
        ProblemIssuerMissing = 2,
        ProblemChainTooLong = 3,
        ProblemStoring = 4
    };

    QString fingerprint;       // hex digits; empty when the provider named no key for a problem
    int changes = 0;           // Change flags
    bool secretKey = false;    // the data held the secret key, and the keyring has it now
    bool secretKeyNew = false; // ... which it did not have before
    int problem = NoProblem;
};

// The totals of an import, keys the records do not name included (a key without a user id is
// skipped without a record of its own).
struct VESK_EXPORT KeyImportCounts
{
    int considered = 0;
    int withoutUserId = 0;
    int imported = 0;
    int unchanged = 0;
    int newUserIds = 0;
    int newSubkeys = 0;
    int newSignatures = 0;
    int newRevocations = 0;
    int secretRead = 0;
    int secretImported = 0;
    int secretUnchanged = 0;
    int notImported = 0;
};

// The outcome of importing key data into a store.
struct VESK_EXPORT KeyImportProps
{
    bool success = false;   // all of the data was read and imported
    bool noKeyData = false; // the data held nothing that could be read as keys
    QList<KeyImportRecord> keys;
    KeyImportCounts counts;
    // The keys the import stored, as the keyring holds them after it, in the order of the records;
    // a key that could not be listed is missing.
    QList<PGPKey> storedKeys;
};

// The outcome of exporting keys of a store.
struct VESK_EXPORT KeyExportProps
{
    bool success = false; // data holds every key asked for
    bool passphraseDeclined = false;
    bool passphraseWrong = false;
    QByteArray data;
    QStringList exported; // the fingerprints of the keys in data
};

// What the program a provider runs says of itself (for the GnuPG provider: gpg's version check).
struct VESK_EXPORT ProgramInfo
{
    // The program as the provider runs it: the absolute path it was found at; empty when the program
    // named by the options (or the default) was not found.
    QString program;
    bool started = false;  // the program could be started
    bool answered = false; // it ran to its end and answered the check
    // How it names itself and its version, from the first line of its answer ("gpg (GnuPG)" and
    // "2.2.40"); empty when that line is not one the provider knows.
    QString name;
    QString version;
    bool sequoiaChameleon = false; // the program is Sequoia's gpg-sq
    QString home;                  // the home it keeps its keys in, as it names it; may be empty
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
    // Every key in the data (binary or armoured), each in a new context of this provider that the
    // caller owns; empty when the data holds no key. The default gives the one key fromBinary reads.
    virtual QList<PGPKeyContext *> allFromBinary(const QByteArray &a) const;

protected:
    // Protected, so outside code copies through clone(). The base part carries over the provider
    // and type; a subclass must see to its own state.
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
    // This and the following getters are not pure because an entry holds one kind of object: an
    // OpenPGP provider can leave the X.509 ones alone.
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
    // Why the last start() ended without stores: the program could not be started at all, or it ran
    // and loading failed (the diagnostic text says why). None while loading, once it has stores, and
    // from a provider that does not tell (the default).
    enum class LoadError { None = 0, ProgramNotStarted = 1, Failed = 2 };

    explicit KeyStoreListContext(Provider *p);
    virtual void start();
    virtual LoadError loadError() const;
    // Runs the program's own check with the context's options now and waits for its answer; needs no
    // start(). The default knows of no program.
    virtual ProgramInfo checkProgram();
    virtual void setUpdatesEnabled(bool enabled);
    virtual QList<int> keyStores() = 0;
    virtual KeyStore::Type type(int id) const = 0;
    virtual QString storeId(int id) const = 0;
    virtual QString name(int id) const = 0;
    virtual bool isReadOnly(int id) const;
    // False when the store lists its public keys but could not learn which secret keys it holds
    // (the provider says why in its diagnostic text): no entry then shows a secret key, whether or
    // not there is one.
    virtual bool secretKeysListed(int id) const;
    // False when removeEntry cannot succeed for any entry, because the provider's tools lack the
    // means to remove one.
    virtual bool canRemoveEntries(int id) const;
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
    // Imports every key of the data (binary or armoured), public and secret keys alike.
    virtual KeyImportProps importKeys(int id, const QByteArray &data);
    // The keys of the entries in one block of key data (ascii: armoured). With secret, their secret
    // keys, which may ask for their passphrases through the password asker.
    virtual KeyExportProps exportEntries(int id, const QStringList &entryIds, bool secret, bool ascii);
    // Removes the entry's key and its secret key.
    virtual bool removeEntryAndSecretKey(int id, const QString &entryId);

    // Key management on the store's keys, each blocking until it is done, with passphrases asked
    // through the host's askers. A key is named by its fingerprint. After a change the store
    // announces it with storeUpdated once its entries show it. The defaults do nothing and fail.
    virtual KeyOperationResult generateKey(const KeyGenerationSpec &wanted);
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
    // These are plain values, not bit flags: Encrypt is 0 and SignAndEncrypt is 4, so compare for
    // equality and never mask.
    enum Operation { Encrypt = 0, Decrypt = 1, Sign = 2, Verify = 3, SignAndEncrypt = 4 };

    MessageContext(Provider *p, const QString &type);
    virtual bool supportsMultipleSigners() const = 0;
    virtual SecureMessage::Type messageType() const = 0;
    virtual void reset() = 0;
    // Encrypt to keys whose validity is not known to be good, for this context's runs only; a
    // context never told follows the host property "pgp-always-trust". The base ignores it.
    virtual void setAlwaysTrust(bool on);
    virtual void prepareEncrypt(const SecureMessageKeyList &keys) = 0;
    virtual void prepareSign(const SecureMessageKeyList &keys, SecureMessage::SignMode m, bool bundleSigner,
                             bool smime) = 0;
    virtual void prepareVerify(const QByteArray &detachedSig) = 0;
    // Encryption with a passphrase, asked through the host's askers as a new one: alone, or beside
    // the recipients of prepareEncrypt. False when the context cannot (the default).
    virtual bool prepareSymmetric(bool on);
    // Asks read() to hand out output as it comes instead of holding it until the end, for a host
    // that keeps it from use until success() says it may (the default holds it). Set before
    // start(); a context that cannot hand output out early ignores it.
    virtual void setStreamOutput(bool stream);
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
    // What the run learnt beyond success, error and signers (its signatures' facts in the order of
    // signers()); valid once finished(). The default knows nothing.
    virtual MessageFacts facts() const;

Q_SIGNALS:
    void updated();

protected:
    MessageContext(const MessageContext &from) = default;
};

} // namespace VESK

#endif
