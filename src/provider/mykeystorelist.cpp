// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mykeystorelist.h"

#include "contexthelpers.h"
#include "gpglocation.h"
#include "mykeystoreentry.h"
#include "mypgpkeycontext.h"
#include "ringwatch.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>

namespace gpgVESKPlugin {

namespace {

// gpg names no keyring while it holds no key at all (its listing is then empty, header included).
// The keyring it will create on the first import is the one to watch, or the first key would never
// show up.
QString fallbackRingPath()
{
    const QString home = defaultGnupgHome();
    const QString legacy = home + QLatin1String("/pubring.gpg");
    const QString keybox = home + QLatin1String("/pubring.kbx");
    // gpg keeps using a legacy keyring that exists as long as there is no keybox.
    if (QFileInfo::exists(legacy) && !QFileInfo::exists(keybox))
        return legacy;
    return keybox;
}

bool sameRing(const QString &ringPath, const QString &reportedPath)
{
    return !ringPath.isEmpty() && RingWatch::reportedPath(ringPath) == reportedPath;
}

} // namespace

MyKeyStoreList::MyKeyStoreList(VESK::Provider *p)
    : VESK::KeyStoreListContext(p), gpg(new GpgOp(findGpgProgram(), this)),
      publicKeys(makeListing(QList<GpgOp::KeyEntry>())), secretKeys(publicKeys),
      ringWatch(new RingWatch(this))
{
    setCurrentKeyStoreList(this);
    connect(gpg, &GpgOp::finished, this, &MyKeyStoreList::gpg_finished);
    connect(ringWatch, &RingWatch::changed, this, &MyKeyStoreList::ring_changed);
}

MyKeyStoreList::~MyKeyStoreList()
{
    clearCurrentKeyStoreList();
    // A lookup from another thread that got hold of this list before it was unregistered.
    while (users.loadAcquire() > 0)
        QThread::yieldCurrentThread();
}

void MyKeyStoreList::acquireUse()
{
    users.ref();
}

void MyKeyStoreList::releaseUse()
{
    users.deref();
}

VESK::Provider::Context *MyKeyStoreList::clone() const
{
    return nullptr;
}

void MyKeyStoreList::start()
{
    initStep = 0;
    gpg->doCheckVersion();
}

QList<int> MyKeyStoreList::keyStores()
{
    QList<int> list;
    if (initialized.load())
        list.append(0);
    return list;
}

VESK::KeyStore::Type MyKeyStoreList::type(int) const
{
    return VESK::KeyStore::PGPKeyring;
}

QString MyKeyStoreList::storeId(int) const
{
    return QStringLiteral("vesk-gnupg");
}

QString MyKeyStoreList::name(int) const
{
    return QStringLiteral("GnuPG Keyring");
}

QList<VESK::KeyStoreEntry::Type> MyKeyStoreList::entryTypes(int) const
{
    QList<VESK::KeyStoreEntry::Type> list;
    list.append(VESK::KeyStoreEntry::TypePGPSecretKey);
    list.append(VESK::KeyStoreEntry::TypePGPPublicKey);
    return list;
}

MyKeyStoreList::ListingPointer MyKeyStoreList::makeListing(const QList<GpgOp::KeyEntry> &keys)
{
    QSharedPointer<Listing> listing(new Listing);
    listing->keys = keys;
    listing->byPrimaryId.reserve(keys.size());
    listing->byAnyId.reserve(keys.size() * 2);
    for (int n = 0; n < keys.size(); ++n) {
        const QList<GpgOp::KeyPart> &parts = keys.at(n).parts;
        if (parts.isEmpty())
            continue;
        if (!listing->byPrimaryId.contains(parts.first().id))
            listing->byPrimaryId.insert(parts.first().id, n);
        for (const GpgOp::KeyPart &part : parts) {
            if (!listing->byAnyId.contains(part.id))
                listing->byAnyId.insert(part.id, n);
        }
    }
    return listing;
}

VESK::PGPKey MyKeyStoreList::keyFromRecord(const GpgOp::KeyEntry &record, bool secret) const
{
    MyPGPKeyContext *kc = new MyPGPKeyContext(provider());
    kc->setFromKeyEntry(record, secret, true, secret ? true : record.isTrusted);
    VESK::PGPKey key;
    key.change(kc);
    return key;
}

VESK::PGPKey MyKeyStoreList::keyByPrimaryId(const Listing &listing, const QString &id, bool secret) const
{
    const auto it = listing.byPrimaryId.constFind(id);
    if (it == listing.byPrimaryId.constEnd())
        return VESK::PGPKey();
    return keyFromRecord(listing.keys.at(it.value()), secret);
}

VESK::PGPKey MyKeyStoreList::keyByAnyId(const ListingPointer MyKeyStoreList::*which, const QString &id,
                                        bool secret) const
{
    ListingPointer listing;
    {
        QMutexLocker locker(&ringMutex);
        listing = this->*which;
    }
    const auto it = listing->byAnyId.constFind(id);
    if (it == listing->byAnyId.constEnd())
        return VESK::PGPKey();
    return keyFromRecord(listing->keys.at(it.value()), secret);
}

VESK::PGPKey MyKeyStoreList::publicKeyByAnyId(const QString &id) const
{
    return keyByAnyId(&MyKeyStoreList::publicKeys, id, false);
}

VESK::PGPKey MyKeyStoreList::secretKeyByAnyId(const QString &id) const
{
    return keyByAnyId(&MyKeyStoreList::secretKeys, id, true);
}

MyKeyStoreEntry *MyKeyStoreList::makeEntry(const VESK::PGPKey &publicKey, const VESK::PGPKey &secretKey)
{
    MyKeyStoreEntry *e = new MyKeyStoreEntry(publicKey, secretKey, provider());
    e->storeIdString = storeId(0);
    e->storeNameString = name(0);
    return e;
}

QList<VESK::KeyStoreEntryContext *> MyKeyStoreList::entryList(int)
{
    ListingPointer pub;
    ListingPointer sec;
    {
        QMutexLocker locker(&ringMutex);
        pub = publicKeys;
        sec = secretKeys;
    }

    QList<VESK::KeyStoreEntryContext *> out;
    out.reserve(pub->keys.size());
    for (const GpgOp::KeyEntry &record : pub->keys) {
        if (record.parts.isEmpty())
            continue;
        const VESK::PGPKey publicKey = keyFromRecord(record, false);
        const VESK::PGPKey secretKey = keyByPrimaryId(*sec, record.parts.first().id, true);
        out.append(makeEntry(publicKey, secretKey));
    }
    return out;
}

VESK::KeyStoreEntryContext *MyKeyStoreList::entryForPrimaryId(const QString &keyId)
{
    ListingPointer pub;
    ListingPointer sec;
    {
        QMutexLocker locker(&ringMutex);
        pub = publicKeys;
        sec = secretKeys;
    }
    const VESK::PGPKey publicKey = keyByPrimaryId(*pub, keyId, false);
    if (publicKey.isNull())
        return nullptr;
    return makeEntry(publicKey, keyByPrimaryId(*sec, keyId, true));
}

VESK::KeyStoreEntryContext *MyKeyStoreList::entry(int, const QString &entryId)
{
    return entryForPrimaryId(entryId);
}

VESK::KeyStoreEntryContext *MyKeyStoreList::entryFromSerialized(const QString &serialized)
{
    const QStringList parts = serialized.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() < 2)
        return nullptr;
    if (unescapeEntryString(parts.at(0)) != QLatin1String(entryFormatTag))
        return nullptr;
    const QString keyId = unescapeEntryString(parts.at(1));
    if (keyId.isEmpty())
        return nullptr;
    return entryForPrimaryId(keyId);
}

