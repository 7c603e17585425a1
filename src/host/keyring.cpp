// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vesk/keyring.h"

#include "diagnostics_p.h"
#include "vesk/contexts.h"

#include <QEventLoop>
#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>
#include <functional>

#include <algorithm>

namespace VESK {

// Loads a provider's key listing through one list context and answers queries, imports, exports
// and key edits with it. start() sets loading, and the context's busyEnd, handled in a later turn
// of the event loop, settles ready, error and loadError before ready() is emitted; waitForReady()
// wraps this in a nested event loop. entries() and the lookups built on it make their value
// objects afresh from the context on each call. Edits go through manage(), which needs a finished
// load and waits for storeUpdated. Without a list context, start() reports failure and the lookups
// come back empty.
struct Keyring::Private
{
    // Not owned. readKeys() still makes contexts from it long after construction, so it has to
    // outlive those calls.
    Provider *provider = nullptr;
    // Runs one key management call and waits for the store's notice of its change.
    KeyOperationResult manage(const std::function<KeyOperationResult(KeyStoreListContext *)> &call);

    // Set in the constructor and never replaced; null when there is no provider or its context is
    // not a KeyStoreListContext.
    std::unique_ptr<KeyStoreListContext> list;
    // Kept here as well as in the list, because readKeys() gives them to a context of its own.
    ProviderOptions options;
    // True from start() until the queued end of the load. A timeout in waitForReady() leaves it
    // set, as the load goes on.
    bool loading = false;
    bool ready = false;
    QString error;
    LoadError loadError = LoadError::None;
    // What the provider said since loading began: the reason when loading fails.
    QString startText;
};

Keyring::Keyring(Provider *provider, QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    d->provider = provider;
    if (provider)
        d->list.reset(
            qobject_cast<KeyStoreListContext *>(provider->createContext(QStringLiteral("keystorelist"))));
    if (!d->list) {
        // This text stays for good: without a list start() returns before clearing it, and
        // importKeys() and exportKeys() hand it out as their reason.
        d->error = QStringLiteral("the provider offers no key store");
        d->loadError = LoadError::NoKeyStore;
        return;
    }
    connect(d->list.get(), &KeyStoreListContext::busyEnd, this, [this] {
        // The provider hands its diagnostic text over by queued calls that may still be on their
        // way; the reason of a failure is in them, so conclude after they have arrived.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // A busyEnd outside a load, or a second one queued for the same load, finds
                // loading already false, so ready() goes out once per load.
                if (!d->loading)
                    return;
                d->loading = false;
                // One listed store is enough for success. Whether that store holds any keys is not
                // asked, so an empty keyring can be ready.
                d->ready = !d->list->keyStores().isEmpty();
                const bool notStarted =
                    d->list->loadError() == KeyStoreListContext::LoadError::ProgramNotStarted;
                d->loadError = d->ready     ? LoadError::None
                               : notStarted ? LoadError::ProgramNotStarted
                                            : LoadError::Failed;
                d->error =
                    d->ready
                        ? QString()
                        : QStringLiteral("cannot load the keys: %1")
                              .arg(notStarted
                                       ? QStringLiteral("gpg could not be run (is it installed?)")
                                       : Diagnostics::summary(d->startText,
                                                              QStringLiteral("the provider gave no reason")));
                d->startText.clear();
                // Emitted last, when all the state is settled: a slot may read errorText() or call
                // start() again from here.
                Q_EMIT ready(d->ready);
            },
            Qt::QueuedConnection);
    });
    connect(d->list.get(), &KeyStoreListContext::storeUpdated, this, [this] {
        // Updates during a load are not passed on, since ready() will announce the whole listing.
        // manage() has its own connection and does not depend on this one.
        if (d->ready && !d->loading)
            Q_EMIT changed();
    });
    connect(d->list.get(), &KeyStoreListContext::diagnosticText, this, [this](const QString &text) {
        // Only text from the load itself may explain its failure; text from later operations is
        // forwarded but not collected.
        if (d->loading)
            d->startText += text;
        Q_EMIT diagnosticText(text);
    });
}

Keyring::~Keyring() = default;

void Keyring::setOptions(const ProviderOptions &options)
{
    d->options = options;
    if (d->list)
        d->list->setOptions(options);
}

