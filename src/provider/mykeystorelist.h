// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_MYKEYSTORELIST_H
#define GPGVESKPLUGIN_MYKEYSTORELIST_H

#include "gpgop.h"
#include "packedlisting.h"

#include <vesk/contexts.h>

#include <QAtomicInt>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSharedPointer>
#include <QString>

#include <atomic>

namespace gpgVESKPlugin {

class MyKeyStoreEntry;
class RingWatch;
class SafeTimer;

// The user's GnuPG keyrings as the single key store 0. start() loads both listings and learns the
// keyring paths (busyEnd() once, also on failure); afterwards a change of a keyring file, of the
// trust database, or of the names in the agent's key folder reloads the listing it concerns, and
// storeUpdated(0) follows once both listings are newer than the last change seen. The keyring paths gpg 2.1
// and later use for the home are watched from the start. Start-up runs its gpg runs side by side (both
// listings, the version check and gpg's own word on the keyring paths), as none of them needs another's
// answer; reloads later run one listing at a time. The entry and lookup calls may come from any thread; they
// read an immutable snapshot of the listings and never wait for gpg. The most recently constructed list is
// the process-wide current list (contexthelpers.h). With the host property "pgp-keystore-no-watch"
// true when start() is called, the list reads the keyrings at start-up only: nothing is watched and
// no change is followed (for a program that lists once and ends; adding and removing the directory
// watch takes milliseconds in a home whose directory has seen many of gpg's lock file names).
//
// With gpg 2.1 and later the secret listing is learnt without gpg's own secret listing, which asks the
// agent about every key in turn: the public listing with keygrips and one question to the agent for
// the keygrips it holds give the keys gpg would list as secret (those with any part the agent
// holds). Whenever that answer cannot be trusted (no gpg-connect-agent beside gpg, a restricted or
// forwarded agent, an error, an older gpg, an agent that refuses the pinentry mode gpg's options ask
// for) gpg's own secret listing is run instead, and from then on. The question starts no agent that
// gpg would not start (the user's no-autostart or agent-program): without a running agent gpg's
// secret listing answers, and the next reload asks the agent again.
class MyKeyStoreList : public VESK::KeyStoreListContext
{
    Q_OBJECT
public:
    explicit MyKeyStoreList(VESK::Provider *p);
    ~MyKeyStoreList() override;

    VESK::Provider::Context *clone() const override;
    void start() override;
    // Safe from any thread.
    LoadError loadError() const override;
    // gpg's version check with the list's options, on a GpgOp of its own; blocks until gpg is done.
    VESK::ProgramInfo checkProgram() override;
    QList<int> keyStores() override;
    VESK::KeyStore::Type type(int id) const override;
    QString storeId(int id) const override;
    QString name(int id) const override;
    QList<VESK::KeyStoreEntry::Type> entryTypes(int id) const override;
    // The GnuPG home exists and we may not write into it: gpg can then neither import nor delete,
    // nor start its agent there.
    bool isReadOnly(int id) const override;
    bool secretKeysListed(int id) const override;
    // False once the version check has named a gpg that has no command to delete keys.
    bool canRemoveEntries(int id) const override;
    QList<VESK::KeyStoreEntryContext *> entryList(int id) override;
    VESK::KeyStoreEntryContext *entry(int id, const QString &entryId) override;
    VESK::KeyStoreEntryContext *entryFromSerialized(const QString &serialized) override;
    using VESK::KeyStoreListContext::writeEntry;
    // Imports the key into the user's keyring; blocks until gpg is done. Returns its key id, or an
    // empty string on failure. The store shows the key once the keyring change has been seen.
    QString writeEntry(int id, const VESK::PGPKey &key) override;
    // Deletes the public key with this primary id, by fingerprint; blocks until gpg is done. False
    // when the key is not in the cached listing or gpg refused.
    bool removeEntry(int id, const QString &entryId) override;
    // Import and export (keytransfer.cpp). Each blocks until gpg is done; the store shows a change
    // once the keyring change has been seen.
    VESK::KeyImportProps importKeys(int id, const QByteArray &data) override;
    // Asks for passphrases through the host's password asker when gpg needs them.
    VESK::KeyExportProps exportEntries(int id, const QStringList &entryIds, bool secret, bool ascii) override;
    bool removeEntryAndSecretKey(int id, const QString &entryId) override;