QString MyKeyStoreList::writeEntry(int, const VESK::PGPKey &key)
{
    const MyPGPKeyContext *kc = qobject_cast<const MyPGPKeyContext *>(key.context());
    if (!kc)
        return QString();
    const QByteArray data = kc->toBinary();

    GpgOp op(findGpgProgram());
    op.doImportKey(data);
    waitUntilFinished(&op);
    relayDiagnosticText(op.readDiagnosticText());
    if (!op.success())
        return QString();
    return kc->props()->keyId;
}

bool MyKeyStoreList::removeEntry(int, const QString &entryId)
{
    QString fingerprint;
    {
        QMutexLocker locker(&ringMutex);
        const auto it = publicKeys->byPrimaryId.constFind(entryId);
        if (it != publicKeys->byPrimaryId.constEnd())
            fingerprint = publicKeys->keys.at(it.value()).parts.first().fingerprint.toLower();
    }
    // No such key in the store: nothing for gpg to delete.
    if (fingerprint.isEmpty())
        return false;

    GpgOp op(findGpgProgram());
    op.doDeleteKey(fingerprint);
    waitUntilFinished(&op);
    relayDiagnosticText(op.readDiagnosticText());
    return op.success();
}

void MyKeyStoreList::setRing(bool secret, const QString &reported)
{
    const QString path = reported.isEmpty() ? fallbackRingPath() : reported;
    (secret ? secretRingPath : publicRingPath) = path;
    // RingWatch ignores a second watch of the same file, so a file that is both keyrings is
    // reported once per change.
    ringWatch->watchFile(path);
}