ProviderOptions Keyring::options() const
{
    return d->options;
}

// May be called repeatedly. During a load it joins that load, after a success it reports
// ready(true) without listing again, and after a failure it tries anew.
void Keyring::start()
{
    if (!d->list) {
        // Still only from the event loop, as a caller connected to ready() expects.
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT ready(false); }, Qt::QueuedConnection);
        return;
    }
    if (d->loading)
        return;
    if (d->ready) {
        // Already loaded, and kept up to date by the provider.
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT ready(true); }, Qt::QueuedConnection);
        return;
    }
    // Set before the list starts, so that text or a busyEnd emitted inside that call already
    // counts for this load. The old reason is cleared for the same cause: nothing of a failed
    // attempt may show up in the next.
    d->loading = true;
    d->error.clear();
    d->loadError = LoadError::None;
    d->startText.clear();
    d->list->start();
}

// Blocks in a nested event loop, so the caller's other slots and timers run meanwhile. A negative
// msecs waits without limit.
bool Keyring::waitForReady(int msecs)
{
    if (!d->list)
        return false;
    if (d->ready && !d->loading)
        return true;
    QEventLoop loop;
    // A slot run by the nested loop may delete this object. After loop.exec() no member, d
    // included, may be touched before self is checked.
    QPointer<Keyring> self(this);
    connect(this, &Keyring::ready, &loop, &QEventLoop::quit);
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The end of a load is posted to the event loop, not emitted directly, so a busyEnd raised
    // inside start() still reaches the loop below.
    if (!d->loading)
        start();
    if (msecs >= 0)
        timer.start(msecs);
    loop.exec();
    if (!self)
        return false;
    // Still loading means that the timer ended the wait. The load is not stopped: when it ends
    // later it overwrites this error and emits ready() as usual.
    if (d->loading) {
        d->error = QStringLiteral("the keys were not loaded within %1 ms").arg(msecs);
        d->loadError = LoadError::TimedOut;
        return false;
    }
    return d->ready;
}

bool Keyring::isReady() const
{
    return d->ready;
}

bool Keyring::isLoading() const
{
    return d->loading;
}

QString Keyring::errorText() const
{
    return d->error;
}

Keyring::LoadError Keyring::loadError() const
{
    return d->loadError;
}

ProgramInfo Keyring::checkProgram()
{
    return d->list ? d->list->checkProgram() : ProgramInfo();
}

// Entries come store by store in the order the context gives them. ready is not checked; the
// result is whatever the context lists at this moment.
QList<KeyStoreEntry> Keyring::entries() const
{
    QList<KeyStoreEntry> out;
    if (!d->list)
        return out;
    const QList<int> stores = d->list->keyStores();
    for (int store : stores) {
        const QList<KeyStoreEntryContext *> contexts = d->list->entryList(store);
        for (KeyStoreEntryContext *c : contexts) {
            KeyStoreEntry e;
            // The entry takes the context over, and the copy in the list keeps it alive after e is
            // gone.
            e.change(c);
            out += e;
        }
    }
    return out;
}

QList<KeyStoreEntry> Keyring::find(const QString &query) const
{
    return matchingEntries(entries(), query);
}

// Only an unambiguous query gives a key. If "ann" matches two entries the result is a null key,
// just as for no match; find() tells the two cases apart.
PGPKey Keyring::publicKey(const QString &query) const
{
    const QList<KeyStoreEntry> found = find(query);
    return found.size() == 1 ? found.first().pgpPublicKey() : PGPKey();
}

// All entries count as matches, not only those with a secret key, so a second, public-only match
// also makes the query ambiguous.
PGPKey Keyring::secretKey(const QString &query) const
{
    const QList<KeyStoreEntry> found = find(query);
    return found.size() == 1 ? found.first().pgpSecretKey() : PGPKey();
}

// Accepts "never", or a number from 1 to 99999 with at most one unit letter: "90", "18m" and "2y"
// pass, while "0", "007", "100000", "1y6m" and "Never" do not.
bool isValidExpiry(const QString &expiry)
{
    static const QRegularExpression form(QStringLiteral("^(never|[1-9][0-9]{0,4}[dwmy]?)$"));
    return form.match(expiry).hasMatch();
}

