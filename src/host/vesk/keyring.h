// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_KEYRING_H
#define VESK_KEYRING_H

#include "contexts.h"
#include "keymanagement.h"
#include "keys.h"
#include "provider.h"
#include "vesk_export.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

namespace VESK {

class KeyStoreListContext;

// ---- Import and export: results ----

// One key of imported data and what the import did to it.
struct VESK_EXPORT ImportedKey : KeyImportRecord
{
    // The key as the keyring holds it after the import (for a new key, what the data held); null
    // when it was not stored or could not be listed.
    PGPKey key;

    // Nothing was new: the keyring had the key as the data holds it.
    bool unchanged() const { return changes == 0 && problem == NoProblem && !secretKeyNew; }
};

// What importing key data gave. ok() says that all of the data was read and imported; the keys
// that were imported are listed either way.
struct VESK_EXPORT ImportResult
{
    // Why not all of the data was imported, in one line; empty when ok().
    QString errorText;
    // One entry per key, in the order the provider reported them.
    QList<ImportedKey> keys;
    KeyImportCounts counts;

    bool ok() const { return errorText.isEmpty(); }
};

// What exporting keys gave: all of the keys asked for, or nothing.
struct VESK_EXPORT ExportResult
{
    // Why nothing was exported, in one line; empty when ok().
    QString errorText;
    QByteArray data;
    bool passphraseDeclined = false;

    bool ok() const { return errorText.isEmpty(); }
};

// The entries a person's query names: those whose key id or fingerprint, or a subkey's id or
// fingerprint, ends with query (hex digits, "0x" and spaces allowed, at least 8 digits, letter case
// ignored), or, when there are none, those whose user ids contain query (letter case ignored).
VESK_EXPORT QList<KeyStoreEntry> matchingEntries(const QList<KeyStoreEntry> &entries, const QString &query);

// The keys a provider keeps (for the GnuPG provider: the user's keyrings), as an application uses
// them: loaded without blocking or with a bounded wait, listed, searched, and watched for changes.
// Built on the provider's "keystorelist" context. Lives in the thread that made it; its signals
// come from that thread's event loop.
class VESK_EXPORT Keyring : public QObject
{
    Q_OBJECT
public:
    // The provider must outlive the keyring. Nothing runs until start() or waitForReady().
    explicit Keyring(Provider *provider, QObject *parent = nullptr);
    ~Keyring() override;

    // The GnuPG home and the gpg program the keyring lists (empty members: the provider's defaults,
    // GNUPGHOME and "gpg" from PATH). Read when loading starts: set them before start().
    void setOptions(const ProviderOptions &options);
    ProviderOptions options() const;

    // Starts loading and returns at once; ready() follows from the event loop. Does nothing while
    // loading is under way.
    void start();
    // Starts loading unless it is under way or done, then waits until it ends or msecs pass
    // (msecs < 0: no limit) while this thread keeps delivering its events. True when the keys are
    // available. A wait that runs out leaves the loading going; ready() still follows.
    bool waitForReady(int msecs = 60000);
    bool isReady() const;
    bool isLoading() const;
    // Why the keys are not available, in one line: why loading failed, or that a wait ran out.
    // Empty once ready.
    QString errorText() const;
    // The same as a value: the provider offers no key store, its program could not be started at
    // all (gpg is not installed, or not where the options say), loading failed otherwise, or a wait
    // ran out. None once ready, and before loading ends.
    enum class LoadError { None = 0, NoKeyStore = 1, ProgramNotStarted = 2, Failed = 3, TimedOut = 4 };
    LoadError loadError() const;

    // What the provider's program says of itself, asked now with the keyring's options: where it
    // is, how it names itself, its version, whether it is Sequoia's gpg-sq, the home it uses.
    // Blocks until the program has answered, delivering this thread's events; needs no loading.
    // An empty program when it was not found (or the provider offers no key store).
    ProgramInfo checkProgram();

    // Every entry of every store the provider offers, in the provider's order. Empty until ready.
    QList<KeyStoreEntry> entries() const;
    // matchingEntries() of entries().
    QList<KeyStoreEntry> find(const QString &query) const;
    // The public or secret key of the single entry find() gives; a null key when it gives none or
    // more than one (or, for secretKey(), when that entry holds no secret key).
    PGPKey publicKey(const QString &query) const;
    PGPKey secretKey(const QString &query) const;
    // The provider's key store list the keyring is built on (nullptr when it offers none), for
    // what the keyring does not do itself: writing and removing entries, the store's name and id.
    // Owned by the keyring.
    KeyStoreListContext *storeList() const;

    // Key management (the types are in keymanagement.h). Each blocks until gpg is done, delivering
    // this thread's events meanwhile; passphrases are asked through the registered event handler:
    // a new one (generateKey) as Event::StylePassword, one that unlocks a key as StylePassphrase.
    // Each needs the keys loaded (isReady()). After a change, the call waits (up to 30 s) for the
    // store's notice, so that entries() shows the change when it returns; changed() is emitted too.
    KeyOperationResult generateKey(const KeyGenerationSpec &wanted);
    KeyOperationResult setOwnerTrust(const PGPKey &key, OwnerTrust trust);
    // Certifies key's user ids (all when userIds is empty) with the secret key signer; a local
    // certification is not exported with the key.
    KeyOperationResult certify(const PGPKey &key, const PGPKey &signer, const QStringList &userIds = {},
                               bool local = false);
    // The expiry (isValidExpiry) of the primary key and of every subkey.
    KeyOperationResult setExpiry(const PGPKey &key, const QString &expiry);
    // Revokes one of the user's own keys in the keyring, for good.
    KeyOperationResult revoke(const PGPKey &key, RevocationReason reason = RevocationReason::Unspecified,
                              const QString &description = QString());

    // ---- Import and export ----
    // Each blocks until the provider is done. A change to the keys shows in entries() once the
    // provider has seen it (changed()).

    // The keys in data (binary or armoured), read without touching the keyring.
    QList<PGPKey> readKeys(const QByteArray &data) const;
    // Imports every key of data, public and secret keys alike. Needs no loading first.
    ImportResult importKeys(const QByteArray &data);
    // The keys of the entries in one block of key data (ascii: armoured); with secret, their
    // secret keys, whose passphrases may be asked through the registered EventHandler.
    ExportResult exportKeys(const QList<KeyStoreEntry> &entries, bool secret = false, bool ascii = false);
    // Removes the entry's key from the keyring; with secret, its secret key too (which must be
    // asked for: without it a key with a secret key is not removed).
    bool removeKey(const KeyStoreEntry &entry, bool secret = false);

Q_SIGNALS:
    // Loading ended: ok says whether the keys are available (errorText() says why not).
    void ready(bool ok);
    // The keys changed (for example another program imported one) and entries() shows the change.
    void changed();
    // The provider's diagnostic text, for a log or a details view.
    void diagnosticText(const QString &text);

private:
    struct Private;
    std::unique_ptr<Private> const d;
};

} // namespace VESK

#endif