    // The options of its start-up (set before start()), and whether it lists their home with their
    // program and has loaded. Safe from any thread.
    VESK::ProviderOptions optionsInUse() const;
    bool listsWith(const VESK::ProviderOptions &options) const;
    // The version check of its start-up found gpg-sq, the Sequoia Chameleon. Safe from any thread.
    bool gpgIsSequoiaChameleon() const;

    // Key management (keymanagement.cpp): each runs gpg to its end on GpgOps of its own, asking
    // passphrases through the host's askers, then reloads the listings, which announce the change.
    VESK::KeyOperationResult generateKey(const VESK::KeyGenerationSpec &wanted) override;
    VESK::KeyOperationResult setOwnerTrust(const QString &fingerprint, VESK::OwnerTrust trust) override;
    VESK::KeyOperationResult certifyKey(const QString &fingerprint, const QString &signerFingerprint,
                                        const QStringList &userIds, bool local) override;
    VESK::KeyOperationResult setKeyExpiry(const QString &fingerprint, const QString &expiry) override;
    VESK::KeyOperationResult revokeKey(const QString &fingerprint, VESK::RevocationReason reason,
                                       const QString &description) override;

    // Keys whose primary key or any subkey has this id; the first match in listing order.
    VESK::PGPKey publicKeyByAnyId(const QString &id) const;
    VESK::PGPKey secretKeyByAnyId(const QString &id) const;

    // For CurrentKeyStoreList: the destructor waits until every use has been released.
    void acquireUse();
    void releaseUse();

    // Whether the gpg keeps secret keys in its agent (2.1 and later) or in a secret keyring.
    enum class GpgGeneration { Unknown, AgentKeys, SecretKeyring };

private Q_SLOTS:
    void gpg_finished();
    void publicGpg_finished();
    void versionGpg_finished();
    void ringPathGpg_finished();
    void agentGpg_finished();
    void ring_changed(const QString &filePath);

private:
    // One listing with its id indexes (first record wins, as a scan in listing order would find).
    typedef PackedListing Listing;
    typedef QSharedPointer<const Listing> ListingPointer;

    static ListingPointer makeListing(const QList<GpgOp::KeyEntry> &keys);
    QList<VESK::PGPKey> storedKeys(const QStringList &fingerprints,
                                   const QList<GpgOp::ImportRecord> &records);
    VESK::PGPKey keyFromRecord(const GpgOp::KeyEntry &record, bool secret) const;
    VESK::PGPKey keyByPrimaryId(const Listing &listing, const QString &id, bool secret) const;
    VESK::PGPKey keyByAnyId(const ListingPointer MyKeyStoreList::*which, const QString &id,
                            bool secret) const;
    MyKeyStoreEntry *makeEntry(const VESK::PGPKey &publicKey, const VESK::PGPKey &secretKey);
    VESK::KeyStoreEntryContext *entryForPrimaryId(const QString &keyId);
    // The fingerprint of the public key with this primary id as listed; empty when there is none.
    QString fingerprintOf(const QString &primaryId) const;

    // Which listings a watched file concerns.
    enum RingBit { SecretRingBit = 1, PublicRingBit = 2 };
    // A ring's change count against the count its stored listing reflects. A listing reflects the
    // count at the moment it was started, so a change seen while it runs leaves the ring dirty.
    struct RingGeneration
    {
        quint64 changes = 0;
        quint64 listed = 0;
        quint64 running = 0;
        bool dirty() const { return listed < changes; }
    };