void MyKeyStoreList::gpg_finished()
{
    relayDiagnosticText(gpg->readDiagnosticText());

    if (!initialized.load()) {
        if (!gpg->success()) {
            ringWatch->unwatchAll();
            Q_EMIT busyEnd();
            return;
        }
        switch (initStep) {
        case 0:
            initStep = 1;
            gpg->doSecretRingFile();
            break;
        case 1:
            setRing(true, gpg->keyringFile());
            initStep = 2;
            gpg->doPublicRingFile();
            break;
        case 2:
            setRing(false, gpg->keyringFile());
            initStep = 3;
            gpg->doListSecretKeys();
            break;
        case 3: {
            const ListingPointer listing = makeListing(gpg->keys());
            QMutexLocker locker(&ringMutex);
            secretKeys = listing;
            locker.unlock();
            initStep = 4;
            gpg->doListPublicKeys();
            break;
        }
        case 4: {
            const ListingPointer listing = makeListing(gpg->keys());
            QMutexLocker locker(&ringMutex);
            publicKeys = listing;
            locker.unlock();
            initialized.store(true);
            reloadDirtyRings();
            Q_EMIT busyEnd();
            break;
        }
        default:
            break;
        }
        return;
    }

    if (!gpg->success())
        return;

    if (gpg->op() == GpgOp::ListSecretKeys) {
        const ListingPointer listing = makeListing(gpg->keys());
        {
            QMutexLocker locker(&ringMutex);
            secretKeys = listing;
        }
        secretRingDirty = false;
    } else if (gpg->op() == GpgOp::ListPublicKeys) {
        const ListingPointer listing = makeListing(gpg->keys());
        {
            QMutexLocker locker(&ringMutex);
            publicKeys = listing;
        }
        publicRingDirty = false;
    }

    if (secretRingDirty || publicRingDirty)
        reloadDirtyRings();
    else
        Q_EMIT storeUpdated(0);
}

void MyKeyStoreList::ring_changed(const QString &filePath)
{
    QMetaObject::invokeMethod(this, "diagnosticText", Qt::QueuedConnection,
                              Q_ARG(QString, QStringLiteral("ring_changed: [%1]\n").arg(filePath)));

    const bool secret = sameRing(secretRingPath, filePath);
    const bool pub = sameRing(publicRingPath, filePath);
    // With gpg 2.1 and later both keyrings are one file: a change of it concerns both listings.
    if (secret && pub) {
        secretRingDirty = true;
        markPublicRingDirty();
    } else if (secret) {
        markSecretRingDirty();
    } else if (pub) {
        markPublicRingDirty();
    }
}

void MyKeyStoreList::markSecretRingDirty()
{
    secretRingDirty = true;
    reloadDirtyRings();
}

void MyKeyStoreList::markPublicRingDirty()
{
    publicRingDirty = true;
    reloadDirtyRings();
}

void MyKeyStoreList::reloadDirtyRings()
{
    if (!initialized.load() || gpg->isActive())
        return;
    if (secretRingDirty)
        gpg->doListSecretKeys();
    else if (publicRingDirty)
        gpg->doListPublicKeys();
}

VESK::PGPKey lookupSecretKey(const QString &id)
{
    const CurrentKeyStoreList list;
    if (!list)
        return VESK::PGPKey();
    return list->secretKeyByAnyId(id);
}

VESK::PGPKey lookupPublicKey(const QString &id)
{
    const CurrentKeyStoreList list;
    if (!list)
        return VESK::PGPKey();
    return list->publicKeyByAnyId(id);
}

} // namespace gpgVESKPlugin