KeyOperationResult
Keyring::Private::manage(const std::function<KeyOperationResult(KeyStoreListContext *)> &call)
{
    if (!list || !ready) {
        KeyOperationResult r;
        r.errorText = QStringLiteral("the keys are not loaded");
        return r;
    }
    KeyOperationResult r = call(list.get());
    // A failure that changed something (a key made without its subkey) is announced too. The
    // provider reloads its listings from the event loop after the call: the next notice is theirs.
    if (r.ok || !r.fingerprint.isEmpty()) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        // Connected after the call, so a notice emitted during it does not end the wait early. The
        // constructor's connection is older and runs first, so changed() has gone out before the
        // loop quits.
        connect(list.get(), &KeyStoreListContext::storeUpdated, &loop, &QEventLoop::quit);
        // Bounds the wait at 30 seconds if no notice comes. The result of the call is returned
        // unaltered in that case.
        timer.start(30000);
        loop.exec();
    }
    // Fills in a reason only where the context gave none. A declined passphrase is named first,
    // then a program that did not start; the diagnostic text is the last resort.
    if (!r.ok && r.errorText.isEmpty())
        r.errorText =
            r.passphraseDeclined ? QStringLiteral("the passphrase request was declined")
            : r.programNotStarted
                ? QStringLiteral("gpg could not be run (is it installed?)")
                : Diagnostics::summary(r.diagnosticText, QStringLiteral("the key operation failed"));
    return r;
}

KeyOperationResult Keyring::generateKey(const KeyGenerationSpec &wanted)
{
    // Capturing by reference is enough, because manage() makes the call before it returns and does
    // not keep it.
    return d->manage([&](KeyStoreListContext *list) { return list->generateKey(wanted); });
}

KeyOperationResult Keyring::setOwnerTrust(const PGPKey &key, OwnerTrust trust)
{
    return d->manage(
        [&](KeyStoreListContext *list) { return list->setOwnerTrust(key.fingerprint(), trust); });
}

KeyOperationResult Keyring::certify(const PGPKey &key, const PGPKey &signer, const QStringList &userIds,
                                    bool local)
{
    return d->manage([&](KeyStoreListContext *list) {
        return list->certifyKey(key.fingerprint(), signer.fingerprint(), userIds, local);
    });
}

KeyOperationResult Keyring::setExpiry(const PGPKey &key, const QString &expiry)
{
    return d->manage(
        [&](KeyStoreListContext *list) { return list->setKeyExpiry(key.fingerprint(), expiry); });
}

KeyOperationResult Keyring::revoke(const PGPKey &key, RevocationReason reason, const QString &description)
{
    return d->manage(
        [&](KeyStoreListContext *list) { return list->revokeKey(key.fingerprint(), reason, description); });
}

// Borrowed: the context belongs to this object and dies with it. Null when the provider offers no
// key store.
KeyStoreListContext *Keyring::storeList() const
{
    return d->list.get();
}

// ---- Import and export ----

QList<PGPKey> Keyring::readKeys(const QByteArray &data) const
{
    QList<PGPKey> out;
    if (!d->provider)
        return out;
    // Reading needs neither the list nor a load. made owns the context, so it is freed also when
    // the cast below fails.
    std::unique_ptr<Provider::Context> made(d->provider->createContext(QStringLiteral("pgpkey")));
    auto *reader = qobject_cast<PGPKeyContext *>(made.get());
    if (!reader)
        return out;
    reader->setOptions(d->options);
    const QList<PGPKeyContext *> read = reader->allFromBinary(data);
    for (PGPKeyContext *c : read) {
        PGPKey key;
        // Each key takes over its own context, which lets it outlive the reader deleted at the end
        // of this function.
        key.change(c);
        out += key;
    }
    return out;
}