    // After a key management run that changed the keys: both listings again, from this list's thread.
    void reloadAfterKeyChange();
    void failStartUp(LoadError why);
    void learnSecretRingPath();
    void finishStartUpWhenDone();
    void startRestOfStartUp();
    void setRing(bool secret, const QString &reported);
    void watchRings();
    void startListing(GpgOp *op, bool secret, bool withKeygrips = false);
    bool agentKeysUsable() const;
    void startAgentKeys();
    void abandonStartUpAgentKeys(bool forGood = true);
    void deriveStartUpSecretListing();
    void finishAgentReload();
    void storeListing(GpgOp *op, bool secret);
    void returnFreedMemoryLater();
    void dropRunResults(GpgOp *op);
    bool startUpRunFailed(GpgOp *op);

    void reloadDirtyRings();
    void retryFailedReload();
    void reloadAgainOrAnnounce();
    void markPublicRingDirty();
    void markSecretRingDirty();

    std::atomic<bool> initialized{false};
    // The secret listing of start-up, then every reload, and the version check of a later start().
    GpgOp *gpg;
    // Start-up only, beside gpg: the public listing, the version check, and the keyring paths.
    GpgOp *publicGpg;
    GpgOp *versionGpg;
    GpgOp *ringPathGpg;
    // The agent's keygrips, at start-up and for every reload of the secret listing that uses them.
    GpgOp *agentGpg;
    ListingPointer publicKeys;
    ListingPointer secretKeys;
    QString publicRingPath;
    QString secretRingPath;
    RingGeneration publicRing;
    RingGeneration secretRing;
    // Reported path of every watched file, with the RingBits of the listings it concerns.
    QHash<QString, int> watchedFiles;
    // Start-up: every run has to end before the store is offered.
    bool secretListed = false;
    bool publicListed = false;
    ListingPointer startUpSecretKeys;
    ListingPointer startUpPublicKeys;
    bool ringPathsDone = false;
    bool startFailed = false;
    // Why start-up failed; the host may ask from another thread.
    std::atomic<LoadError> startError{LoadError::None};
    // A home without a keyring yet: the first gpg run makes its files, and runs side by side would
    // race to make them, so start-up goes one run after the other.
    bool startOneByOne = false;
    GpgGeneration gpgGeneration = GpgGeneration::Unknown;
    // Read by removeEntry, which the host may call from another thread.
    std::atomic<bool> gpgCannotDelete{false};
    // Learnt at start(); the host may ask from another thread.
    std::atomic<bool> homeReadOnly{false};
    // Start-up could not list the secret keys in a read-only home; until a secret listing succeeds.
    std::atomic<bool> secretKeysUnlisted{false};
    // gpg-connect-agent is beside gpg; its answer has not yet proved untrustworthy (once it has, the
    // list runs gpg's own secret listing for good).
    bool agentToolFound = false;
    bool agentKeysRefused = false;
    // Start-up is learning the secret listing from the agent: the agent's answer has come.
    bool startUpFromAgent = false;
    bool agentListed = false;
    // A reload runs the public listing with keygrips on gpg and the agent question beside it.
    bool reloadFromAgent = false;
    // The last agent question was not to start an agent (the user's options say gpg starts none, or
    // another program): its failure may only mean that none runs, so the next secret listing is
    // gpg's own and later ones ask the agent again.
    bool agentAskedWithoutStart = false;
    bool secretFromGpgOnce = false;
    // Start-up found the host property "pgp-keystore-no-watch" unset: changes are followed.
    bool watching = true;
    RingWatch *ringWatch;
    // A reload that failed (gpg busy with the keyring, a passing error) is tried again a few times,
    // each later than the one before; then only the next change starts one.
    SafeTimer *reloadRetryTimer;
    int failedReloads = 0;
    // The home and program of every run, fixed at start-up; runOptions also under ringMutex.
    QString home;
    VESK::ProviderOptions runOptions;
    mutable QMutex ringMutex;
    QAtomicInt users;
};

// The keys of the current key store list with this id on any of their parts, or a null key.
VESK::PGPKey lookupSecretKey(const QString &id);
VESK::PGPKey lookupPublicKey(const QString &id);

} // namespace gpgVESKPlugin

#endif
