// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mykeystorelist.h"

#include "agentkeylist.h"
#include "contexthelpers.h"
#include "gpglocation.h"
#include "keylookup.h"
#include "mykeystoreentry.h"
#include "mypgpkeycontext.h"
#include "ringwatch.h"

#include <safetimer.h>

#include <vesk/properties.h>

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>

namespace gpgVESKPlugin {

namespace {

// gpg 2.4 names this keyring when keyboxd serves the home's keys.
const char keyboxdRing[] = "[keyboxd]";

// The tries after a failed reload wait 250 ms, 500 ms, 1 s, 2 s and 4 s.
const int firstReloadRetryMs = 250;
const int maxReloadRetries = 5;

// Whether one of the home's option files names one of the options, alone or with an argument.
bool confNamesOption(const QString &home, const QStringList &files,
                     std::initializer_list<const char *> options)
{
    for (const QString &name : files) {
        QFile conf(home + QLatin1Char('/') + name);
        if (!conf.open(QIODevice::ReadOnly))
            continue;
        while (!conf.atEnd()) {
            const QByteArray line = conf.readLine(4096).trimmed();
            for (const char *option : options) {
                if (line == option || line.startsWith(QByteArray(option) + ' ') ||
                    line.startsWith(QByteArray(option) + '\t'))
                    return true;
            }
        }
    }
    return false;
}

bool usesKeyboxd(const QString &home)
{
    // gpg reads the option from common.conf; gpg.conf may carry it too.
    return confNamesOption(home, QStringList() << QStringLiteral("common.conf") << QStringLiteral("gpg.conf"),
                           {"use-keyboxd"});
}

// The files gpg may take its options from. gpg reads the first of gpg.conf-2.2.40, gpg.conf-2.2,
// gpg.conf-2 and gpg.conf that exists; every one of them counts here, as does common.conf, where
// gpg 2.4 reads options common to its programs.
QStringList gpgOptionFiles(const QString &home)
{
    return QStringList() << QStringLiteral("common.conf") << QStringLiteral("gpg.conf")
                         << QDir(home).entryList(QStringList(QStringLiteral("gpg.conf-*")),
                                                 QDir::Files | QDir::Hidden);
}

// Whether the agent question may start an agent: gpg starts one only when its options let it, and
// starts the program they name. gpg-connect-agent reads neither: with either option set it is told
// not to start one, and without a running agent gpg's own secret listing gives gpg's answer.
bool agentMayBeStarted(const QString &home)
{
    return !confNamesOption(home, gpgOptionFiles(home), {"no-autostart", "agent-program"});
}

// Whether the agent's keygrips are the secret keys gpg lists. An agent that refuses the pinentry
// mode gpg's options ask for makes gpg's secret listing fail, leaving out the keys with a
// passphrase, while the agent still names them all.
bool agentAnswersAsGpg(const QString &home)
{
    return !(confNamesOption(home, QStringList(QStringLiteral("gpg-agent.conf")),
                             {"no-allow-loopback-pinentry"}) &&
             confNamesOption(home, gpgOptionFiles(home), {"pinentry-mode"}));
}

// The keyring gpg 2.1 and later use in the home: the one it names in its listings, and the one it
// will create on the first import when it holds no key at all (its listing then names none).
QString homeRingPath(const QString &home)
{
    if (usesKeyboxd(home))
        return QLatin1String(keyboxdRing);
    const QString legacy = home + QLatin1String("/pubring.gpg");
    const QString keybox = home + QLatin1String("/pubring.kbx");
    // gpg keeps using a legacy keyring that exists as long as there is no keybox.
    if (QFileInfo::exists(legacy) && !QFileInfo::exists(keybox))
        return legacy;
    return keybox;
}

// The files whose change is a change of the keyring at path. keyboxd keeps the keys in an SQLite
// database in the home's public-keys.d and writes it in place (its size often stays the same; its
// modification time moves), with a rollback journal that exists only during the write. Should the
// database ever run in write-ahead mode, commits land in the -wal file first.
QStringList ringFiles(const QString &home, const QString &path)
{
    if (path != QLatin1String(keyboxdRing))
        return QStringList(path);
    const QString dir = home + QLatin1String("/public-keys.d/");
    return QStringList() << dir + QLatin1String("pubring.db") << dir + QLatin1String("pubring.db-wal");
}

// Which kind of gpg answered the version check, from the version it gave ("2.2.40"). Anything
// unexpected counts as a gpg with a secret keyring, so that its path is asked for.
MyKeyStoreList::GpgGeneration generationOf(const QString &version)
{
    const QStringList number = version.split(QLatin1Char('.'));
    bool okMajor = false, okMinor = false;
    const int major = number.value(0).toInt(&okMajor);
    const int minor = number.value(1).toInt(&okMinor);
    if (okMajor && okMinor && (major > 2 || (major == 2 && minor >= 1)))
        return MyKeyStoreList::GpgGeneration::AgentKeys;
    return MyKeyStoreList::GpgGeneration::SecretKeyring;
}

} // namespace

// Once the finished runs' objects, which the event loop deletes, are gone as well.
void MyKeyStoreList::returnFreedMemoryLater()
{
    QMetaObject::invokeMethod(
        this, [] { returnFreedMemory(); }, Qt::QueuedConnection);
}

MyKeyStoreList::MyKeyStoreList(VESK::Provider *p)
    : VESK::KeyStoreListContext(p), gpg(new GpgOp(findGpgProgram(), this)),
      publicGpg(new GpgOp(findGpgProgram(), this)), versionGpg(new GpgOp(findGpgProgram(), this)),
      ringPathGpg(new GpgOp(findGpgProgram(), this)), agentGpg(new GpgOp(findGpgProgram(), this)),
      publicKeys(makeListing(QList<GpgOp::KeyEntry>())), secretKeys(publicKeys),
      ringWatch(new RingWatch(this)), reloadRetryTimer(new SafeTimer(this)), home(defaultGnupgHome())
{
    reloadRetryTimer->setSingleShot(true);
    connect(reloadRetryTimer, &SafeTimer::timeout, this, &MyKeyStoreList::reloadDirtyRings);
    setCurrentKeyStoreList(this);
    connect(gpg, &GpgOp::finished, this, &MyKeyStoreList::gpg_finished);
    connect(publicGpg, &GpgOp::finished, this, &MyKeyStoreList::publicGpg_finished);
    connect(versionGpg, &GpgOp::finished, this, &MyKeyStoreList::versionGpg_finished);
    connect(ringPathGpg, &GpgOp::finished, this, &MyKeyStoreList::ringPathGpg_finished);
    connect(agentGpg, &GpgOp::finished, this, &MyKeyStoreList::agentGpg_finished);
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
    if (initialized.load()) {
        // On its own GpgOp: a starter drops whatever its GpgOp runs, and gpg may be reloading.
        versionGpg->doCheckVersion();
        return;
    }
    {
        QMutexLocker locker(&ringMutex);
        runOptions = options();
    }
    home = gnupgHomeFor(runOptions);
    for (GpgOp *op : {gpg, publicGpg, versionGpg, ringPathGpg, agentGpg})
        useOptions(op, runOptions);
    // Watched before the first listing starts, so that no change during start-up is missed.
    watching = !VESK::getProperty(QStringLiteral("pgp-keystore-no-watch")).toBool();
    // A home that does not exist yet is gpg's to make.
    const QFileInfo homeInfo(home);
    homeReadOnly = homeInfo.exists() && !homeInfo.isWritable();
    secretKeysUnlisted = false;
    const QString path = homeRingPath(home);
    secretRingPath = path;
    publicRingPath = path;
    watchRings();
    startFailed = false;
    startError.store(LoadError::None);
    secretListed = false;
    publicListed = false;
    ringPathsDone = false;
    gpgGeneration = GpgGeneration::Unknown;
    agentListed = false;
    agentToolFound = QFileInfo(GpgOp::agentProgram(gpgProgramFor(runOptions))).isExecutable();
    // None of these needs another's answer (the listings' arguments are the same for every gpg), so
    // start-up takes as long as the slowest: the public listing with keygrips when the agent's
    // keygrips give the secret listing, else gpg's secret listing, which waits on the agent for every
    // key. The keyring-path run (only when watching) lists the whole keyring as text.
    startOneByOne = !QFileInfo::exists(path);
    startUpFromAgent = !startOneByOne && agentToolFound && !agentKeysRefused && agentAnswersAsGpg(home);
    if (startUpFromAgent) {
        startListing(publicGpg, false, true);
        startAgentKeys();
        startRestOfStartUp();
        return;
    }
    startListing(gpg, true);
    if (startOneByOne)
        return;
    startListing(publicGpg, false);
    startRestOfStartUp();
}

void MyKeyStoreList::startRestOfStartUp()
{
    versionGpg->doCheckVersion();
    // gpg's word on the keyring paths serves the watch only: a list that does not watch keeps the
    // usual paths and spares the run, which lists the whole keyring as text beside the listings.
    if (watching)
        ringPathGpg->doPublicRingFile();
    else
        ringPathsDone = true;
}

void MyKeyStoreList::failStartUp(LoadError why)
{
    if (startFailed)
        return;
    startFailed = true;
    startError.store(why);
    ringWatch->unwatchAll();
    watchedFiles.clear();
    Q_EMIT busyEnd();
}

void MyKeyStoreList::finishStartUpWhenDone()
{
    if (initialized.load() || startFailed || !secretListed || !publicListed || !ringPathsDone)
        return;
    {
        QMutexLocker locker(&ringMutex);
        secretKeys = startUpSecretKeys;
        publicKeys = startUpPublicKeys;
    }
    startUpSecretKeys.reset();
    startUpPublicKeys.reset();
    returnFreedMemoryLater();
    initialized.store(true);
    reloadDirtyRings();
    Q_EMIT busyEnd();
}

VESK::KeyStoreListContext::LoadError MyKeyStoreList::loadError() const
{
    return startError.load();
}

VESK::ProgramInfo MyKeyStoreList::checkProgram()
{
    VESK::ProgramInfo info;
    const VESK::ProviderOptions runWith = options();
    // A bare name is looked up on PATH, as the runner does, and the program found is the one run.
    const QString program = gpgProgramFor(runWith);
    info.program = QDir::fromNativeSeparators(program).contains(QLatin1Char('/'))
                       ? QFileInfo(program).absoluteFilePath()
                       : QStandardPaths::findExecutable(program);
    if (info.program.isEmpty())
        return info;
    GpgOp op(info.program);
    op.setHomeDir(runWith.homeDir);
    op.doCheckVersion();
    waitUntilFinished(&op);
    const QString text = op.readDiagnosticText();
    if (!text.isEmpty())
        QMetaObject::invokeMethod(this, "diagnosticText", Qt::QueuedConnection, Q_ARG(QString, text));
    const GpgOp::Result r = op.lastResult();
    info.started = !r.gpgNotStarted;
    info.answered = op.success();
    if (!info.answered)
        return info;
    info.name = r.programName;
    info.version = r.version;
    info.sequoiaChameleon = r.sequoiaChameleon;
    info.home = r.homeDirectory;
    return info;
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
    return keyringStoreId();
}

QString MyKeyStoreList::name(int) const
{
    return keyringStoreName();
}

VESK::ProviderOptions MyKeyStoreList::optionsInUse() const
{
    QMutexLocker locker(&ringMutex);
    return runOptions;
}

bool MyKeyStoreList::listsWith(const VESK::ProviderOptions &o) const
{
    return initialized.load() && optionsInUse() == o;
}

bool MyKeyStoreList::gpgIsSequoiaChameleon() const
{
    // The one fact of the version check that tells gpg-sq apart.
    return gpgCannotDelete.load();
}

bool MyKeyStoreList::isReadOnly(int) const
{
    return homeReadOnly.load();
}

bool MyKeyStoreList::secretKeysListed(int) const
{
    return !secretKeysUnlisted.load();
}

bool MyKeyStoreList::canRemoveEntries(int) const
{
    return !gpgCannotDelete.load();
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
    return ListingPointer(new Listing(keys));
}

VESK::PGPKey MyKeyStoreList::keyFromRecord(const GpgOp::KeyEntry &record, bool secret) const
{
    // No lock: start-up sets runOptions before it publishes any listing (under ringMutex), and a
    // record comes only from a published listing.
    return keyOf(record, secret, runOptions, provider());
}

VESK::PGPKey MyKeyStoreList::keyByPrimaryId(const Listing &listing, const QString &id, bool secret) const
{
    const int index = listing.indexOfPrimaryId(id);
    if (index < 0)
        return VESK::PGPKey();
    return keyFromRecord(listing.at(index), secret);
}

VESK::PGPKey MyKeyStoreList::keyByAnyId(const ListingPointer MyKeyStoreList::*which, const QString &id,
                                        bool secret) const
{
    ListingPointer listing;
    {
        QMutexLocker locker(&ringMutex);
        listing = this->*which;
    }
    const int index = listing->indexOfAnyId(id);
    if (index < 0)
        return VESK::PGPKey();
    return keyFromRecord(listing->at(index), secret);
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
    out.reserve(pub->size());
    for (int n = 0; n < pub->size(); ++n) {
        const GpgOp::KeyEntry record = pub->at(n);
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

    GpgOp op(QString(), nullptr);
    useOptions(&op, optionsInUse());
    op.doImportKey(data);
    waitUntilFinished(&op);
    relayDiagnosticText(op.readDiagnosticText());
    if (!op.success())
        return QString();
    return kc->props()->keyId;
}

bool MyKeyStoreList::removeEntry(int, const QString &entryId)
{
    const QString fingerprint = fingerprintOf(entryId).toLower();
    // No such key in the store: nothing for gpg to delete.
    if (fingerprint.isEmpty())
        return false;

    GpgOp op(QString(), nullptr);
    useOptions(&op, optionsInUse());
    op.doDeleteKey(fingerprint);
    waitUntilFinished(&op);
    relayDiagnosticText(op.readDiagnosticText());
    if (!op.success() && gpgCannotDelete)
        relayDiagnosticText(QStringLiteral("this gpg cannot delete keys: gpg-sq (the Sequoia Chameleon) does "
                                           "not implement --delete-keys\n"));
    return op.success();
}

QString MyKeyStoreList::fingerprintOf(const QString &primaryId) const
{
    QMutexLocker locker(&ringMutex);
    const int index = publicKeys->indexOfPrimaryId(primaryId);
    return index < 0 ? QString() : publicKeys->primaryFingerprint(index);
}

void MyKeyStoreList::setRing(bool secret, const QString &reported)
{
    const QString path = reported.isEmpty() ? homeRingPath(home) : reported;
    QString &ringPath = secret ? secretRingPath : publicRingPath;
    if (RingWatch::reportedPath(ringPath) == RingWatch::reportedPath(path))
        return;
    ringPath = path;
    watchRings();
    // A change of that keyring before it was watched would have gone unseen.
    if (!watching)
        return;
    if (secret)
        markSecretRingDirty();
    else
        markPublicRingDirty();
}

void MyKeyStoreList::watchRings()
{
    watchedFiles.clear();
    if (!watching)
        return;
    for (const QString &file : ringFiles(home, secretRingPath))
        watchedFiles[RingWatch::reportedPath(file)] |= SecretRingBit;
    for (const QString &file : ringFiles(home, publicRingPath))
        watchedFiles[RingWatch::reportedPath(file)] |= PublicRingBit;
    // Trust comes with the public listing, and trust changes touch only the trust database.
    watchedFiles[RingWatch::reportedPath(home + QLatin1String("/trustdb.gpg"))] |= PublicRingBit;
    // RingWatch ignores a second watch of the same file, so a file that concerns both listings is
    // reported once per change; a file no longer in the map is only reported as a diagnostic.
    for (auto it = watchedFiles.constBegin(); it != watchedFiles.constEnd(); ++it)
        ringWatch->watchFile(it.key());
    // gpg 2.1 and later (keyboxd homes too) hold each secret key in a file of the agent's folder: a
    // secret key deleted, or imported for a public key already there, changes nothing else.
    const QString agentKeys = RingWatch::reportedPath(home + QLatin1String("/private-keys-v1.d"));
    watchedFiles[agentKeys] |= SecretRingBit;
    ringWatch->watchFolder(agentKeys, QStringLiteral("*.key"));
}

void MyKeyStoreList::startListing(GpgOp *op, bool secret, bool withKeygrips)
{
    RingGeneration &ring = secret ? secretRing : publicRing;
    ring.running = ring.changes;
    if (secret)
        op->doListSecretKeys();
    else if (withKeygrips)
        op->doListPublicKeysWithKeygrips();
    else
        op->doListPublicKeys();
}

// The agent's answer stands for the secret listing as of now.
void MyKeyStoreList::startAgentKeys()
{
    secretRing.running = secretRing.changes;
    agentAskedWithoutStart = !agentMayBeStarted(home);
    agentGpg->doListAgentKeys(!agentAskedWithoutStart);
}

bool MyKeyStoreList::agentKeysUsable() const
{
    return agentToolFound && !agentKeysRefused && gpgGeneration == GpgGeneration::AgentKeys &&
           agentAnswersAsGpg(home);
}

// The agent's answer cannot be used: gpg's own secret listing runs instead, now and, when forGood,
// for reloads.
void MyKeyStoreList::abandonStartUpAgentKeys(bool forGood)
{
    if (!startUpFromAgent)
        return;
    startUpFromAgent = false;
    if (forGood)
        agentKeysRefused = true;
    dropRunResults(agentGpg);
    if (!secretListed)
        startListing(gpg, true);
}

// Only once the version check has said gpg keeps its secret keys in the agent: older ones have a
// secret keyring of their own, whatever an agent beside them holds.
void MyKeyStoreList::deriveStartUpSecretListing()
{
    if (!startUpFromAgent || startFailed || secretListed || !publicListed || !agentListed ||
        gpgGeneration != GpgGeneration::AgentKeys)
        return;
    startUpSecretKeys = makeListing(
        keysHeldByAgent(startUpPublicKeys->keys(), agentGpg->agentKeygrips(), agentGpg->agentCardSerials()));
    secretRing.listed = secretRing.running;
    secretListed = true;
}

// A reload by the public listing and the agent's keygrips ends when both runs have.
void MyKeyStoreList::finishAgentReload()
{
    if (!reloadFromAgent || gpg->isActive() || agentGpg->isActive())
        return;
    reloadFromAgent = false;
    // A failed listing is a failed reload: nothing is emitted, both listings stay dirty, and the
    // reload is tried again.
    if (!gpg->success()) {
        retryFailedReload();
        return;
    }
    failedReloads = 0;
    const ListingPointer publicListing = makeListing(gpg->keys());
    // An answer that cannot be trusted leaves the secret keyring dirty: gpg's secret listing follows,
    // this once when the agent was not to be started (it may start later), else for good.
    const bool agentAnswered = agentGpg->success();
    if (!agentAnswered && agentAskedWithoutStart)
        secretFromGpgOnce = true;
    else if (!agentAnswered)
        agentKeysRefused = true;
    const ListingPointer secretListing =
        agentAnswered ? makeListing(keysHeldByAgent(gpg->keys(), agentGpg->agentKeygrips(),
                                                    agentGpg->agentCardSerials()))
                      : ListingPointer();
    {
        QMutexLocker locker(&ringMutex);
        publicKeys = publicListing;
        if (secretListing)
            secretKeys = secretListing;
    }
    dropRunResults(gpg);
    returnFreedMemoryLater();
    publicRing.listed = publicRing.running;
    if (agentAnswered)
        secretRing.listed = secretRing.running;
    reloadAgainOrAnnounce();
}

// A reset drops a run's results with its options: the runs of this list keep their home and program.
void MyKeyStoreList::dropRunResults(GpgOp *op)
{
    op->reset();
    useOptions(op, runOptions);
}

// A reload is over: the next one if a change came meanwhile, else the store is up to date.
void MyKeyStoreList::reloadAgainOrAnnounce()
{
    if (secretRing.dirty() || publicRing.dirty())
        reloadDirtyRings();
    else
        Q_EMIT storeUpdated(0);
}

void MyKeyStoreList::storeListing(GpgOp *op, bool secret)
{
    const ListingPointer listing = makeListing(op->keys());
    // The run's own copy of the listing would stay beside the snapshot until its next run.
    dropRunResults(op);
    if (!initialized.load()) {
        // Offered together once start-up is over, so that no lookup sees one listing without the other.
        (secret ? startUpSecretKeys : startUpPublicKeys) = listing;
    } else {
        {
            QMutexLocker locker(&ringMutex);
            (secret ? secretKeys : publicKeys) = listing;
        }
        returnFreedMemoryLater();
    }
    RingGeneration &ring = secret ? secretRing : publicRing;
    ring.listed = ring.running;
    if (secret)
        secretKeysUnlisted = false;
}

// A start-up run ended: whether it failed the start-up, or one before it already had.
bool MyKeyStoreList::startUpRunFailed(GpgOp *op)
{
    relayDiagnosticText(op->readDiagnosticText());
    if (initialized.load() || startFailed)
        return true;
    if (!op->success()) {
        failStartUp(op->lastResult().gpgNotStarted ? LoadError::ProgramNotStarted : LoadError::Failed);
        return true;
    }
    return false;
}

void MyKeyStoreList::gpg_finished()
{
    if (!initialized.load()) {
        // In a read-only home gpg cannot start its agent (it takes a lock file there first), and its
        // secret listing fails without a word of output, while the public keys list as ever: the
        // store offers those, and says that it does not know the secret keys.
        if (!gpg->success() && homeReadOnly.load() && !startFailed) {
            relayDiagnosticText(gpg->readDiagnosticText());
            startUpSecretKeys = makeListing(QList<GpgOp::KeyEntry>());
            secretRing.listed = secretRing.running;
            secretKeysUnlisted = true;
        } else if (startUpRunFailed(gpg)) {
            return;
        } else {
            storeListing(gpg, true);
        }
        secretListed = true;
        if (startOneByOne)
            startListing(publicGpg, false);
        finishStartUpWhenDone();
        return;
    }

    relayDiagnosticText(gpg->readDiagnosticText());
    if (reloadFromAgent) {
        finishAgentReload();
        return;
    }
    const bool listing = gpg->op() == GpgOp::ListSecretKeys || gpg->op() == GpgOp::ListPublicKeys;
    if (!gpg->success()) {
        if (listing)
            retryFailedReload();
        return;
    }
    if (listing)
        failedReloads = 0;

    if (gpg->op() == GpgOp::ListSecretKeys)
        storeListing(gpg, true);
    else if (gpg->op() == GpgOp::ListPublicKeys)
        storeListing(gpg, false);
    reloadAgainOrAnnounce();
}

void MyKeyStoreList::publicGpg_finished()
{
    if (!initialized.load() && !startFailed && publicGpg->op() == GpgOp::ListPublicKeysWithKeygrips &&
        !publicGpg->success()) {
        // A gpg older than 2.1 may not know --with-keygrip: its own two listings decide.
        relayDiagnosticText(publicGpg->readDiagnosticText());
        abandonStartUpAgentKeys();
        startListing(publicGpg, false);
        return;
    }
    if (startUpRunFailed(publicGpg))
        return;
    storeListing(publicGpg, false);
    publicListed = true;
    if (startOneByOne)
        startRestOfStartUp();
    deriveStartUpSecretListing();
    finishStartUpWhenDone();
}

void MyKeyStoreList::agentGpg_finished()
{
    relayDiagnosticText(agentGpg->readDiagnosticText());
    if (initialized.load()) {
        finishAgentReload();
        return;
    }
    if (!startUpFromAgent || startFailed)
        return;
    if (!agentGpg->success()) {
        // Asked not to start an agent, the question may only have found none running yet.
        abandonStartUpAgentKeys(!agentAskedWithoutStart);
        return;
    }
    agentListed = true;
    deriveStartUpSecretListing();
    finishStartUpWhenDone();
}

void MyKeyStoreList::versionGpg_finished()
{
    if (initialized.load()) {
        // The check of a later start(): a reload that runs announces the store when it is done.
        relayDiagnosticText(versionGpg->readDiagnosticText());
        if (versionGpg->success())
            reloadAgainOrAnnounce();
        return;
    }
    if (startUpRunFailed(versionGpg))
        return;
    gpgGeneration = generationOf(versionGpg->version());
    // gpg-sq, the Sequoia Chameleon, has no command to delete keys.
    gpgCannotDelete = versionGpg->lastResult().sequoiaChameleon;
    if (gpgGeneration != GpgGeneration::AgentKeys)
        abandonStartUpAgentKeys();
    deriveStartUpSecretListing();
    learnSecretRingPath();
    finishStartUpWhenDone();
}

// gpg's own word on the keyring paths, for homes set up differently from the usual (keyring options,
// gpg 1.4's separate secret keyring): a path that differs from the one assumed is watched from then on
// and its listing reloaded, as a change before the watch would have gone unseen.
void MyKeyStoreList::ringPathGpg_finished()
{
    if (startUpRunFailed(ringPathGpg))
        return;
    // A path that is neither absolute nor keyboxd's name is not one gpg would print: keep ours.
    QString path = ringPathGpg->keyringFile();
    const bool secret = ringPathGpg->op() == GpgOp::SecretRingFile;
    if (!(path.isEmpty() || path == QLatin1String(keyboxdRing) || QFileInfo(path).isAbsolute()))
        path = secret ? secretRingPath : publicRingPath;
    setRing(secret, path);
    if (secret) {
        ringPathsDone = true;
        finishStartUpWhenDone();
    } else {
        learnSecretRingPath();
    }
}

// gpg 2.1 and later keep secret keys in the agent and name the public keyring at the head of the
// secret listing too; only older ones have a secret keyring of their own to ask for. Such a listing
// waits on the agent for every key, which made it the largest single cost of start-up.
void MyKeyStoreList::learnSecretRingPath()
{
    if (gpgGeneration == GpgGeneration::Unknown || ringPathGpg->isActive() || ringPathsDone ||
        ringPathGpg->op() != GpgOp::PublicRingFile)
        return;
    if (gpgGeneration == GpgGeneration::AgentKeys) {
        setRing(true, publicRingPath);
        ringPathsDone = true;
        finishStartUpWhenDone();
    } else {
        ringPathGpg->doSecretRingFile();
    }
}

void MyKeyStoreList::ring_changed(const QString &filePath)
{
    QMetaObject::invokeMethod(this, "diagnosticText", Qt::QueuedConnection,
                              Q_ARG(QString, QStringLiteral("ring_changed: [%1]\n").arg(filePath)));

    const int rings = watchedFiles.value(filePath);
    // With gpg 2.1 and later both keyrings are one file: a change of it concerns both listings.
    if (rings & SecretRingBit)
        ++secretRing.changes;
    if (rings & PublicRingBit)
        ++publicRing.changes;
    if (rings) {
        // A new change earns a failed reload its tries again.
        failedReloads = 0;
        reloadRetryTimer->stop();
        reloadDirtyRings();
    }
}

void MyKeyStoreList::markSecretRingDirty()
{
    ++secretRing.changes;
    reloadDirtyRings();
}

void MyKeyStoreList::markPublicRingDirty()
{
    ++publicRing.changes;
    reloadDirtyRings();
}

void MyKeyStoreList::retryFailedReload()
{
    if (failedReloads >= maxReloadRetries)
        return;
    reloadRetryTimer->start(firstReloadRetryMs << failedReloads);
    ++failedReloads;
}

void MyKeyStoreList::reloadDirtyRings()
{
    if (!initialized.load() || gpg->isActive() || reloadFromAgent)
        return;
    // The secret listing first: an entry's type comes from it. From the agent's keygrips, one
    // public listing brings both up to date.
    if (secretRing.dirty() && agentKeysUsable() && !secretFromGpgOnce) {
        reloadFromAgent = true;
        startListing(gpg, false, true);
        startAgentKeys();
    } else if (secretRing.dirty()) {
        secretFromGpgOnce = false;
        startListing(gpg, true);
    } else if (publicRing.dirty())
        startListing(gpg, false);
}

// The host answers these with nothing when a list has no override: each one is ours.
template <typename Signature>
using OwnListMember = Overrides<MyKeyStoreList, VESK::KeyStoreListContext, Signature>;
static_assert(OwnListMember<void()>::in(&MyKeyStoreList::start), "start");
static_assert(OwnListMember<VESK::KeyStoreListContext::LoadError() const>::in(&MyKeyStoreList::loadError),
              "loadError");
static_assert(OwnListMember<VESK::ProgramInfo()>::in(&MyKeyStoreList::checkProgram), "checkProgram");
static_assert(OwnListMember<VESK::KeyStoreEntryContext *(int, const QString &)>::in(&MyKeyStoreList::entry),
              "entry");
static_assert(
    OwnListMember<VESK::KeyStoreEntryContext *(const QString &)>::in(&MyKeyStoreList::entryFromSerialized),
    "entryFromSerialized");
static_assert(OwnListMember<QString(int, const VESK::PGPKey &)>::in(&MyKeyStoreList::writeEntry),
              "writeEntry of a PGP key");
static_assert(OwnListMember<bool(int, const QString &)>::in(&MyKeyStoreList::removeEntry), "removeEntry");
static_assert(OwnListMember<VESK::KeyImportProps(int, const QByteArray &)>::in(&MyKeyStoreList::importKeys),
              "importKeys");
static_assert(OwnListMember<VESK::KeyExportProps(int, const QStringList &, bool, bool)>::in(
                  &MyKeyStoreList::exportEntries),
              "exportEntries");
static_assert(OwnListMember<bool(int, const QString &)>::in(&MyKeyStoreList::removeEntryAndSecretKey),
              "removeEntryAndSecretKey");
static_assert(OwnListMember<bool(int) const>::in(&MyKeyStoreList::isReadOnly), "isReadOnly");
static_assert(OwnListMember<bool(int) const>::in(&MyKeyStoreList::secretKeysListed), "secretKeysListed");
static_assert(OwnListMember<bool(int) const>::in(&MyKeyStoreList::canRemoveEntries), "canRemoveEntries");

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