ImportResult Keyring::importKeys(const QByteArray &data)
{
    ImportResult result;
    if (!d->list) {
        result.errorText = d->error;
        return result;
    }
    // The data goes to gpg once, into the keyring; each key is shown as the keyring holds it after.
    const KeyImportProps props = d->list->importKeys(0, data);
    // Keyed by upper-case fingerprint, so that records and stored keys meet whichever case each
    // uses.
    QHash<QString, PGPKey> stored;
    for (const PGPKey &key : props.storedKeys)
        stored.insert(key.fingerprint().toUpper(), key);
    for (const KeyImportRecord &r : props.keys) {
        ImportedKey k;
        // Assigns only the base part of k, leaving its own key member for the lookup below.
        static_cast<KeyImportRecord &>(k) = r;
        // A record without a fingerprint, or one whose key is not among the stored ones, keeps a
        // null key but still appears in the result.
        if (!r.fingerprint.isEmpty())
            k.key = stored.value(r.fingerprint.toUpper());
        result.keys += k;
    }
    result.counts = props.counts;
    // The more exact reason is tested first. Keys and counts are already filled in, so a partly
    // failed import still reports what it did.
    if (props.noKeyData)
        result.errorText = QStringLiteral("no OpenPGP key found in the data");
    else if (!props.success)
        result.errorText = QStringLiteral("not all of the data could be imported");
    return result;
}

ExportResult Keyring::exportKeys(const QList<KeyStoreEntry> &entries, bool secret, bool ascii)
{
    ExportResult result;
    if (!d->list) {
        result.errorText = d->error;
        return result;
    }
    QStringList ids;
    for (const KeyStoreEntry &e : entries)
        ids += e.id();
    const KeyExportProps props = d->list->exportEntries(0, ids, secret, ascii);
    result.passphraseDeclined = props.passphraseDeclined;
    // Data is handed over on success only; a failed export gives a reason and no partial output.
    if (props.success)
        result.data = props.data;
    else if (props.passphraseDeclined)
        result.errorText = QStringLiteral("no passphrase given");
    else if (props.passphraseWrong)
        result.errorText = QStringLiteral("bad passphrase");
    else
        result.errorText = secret ? QStringLiteral("not every secret key could be exported")
                                  : QStringLiteral("not every key could be exported");
    return result;
}

bool Keyring::removeKey(const KeyStoreEntry &entry, bool secret)
{
    if (!d->list)
        return false;
    return secret ? d->list->removeEntryAndSecretKey(0, entry.id()) : d->list->removeEntry(0, entry.id());
}

QList<KeyStoreEntry> matchingEntries(const QList<KeyStoreEntry> &all, const QString &query)
{
    const QString text = query.trimmed();
    // Brings the usual ways of writing an id to one form: " 0xDEAD BEEF " becomes "DEADBEEF",
    // whose eight digits pass the test below.
    QString hex = text;
    hex.remove(QLatin1Char(' '));
    if (hex.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        hex = hex.mid(2);
    // Fewer digits than a short key id would match too many keys by chance.
    static const QRegularExpression hexId(QStringLiteral("^[0-9A-Fa-f]{8,40}$"));
    const bool byId = hexId.match(hex).hasMatch();

    // gpg writes ids in upper case; a person may not.
    const auto endsWithHex = [&hex](const QString &id) { return id.endsWith(hex, Qt::CaseInsensitive); };
    QList<KeyStoreEntry> found;
    if (byId) {
        for (const KeyStoreEntry &e : all) {
            const PGPKey key = e.pgpPublicKey();
            const QStringList subIds = key.subkeyIds();
            const QStringList subFingerprints = key.subkeyFingerprints();
            // A subkey's id finds the entry too, as a signature or message often names the subkey
            // and not the primary key.
            if (endsWithHex(key.keyId()) || endsWithHex(key.fingerprint()) ||
                std::any_of(subIds.begin(), subIds.end(), endsWithHex) ||
                std::any_of(subFingerprints.begin(), subFingerprints.end(), endsWithHex))
                found += e;
        }
    }
    // Hex digits that match no key may still be part of a name or address, so they fall through to
    // the text search. An empty text must stop here, because every user id contains it.
    if (!found.isEmpty() || text.isEmpty())
        return found;
    for (const KeyStoreEntry &e : all) {
        const QStringList uids = e.pgpPublicKey().userIds();
        for (const QString &uid : uids) {
            if (uid.contains(text, Qt::CaseInsensitive)) {
                found += e;
                // One matching user id is enough; going on would list the entry again for each
                // further match.
                break;
            }
        }
    }
    return found;
}

} // namespace VESK
