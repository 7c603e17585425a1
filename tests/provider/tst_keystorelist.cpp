// SPDX-License-Identifier: LGPL-2.1-or-later
// The key store list against the real gpg in a fixture home: start-up, entries, lookups, writing and
// removing keys, keyring changes, diagnostics, and the process-wide current list.

#include "contexthelpers.h"
#include "fixturekeys.h"
#include "fixturesigners.h"
#include "mykeystoreentry.h"
#include "mykeystorelist.h"
#include "mypgpkeycontext.h"
#include "providertest.h"
#include "testsupport.h"

#include <vesk/dirwatch.h>
#include <vesk/properties.h>

#include <QtTest>

#include <QTemporaryDir>
#include <QThread>

using namespace gpgVESKPlugin;

namespace {

using ProviderTest::L;
using ProviderTest::NullProvider;
using TestSupport::NoGpgOnPath;

// Upper bound in milliseconds for a wait on gpg runs. The waits end as soon as the signal arrives,
// so the full time is spent only when a test fails.
const int startTimeout = 30000;
// Longer than a directory check (100 ms) plus a listing run.
const int quietMs = 1500;

// Also lets the diagnostic text of the last start-up run arrive: it is queued behind busyEnd().
bool startAndWait(MyKeyStoreList *list)
{
    // The spy is made before start(), so a busyEnd() sent from inside start() is recorded too.
    // wait() counts only signals that arrive after it is called and would then time out with
    // false; the count of 1 still makes the result true.
    QSignalSpy busyEnd(list, &VESK::KeyStoreListContext::busyEnd);
    list->start();
    const bool ok = busyEnd.wait(startTimeout) || busyEnd.count() == 1;
    QCoreApplication::processEvents();
    return ok;
}

// Maps entry ids to entry types, so that a comparison does not depend on the order of the listing.
// Two entries with the same id would fall together into one. The caller owns the contexts
// entryList() returns, hence the delete in the loop.
QMap<QString, int> entryTypes(MyKeyStoreList *list)
{
    QMap<QString, int> out;
    const QList<VESK::KeyStoreEntryContext *> entries = list->entryList(0);
    for (VESK::KeyStoreEntryContext *e : entries) {
        out.insert(e->id(), e->type());
        delete e;
    }
    return out;
}

// entry() hands over a new context or null; the scoped pointer frees it, so the check leaves
// nothing behind.
bool hasEntry(MyKeyStoreList *list, const QString &id)
{
    QScopedPointer<VESK::KeyStoreEntryContext> e(list->entry(0, id));
    return !e.isNull();
}

// Takes the first argument of each recorded signal, so it suits signals whose first argument is a
// text, such as diagnosticText.
QStringList texts(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.at(0).toString();
    return out;
}

} // namespace

// Runs each test against a throwaway gpg home that init() makes current before the test creates
// its list. Tests mostly change the home with gpg itself and then wait for storeUpdated(0), since
// the list follows changes through the event loop and not inside the call. Lists register
// themselves process-wide when constructed, so each test has to destroy its own before the next
// one starts; lookups() and currentList() check that no list is left.
class TestKeyStoreList : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void startUp();
    void startUpWithoutGpg();
    void secondStart();
    void entries();
    void entryFromSerialized_data();
    void entryFromSerialized();
    void exportsOfKeyringKey();
    void lookups();
    void writeEntry();
    void removeEntry();
    void externalChangeOneUpdate();
    void emptyHomeSeesFirstKey();
    void keyringPathFromGpg_data();
    void keyringPathFromGpg();
    void startUpOnlyWithoutWatch();
    void trustChangesShow();
    void keyboxdHome();
    void otherPathOnlyReported();
    void failedReloadRetried();
    void diagnosticsQueuedNeverEmpty();
    void currentList();

private:
    // Replaced for each test function and each data row, so a test may delete keys or edit options
    // without affecting the next one.
    QScopedPointer<TestSupport::TestHome> home;
    // Handed by pointer to the lists. It is a member, so it outlives the lists that the tests hold
    // as locals.
    NullProvider provider;
};

void TestKeyStoreList::init()
{
    // QtTest calls init() before every test function and row, and skips the test when a check in
    // here fails.
    home.reset(new TestSupport::TestHome);
    QVERIFY(home->isValid());
    home->setAsGnupgHome();
}

void TestKeyStoreList::cleanup()
{
    // Runs after the test function has returned, when a list held as a local is already gone, so
    // the home is not removed under a list still watching it.
    home.reset();
}

// Checks the fixed identity of the store, that nothing is offered until the listings are in, and
// that start-up is then announced by a single busyEnd() with no storeUpdated().
void TestKeyStoreList::startUp()
{
    MyKeyStoreList list(&provider);
    QSignalSpy busyEnd(&list, &VESK::KeyStoreListContext::busyEnd);
    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    QVERIFY(!list.clone());
    QCOMPARE(list.storeId(0), QStringLiteral("vesk-gnupg"));
    QCOMPARE(list.name(0), QStringLiteral("GnuPG Keyring"));
    QCOMPARE(list.type(0), VESK::KeyStore::PGPKeyring);
    QCOMPARE(list.entryTypes(0), QList<VESK::KeyStoreEntry::Type>() << VESK::KeyStoreEntry::TypePGPSecretKey
                                                                    << VESK::KeyStoreEntry::TypePGPPublicKey);

    // No event loop runs between start() and the wait further down, so the checks in between see
    // the list while its gpg runs are still outstanding.
    list.start();
    // Nothing is offered before the listings are in.
    QVERIFY(list.keyStores().isEmpty());
    QVERIFY(list.entryList(0).isEmpty());
    QVERIFY(!hasEntry(&list, L(Fixture::AliceId)));
    QVERIFY(!list.entryFromSerialized(serializedEntryString(L(Fixture::AliceId))));

    // Unlike startAndWait(), this has no fallback on the count: busyEnd() has to come from the
    // event loop, not from inside start().
    QVERIFY(busyEnd.wait(startTimeout));
    // The list has one store, and its id 0 is what the other calls pass as their first argument.
    QCOMPARE(list.keyStores(), QList<int>() << 0);
    QVERIFY(hasEntry(&list, L(Fixture::AliceId)));

    // The list's own gpg runs touch the home directory; that must not start reloads.
    QTest::qWait(quietMs);
    QCOMPARE(busyEnd.count(), 1);
    QCOMPARE(updated.count(), 0);
    // One keybox: the home's watch, and that of the agent's secret key folder.
    QCOMPARE(list.findChildren<VESK::DirWatch *>().size(), 2);
}

void TestKeyStoreList::startUpWithoutGpg()
{
    // The list and both spies are declared outside the block because they are read after gpg is
    // back on the PATH. Only construction and start-up happen without gpg.
    QScopedPointer<MyKeyStoreList> list;
    QSignalSpy *busyEnd = nullptr;
    QSignalSpy *diagnostics = nullptr;
    {
        NoGpgOnPath noGpg;
        list.reset(new MyKeyStoreList(&provider));
        busyEnd = new QSignalSpy(list.data(), &VESK::KeyStoreListContext::busyEnd);
        diagnostics = new QSignalSpy(list.data(), &VESK::KeyStoreListContext::diagnosticText);
        list->start();
        // busyEnd() must come even though gpg cannot be run, or a host waiting for the end of
        // start-up would wait forever.
        QVERIFY(busyEnd->wait(startTimeout));
    }
    // Gives a second busyEnd() and the queued diagnostic text time to arrive before they are
    // counted.
    QTest::qWait(200);
    QCOMPARE(busyEnd->count(), 1);
    // A failed start-up offers no store at all. A home without keys is different:
    // emptyHomeSeesFirstKey() expects store 0 there, with no entries.
    QVERIFY(list->keyStores().isEmpty());
    QVERIFY(list->entryList(0).isEmpty());
    QVERIFY(list->findChildren<VESK::DirWatch *>().isEmpty());
    QVERIFY(!diagnostics->isEmpty());
    for (const QString &t : texts(*diagnostics))
        QVERIFY(!t.isEmpty());
    delete busyEnd;
    delete diagnostics;
}

// A second start() on a running list works as a reload: it is reported once by storeUpdated(0),
// and busyEnd() is not sent again.
void TestKeyStoreList::secondStart()
{
    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));
    // The spies are made after the first start-up, so their counts cover the second start() alone.
    QSignalSpy busyEnd(&list, &VESK::KeyStoreListContext::busyEnd);
    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    list.start();
    QVERIFY(updated.wait(startTimeout));
    QCOMPARE(updated.at(0).at(0).toInt(), 0);
    QTest::qWait(200);
    QCOMPARE(updated.count(), 1);
    QCOMPARE(busyEnd.count(), 0);
}

void TestKeyStoreList::entries()
{
    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));

    // In these numbers 3 is a key with its secret part and 4 a public key alone, as the type
    // checks on Alice and Dave below confirm. The whole map is compared, so a missing or an
    // additional id fails just like a wrong type.
    QMap<QString, int> expected;
    expected.insert(L(Fixture::AliceId), 3);
    expected.insert(L(Fixture::BobId), 3);
    expected.insert(L(Fixture::JoergId), 3);
    expected.insert(L(Fixture::CarolId), 4);
    expected.insert(L(Fixture::DaveId), 4);
    expected.insert(L(Fixture::EveId), 4);
    expected.insert(L(Fixture::FutureId), 4);
    expected.insert(L(Fixture::GailId), 4);
    expected.insert(L(Fixture::RitaId), 4);
    expected.insert(L(Fixture::DoraId), 4);
    expected.insert(L(Fixture::LenaId), 4);
    QCOMPARE(entryTypes(&list), expected);

    QScopedPointer<VESK::KeyStoreEntryContext> alice(list.entry(0, L(Fixture::AliceId)));
    QVERIFY(alice);
    QCOMPARE(alice->type(), VESK::KeyStoreEntry::TypePGPSecretKey);
    QCOMPARE(alice->name(), L(Fixture::AliceUid));
    QCOMPARE(alice->storeId(), QStringLiteral("vesk-gnupg"));
    QCOMPARE(alice->storeName(), QStringLiteral("GnuPG Keyring"));
    // The serialized form is the tag, a colon and the primary key id. entryFromSerialized() reads
    // the same form back.
    QCOMPARE(alice->serialize(), QStringLiteral("vesk-gnupg-1:") + L(Fixture::AliceId));
    // One secret-key entry gives out both halves: the public one does not report itself as secret,
    // the other one does.
    const VESK::PGPKey pub = alice->pgpPublicKey();
    const VESK::PGPKey sec = alice->pgpSecretKey();
    QCOMPARE(pub.fingerprint(), L(Fixture::AliceFingerprint));
    QVERIFY(!pub.isSecret());
    QVERIFY(pub.inKeyring());
    QVERIFY(pub.isTrusted());
    QVERIFY(sec.isSecret());
    QVERIFY(sec.isTrusted());

    QScopedPointer<VESK::KeyStoreEntryContext> dave(list.entry(0, L(Fixture::DaveId)));
    QVERIFY(dave);
    QCOMPARE(dave->type(), VESK::KeyStoreEntry::TypePGPPublicKey);
    // An entry without a secret part answers with a null key and does not fall back to the public
    // one.
    QVERIFY(dave->pgpSecretKey().isNull());
    QVERIFY(!dave->pgpPublicKey().isTrusted());

    QScopedPointer<VESK::KeyStoreEntryContext> joerg(list.entry(0, L(Fixture::JoergId)));
    QVERIFY(joerg);
    QCOMPARE(joerg->name(), L(Fixture::JoergUid));

    // The entry id is the primary id only.
    QVERIFY(!hasEntry(&list, L(Fixture::AliceSubkeyId)));
    // An empty id must find nothing, and in the line below the lower-case spelling must not
    // either: ids are compared exactly.
    QVERIFY(!hasEntry(&list, QString()));
    QVERIFY(!hasEntry(&list, L(Fixture::AliceId).toLower()));
}

void TestKeyStoreList::entryFromSerialized_data()
{
    QTest::addColumn<QString>("serialized");
    QTest::addColumn<QString>("id"); // empty: no entry

    const QString alice = L(Fixture::AliceId);
    QTest::newRow("plain") << QStringLiteral("vesk-gnupg-1:") + alice << alice;
    // Without a colon there is no id part; with a colon and nothing after it the id is empty.
    // Neither gives an entry.
    QTest::newRow("tag only") << QStringLiteral("vesk-gnupg-1") << QString();
    QTest::newRow("empty id") << QStringLiteral("vesk-gnupg-1:") << QString();
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("no tag") << QStringLiteral(":") + alice << QString();
    // The tag is compared with its case, so a capital V is enough to turn the text down.
    QTest::newRow("tag case") << QStringLiteral("Vesk-gnupg-1:") + alice << QString();
    QTest::newRow("other version") << QStringLiteral("vesk-gnupg-2:") + alice << QString();
    // A backslash and an unknown letter after it both vanish when the parts are unescaped: the
    // text "vesk-\xgnupg-1\Q" loses "\x" and "\Q" and becomes "vesk-gnupg-1". The tag is therefore
    // compared after unescaping.
    QTest::newRow("tag with empty escapes") << QStringLiteral("vesk-\\xgnupg-1\\Q:") + alice << alice;
    QTest::newRow("id with empty escape") << QStringLiteral("vesk-gnupg-1:\\z") + alice << alice;
    // The id part is two characters long as written but empty once unescaped, so the test for an
    // empty id has to come after the unescaping.
    QTest::newRow("id escapes to nothing") << QStringLiteral("vesk-gnupg-1:\\z") << QString();
    // Parts after the second colon are ignored, and the entry is still found.
    QTest::newRow("three parts") << QStringLiteral("vesk-gnupg-1:") + alice + QStringLiteral(":junk")
                                 << alice;
    QTest::newRow("unknown id") << QStringLiteral("vesk-gnupg-1:0000000000000000") << QString();
    // Entries go by primary id here as well. Only lookupPublicKey() and lookupSecretKey() accept a
    // subkey id.
    QTest::newRow("subkey id") << QStringLiteral("vesk-gnupg-1:") + L(Fixture::AliceSubkeyId) << QString();
    QTest::newRow("lower-case id") << QStringLiteral("vesk-gnupg-1:") + alice.toLower() << QString();
}

void TestKeyStoreList::entryFromSerialized()
{
    QFETCH(QString, serialized);
    QFETCH(QString, id);

    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));
    QScopedPointer<VESK::KeyStoreEntryContext> e(list.entryFromSerialized(serialized));
    // With no entry both sides are empty strings, which is how the rows marked as having no entry
    // pass.
    QCOMPARE(e ? e->id() : QString(), id);
    if (e) {
        // The rows that find an entry all lead to Alice, whose secret key is in the home, hence
        // the fixed type.
        QCOMPARE(e->type(), VESK::KeyStoreEntry::TypePGPSecretKey);
        QCOMPARE(e->storeId(), QStringLiteral("vesk-gnupg"));
    }
}

void TestKeyStoreList::exportsOfKeyringKey()
{
    QByteArray binary, armoured;
    // The expected bytes come from gpg itself, binary and armoured, taken before the list runs.
    // The key context must give back the same bytes.
    QCOMPARE(
        home->gpg(QStringList() << QStringLiteral("--export") << L(Fixture::CarolId), QByteArray(), &binary),
        0);
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--armor") << QStringLiteral("--export")
                                     << L(Fixture::CarolId),
                       QByteArray(), &armoured),
             0);

    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));
    QScopedPointer<VESK::KeyStoreEntryContext> carol(list.entry(0, L(Fixture::CarolId)));
    QVERIFY(carol);
    const VESK::PGPKey key = carol->pgpPublicKey();
    // The cast gives null when the key is backed by another class than this provider's own, so the
    // check after it also proves where the key came from.
    const MyPGPKeyContext *kc = qobject_cast<const MyPGPKeyContext *>(key.context());
    QVERIFY(kc);
    QCOMPARE(kc->toBinary(), binary);
    // Armoured text is plain ASCII, so the conversion to Latin-1 loses nothing.
    QCOMPARE(kc->toAscii().toLatin1(), armoured);
}

// The free lookup functions take no list: they go through the process-wide current one, which
// exists from the construction of the list below.
void TestKeyStoreList::lookups()
{
    QVERIFY(lookupPublicKey(L(Fixture::AliceId)).isNull()); // no list yet

    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));

    QCOMPARE(lookupPublicKey(L(Fixture::AliceId)).keyId(), L(Fixture::AliceId));
    // A subkey id leads to the key it belongs to, and the key found reports its primary id.
    QCOMPARE(lookupPublicKey(L(Fixture::AliceSubkeyId)).keyId(), L(Fixture::AliceId));
    QVERIFY(!lookupPublicKey(L(Fixture::AliceSubkeyId)).isSecret());
    const VESK::PGPKey bobSecret = lookupSecretKey(L(Fixture::BobSubkeyId));
    QCOMPARE(bobSecret.keyId(), L(Fixture::BobId));
    QVERIFY(bobSecret.isSecret());
    QVERIFY(bobSecret.isTrusted());
    // Carol has a public key only. The secret lookup must return null and not hand out that public
    // key.
    QVERIFY(lookupSecretKey(L(Fixture::CarolId)).isNull());
    QCOMPARE(lookupPublicKey(L(Fixture::CarolSubkeyId)).keyId(), L(Fixture::CarolId));
    QVERIFY(lookupPublicKey(QStringLiteral("0000000000000000")).isNull());
    QVERIFY(lookupPublicKey(QString()).isNull());
}

void TestKeyStoreList::writeEntry()
{
    QByteArray carolData;
    // Carol is exported before she is deleted: the saved bytes are what writeEntry() later puts
    // back into a keyring that no longer has her.
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--export") << L(Fixture::CarolId), QByteArray(),
                       &carolData),
             0);
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--yes") << QStringLiteral("--delete-key")
                                     << L(Fixture::CarolFingerprint)),
             0);

    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));
    QVERIFY(!hasEntry(&list, L(Fixture::CarolId)));

    // The key context is built by hand from the exported bytes and handed to the key with
    // change(); nothing here deletes it afterwards.
    MyPGPKeyContext *kc = new MyPGPKeyContext(&provider);
    QCOMPARE(kc->fromBinary(carolData), VESK::ConvertGood);
    VESK::PGPKey key;
    key.change(kc);

    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    // A successful write returns the primary key id. The refusal at the end of this test returns
    // an empty string.
    QCOMPARE(list.writeEntry(0, key), L(Fixture::CarolId));
    // Written, but listed only once the keyring change has been seen.
    QVERIFY(updated.wait(startTimeout));
    QCOMPARE(updated.at(0).at(0).toInt(), 0);
    // Polled, not checked once, as the first storeUpdated() need not be the one that brings Carol.
    QTRY_VERIFY_WITH_TIMEOUT(hasEntry(&list, L(Fixture::CarolId)), startTimeout);

    // A key of another provider's kind is not written.
    QCOMPARE(list.writeEntry(0, VESK::PGPKey()), QString());
}

void TestKeyStoreList::removeEntry()
{
    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));
    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);

    // The return value reports what gpg did. The entry itself goes away later, when the changed
    // keyring has been listed again.
    QVERIFY(list.removeEntry(0, L(Fixture::CarolId)));
    QVERIFY(updated.wait(startTimeout));
    QTRY_VERIFY_WITH_TIMEOUT(!hasEntry(&list, L(Fixture::CarolId)), startTimeout);

    // gpg refuses to delete a public key whose secret key is there.
    QVERIFY(!list.removeEntry(0, L(Fixture::AliceId)));
    QVERIFY(!list.removeEntry(0, QStringLiteral("0000000000000000")));
    // Carol is gone by now, so a second removal fails like that of an unknown id.
    QVERIFY(!list.removeEntry(0, L(Fixture::CarolId)));
    // A refused removal must leave the entry in place.
    QVERIFY(hasEntry(&list, L(Fixture::AliceId)));
}

// Both keyrings are one keybox with gpg 2.2: one change reloads both listings and tells the host once.
void TestKeyStoreList::externalChangeOneUpdate()
{
    QByteArray bobSecret;
    // Bob's secret key is saved and then both his halves are deleted, so that the one import below
    // brings back the public and the secret part together.
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--export-secret-keys") << L(Fixture::BobId),
                       QByteArray(), &bobSecret),
             0);
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--yes")
                                     << QStringLiteral("--delete-secret-and-public-key")
                                     << L(Fixture::BobFingerprint)),
             0);

    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));
    QVERIFY(!hasEntry(&list, L(Fixture::BobId)));
    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    QSignalSpy diagnostics(&list, &VESK::KeyStoreListContext::diagnosticText);

    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--import"), bobSecret), 0);
    QVERIFY(updated.wait(startTimeout));
    // The first update has arrived; this pause gives further ones time to come before they are
    // counted.
    QTest::qWait(quietMs);
    // The import writes the trust database last; on a busy machine that write can fall into a
    // second check of the home, and so into a second round of reloads.
    QVERIFY2(updated.count() == 1 || updated.count() == 2, qPrintable(QString::number(updated.count())));

    // The secret listing was reloaded as well: the entry has its secret key.
    QScopedPointer<VESK::KeyStoreEntryContext> bob(list.entry(0, L(Fixture::BobId)));
    QVERIFY(bob);
    QCOMPARE(bob->type(), VESK::KeyStoreEntry::TypePGPSecretKey);
    QVERIFY(!lookupSecretKey(L(Fixture::BobSubkeyId)).isNull());

    // The note the list writes for a change of the keybox. It must appear exactly once, even where
    // two updates are let through above.
    const QString changeNote =
        QStringLiteral("ring_changed: [%1]\n").arg(home->path() + QLatin1String("/pubring.kbx"));
    QCOMPARE(texts(diagnostics).count(changeNote), 1);
}

// Trust lives in the trust database alone: setting and taking back an owner trust rewrites no
// keyring, and the store must follow both ways.
void TestKeyStoreList::trustChangesShow()
{
    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));
    // Looks Dave up anew on each call, so that the polling below sees the listing as it is after a
    // reload.
    const auto daveTrusted = [&list] {
        const VESK::PGPKey key = list.publicKeyByAnyId(L(Fixture::DaveId));
        return !key.isNull() && key.isTrusted();
    };
    QVERIFY(!daveTrusted());
    const QByteArray dave = QByteArray(Fixture::DaveFingerprint);

    // The input is one line of fingerprint and trust value. With 6 the key has to become trusted,
    // with 3 it has to lose that again.
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--import-ownertrust"), dave + ":6:\n"), 0);
    QTRY_VERIFY_WITH_TIMEOUT(daveTrusted(), startTimeout);
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--import-ownertrust"), dave + ":3:\n"), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!daveTrusted(), startTimeout);
}

// gpg 2.4 with "use-keyboxd": the keys are in keyboxd's database and the listings name the keyring
// "[keyboxd]". A key imported by gpg beside the store must show up all the same.
void TestKeyStoreList::keyboxdHome()
{
    QByteArray version;
    TestSupport::runProgram(QStringLiteral("gpg"), QStringList(QStringLiteral("--version")), QByteArray(),
                            &version);
    // Takes the third word of the first line: "gpg (GnuPG) 2.4.5" gives 2, 4 and 5, and 2 * 100 +
    // 4 = 204 goes on, while 2.2 gives 202 and is skipped. value() returns an empty item where a
    // part is missing, so unreadable output counts as 0 and is skipped too.
    const QList<QByteArray> number = version.split('\n').value(0).split(' ').value(2).split('.');
    if (number.value(0).toInt() * 100 + number.value(1).toInt() < 204)
        QSKIP("keyboxd needs gpg 2.4");
    QByteArray dirs;
    TestSupport::runProgram(QStringLiteral("gpgconf"), QStringList(QStringLiteral("--list-components")),
                            QByteArray(), &dirs);
    if (!dirs.contains("keyboxd:"))
        QSKIP("keyboxd is not installed");

    QByteArray carolData;
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--export") << L(Fixture::CarolId), QByteArray(),
                       &carolData),
             0);
    QByteArray bobData;
    QCOMPARE(
        home->gpg(QStringList() << QStringLiteral("--export") << L(Fixture::BobId), QByteArray(), &bobData),
        0);
    TestSupport::TestHome kbx(true);
    QVERIFY(kbx.isValid());
    {
        // The option has to be on disk before the first import, or Bob would go into an ordinary
        // keybox. The block closes and so flushes the file before gpg reads it.
        QFile conf(kbx.path() + QLatin1String("/common.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("use-keyboxd\n");
    }
    QCOMPARE(kbx.gpg(QStringList() << QStringLiteral("--import"), bobData), 0);
    QByteArray human;
    QCOMPARE(kbx.gpg(QStringList(QStringLiteral("--list-keys")), QByteArray(), &human), 0);
    // Proves that gpg really uses keyboxd in this home; otherwise the test could pass on a plain
    // keybox.
    QVERIFY2(human.startsWith("[keyboxd]\n"), human.constData());
    // Takes the place of the home set by init(), which served only for exporting the keys.
    kbx.setAsGnupgHome();

    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));
    QVERIFY(hasEntry(&list, L(Fixture::BobId)));
    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    QCOMPARE(kbx.gpg(QStringList() << QStringLiteral("--import"), carolData), 0);
    QVERIFY(updated.wait(startTimeout));
    QTRY_VERIFY_WITH_TIMEOUT(hasEntry(&list, L(Fixture::CarolId)), startTimeout);
    QCOMPARE(kbx.gpg(QStringList() << QStringLiteral("--yes") << QStringLiteral("--delete-key")
                                   << L(Fixture::CarolFingerprint)),
             0);
    QTRY_VERIFY_WITH_TIMEOUT(!hasEntry(&list, L(Fixture::CarolId)), startTimeout);
    // keyboxd is one more daemon of the home; gpgconf stops it with the agent.
}

// A new home holds no keyring yet and gpg names none; the first key imported must still show up.
void TestKeyStoreList::emptyHomeSeesFirstKey()
{
    QByteArray carolData;
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--export") << L(Fixture::CarolId), QByteArray(),
                       &carolData),
             0);
    TestSupport::TestHome empty(true);
    QVERIFY(empty.isValid());
    empty.setAsGnupgHome();

    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));
    // A home without keys still offers store 0, since gpg ran and had nothing to list.
    QCOMPARE(list.keyStores(), QList<int>() << 0);
    QVERIFY(list.entryList(0).isEmpty());

    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    QCOMPARE(empty.gpg(QStringList() << QStringLiteral("--import"), carolData), 0);
    QVERIFY(updated.wait(startTimeout));
    QTRY_VERIFY_WITH_TIMEOUT(hasEntry(&list, L(Fixture::CarolId)), startTimeout);
}

void TestKeyStoreList::keyringPathFromGpg_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("ring");
    QTest::newRow("keybox") << QStringLiteral("keybox") << QStringLiteral("pubring.kbx");
    QTest::newRow("legacy keyring") << QStringLiteral("legacy") << QStringLiteral("pubring.gpg");
    // The home's own keybox is there but not used: the store must not take it for the keyring.
    QTest::newRow("keyring option") << QStringLiteral("option") << QStringLiteral("extra.kbx");
}

// The keyring watched is the one gpg names at the head of its listing.
void TestKeyStoreList::keyringPathFromGpg()
{
    QFETCH(QString, layout);
    QFETCH(QString, ring);
    QByteArray bobData;
    QCOMPARE(
        home->gpg(QStringList() << QStringLiteral("--export") << L(Fixture::BobId), QByteArray(), &bobData),
        0);
    QByteArray aliceData;
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--export") << L(Fixture::AliceId), QByteArray(),
                       &aliceData),
             0);
    TestSupport::TestHome used(true);
    QVERIFY(used.isValid());
    // An empty pubring.gpg that is there before the first import makes gpg keep using it and not
    // create a keybox.
    if (layout == QLatin1String("legacy")) {
        QFile legacy(used.path() + QLatin1String("/pubring.gpg"));
        QVERIFY(legacy.open(QIODevice::WriteOnly));
    } else if (layout == QLatin1String("option")) {
        // Alice goes into the default keybox before the options change, Bob into extra.kbx
        // afterwards. If the store read the wrong file, Alice would show up.
        QCOMPARE(used.gpg(QStringList() << QStringLiteral("--import"), aliceData), 0);
        QFile conf(used.path() + QLatin1String("/gpg.conf"));
        QVERIFY(conf.open(QIODevice::Append));
        // A keyring name without a slash is taken by gpg as a file in its home directory. The line
        // is appended, so the options already in gpg.conf stay.
        conf.write("no-default-keyring\nkeyring " + QFile::encodeName(ring) + "\n");
    }
    QCOMPARE(used.gpg(QStringList() << QStringLiteral("--import"), bobData), 0);
    QVERIFY(QFileInfo::exists(used.path() + QLatin1Char('/') + ring));
    used.setAsGnupgHome();

    MyKeyStoreList list(&provider);
    // Made before start-up, because the keyring path is reported in the text of the start-up runs.
    QSignalSpy diagnostics(&list, &VESK::KeyStoreListContext::diagnosticText);
    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    QVERIFY(startAndWait(&list));
    QVERIFY(hasEntry(&list, L(Fixture::BobId)));
    QCOMPARE(hasEntry(&list, L(Fixture::AliceId)), false);
    // The closing bracket is left out on purpose: the path is the first line of gpg's output, and
    // more lines follow it. The texts are joined before the search, so it does not matter how they
    // were split into signals.
    const QString read = QStringLiteral("stdout: [%1/%2\n").arg(used.path(), ring);
    QTRY_VERIFY_WITH_TIMEOUT(texts(diagnostics).join(QString()).contains(read), startTimeout);
    // A keyring other than the one assumed is listed once more, as it was not watched from the start.
    const bool option = layout == QLatin1String("option");
    QTest::qWait(quietMs);
    QCOMPARE(updated.count(), option ? 1 : 0);

    // Changes that rewrite no trust database: only the keyring watched reloads.
    const auto touch = [&used](const QString &name) {
        // Moves the modification time 60 seconds ahead and leaves the contents alone. A time in
        // the future differs from the present one even on a file system with coarse time stamps.
        QFile file(used.path() + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadWrite) &&
               file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(60),
                                QFileDevice::FileModificationTime);
    };
    updated.clear();
    if (option) {
        // The default keybox exists but is not in use in this layout, so touching it must not
        // cause a reload.
        QVERIFY(touch(QStringLiteral("pubring.kbx")));
        QTest::qWait(quietMs);
        QCOMPARE(updated.count(), 0);
    }
    QVERIFY(touch(ring));
    QVERIFY(updated.wait(startTimeout));
}

// For a program that lists once and ends: the keyrings are read at start-up, nothing is watched, and
// a change is not followed. gpg is not asked for the keyring paths, which serve the watch only.
void TestKeyStoreList::startUpOnlyWithoutWatch()
{
    // The property is process-wide and is set before the list exists.
    VESK::setProperty(QStringLiteral("pgp-keystore-no-watch"), true);
    MyKeyStoreList list(&provider);
    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    QSignalSpy diagnostics(&list, &VESK::KeyStoreListContext::diagnosticText);
    const bool started = startAndWait(&list);
    // Taken back before the result is checked: a failing QVERIFY returns at once and would leave
    // the property set for the tests that follow.
    VESK::setProperty(QStringLiteral("pgp-keystore-no-watch"), QVariant());
    QVERIFY(started);
    // A public listing without --with-colons would be the run that asks for the keyring path. With
    // the watch off, such a run must not appear in the diagnostics.
    for (const QString &line : texts(diagnostics).join(QString()).split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("--list-public-keys")))
            QVERIFY2(line.contains(QLatin1String("--with-colons")), qPrintable(line));
    }
    QCOMPARE(list.keyStores(), QList<int>() << 0);
    QCOMPARE(entryTypes(&list).value(L(Fixture::AliceId)), int(VESK::KeyStoreEntry::TypePGPSecretKey));
    QVERIFY(hasEntry(&list, L(Fixture::DaveId)));
    QCOMPARE(list.findChildren<VESK::DirWatch *>().size(), 0);

    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--yes") << QStringLiteral("--delete-key")
                                     << QLatin1String(Fixture::DaveFingerprint)),
             0);
    QTest::qWait(quietMs);
    QCOMPARE(updated.count(), 0);
    // Dave is deleted from the keyring, yet the entry read at start-up stays, as nothing looks at
    // the home again.
    QVERIFY(hasEntry(&list, L(Fixture::DaveId)));
}

void TestKeyStoreList::otherPathOnlyReported()
{
    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));
    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    QSignalSpy diagnostics(&list, &VESK::KeyStoreListContext::diagnosticText);

    const QString other = home->path() + QLatin1String("/gpg.conf");
    // The slot is called by name through the meta-object system, and the call returns false if
    // there is no such slot. The list lives in this thread, so it runs at once.
    QVERIFY(QMetaObject::invokeMethod(&list, "ring_changed", Q_ARG(QString, other)));
    QTest::qWait(quietMs);
    // The whole text is compared, so a gpg run started for this path would show up here as well.
    QCOMPARE(texts(diagnostics).join(QString()), QStringLiteral("ring_changed: [%1]\n").arg(other));
    QCOMPARE(updated.count(), 0);
}

void TestKeyStoreList::failedReloadRetried()
{
    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));
    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    const QString ring = home->path() + QLatin1String("/pubring.kbx");

    {
        // gpg stays out of reach during the wait too, so that the reload is tried and fails before
        // the block ends.
        NoGpgOnPath noGpg;
        QVERIFY(QMetaObject::invokeMethod(&list, "ring_changed", Q_ARG(QString, ring)));
        QTest::qWait(quietMs);
    }
    QCOMPARE(updated.count(), 0);
    QVERIFY(hasEntry(&list, L(Fixture::AliceId))); // the old listing stays in use

    // The same path is reported again with the file unchanged. The failed reload must not count as
    // done, or this call would start nothing.
    QVERIFY(QMetaObject::invokeMethod(&list, "ring_changed", Q_ARG(QString, ring)));
    QVERIFY(updated.wait(startTimeout));
    QTest::qWait(quietMs);
    QCOMPARE(updated.count(), 1);
}

void TestKeyStoreList::diagnosticsQueuedNeverEmpty()
{
    MyKeyStoreList list(&provider);
    QSignalSpy diagnostics(&list, &VESK::KeyStoreListContext::diagnosticText);
    QList<QThread *> threads;
    // A direct connection runs the lambda in the thread that emits the signal, so the list records
    // where the emission took place. A queued one would show the receiver's thread instead.
    connect(
        &list, &VESK::KeyStoreListContext::diagnosticText, this,
        [&threads] { threads.append(QThread::currentThread()); }, Qt::DirectConnection);
    QVERIFY(startAndWait(&list));
    QTRY_VERIFY(!diagnostics.isEmpty());

    // Text from another thread arrives in the list's thread, later; an empty text never does.
    const int before = diagnostics.count();
    QThread *other = QThread::create([] {
        relayDiagnosticText(QStringLiteral("from elsewhere\n"));
        relayDiagnosticText(QString());
    });
    other->start();
    // Blocks without running the event loop, so the text relayed by the other thread stays queued
    // until the polling below.
    QVERIFY(other->wait(10000));
    delete other;
    relayDiagnosticText(QStringLiteral("direct\n"));
    QCOMPARE(diagnostics.count(), before); // queued, not delivered inside the call
    // Three texts were relayed since the count was taken, and the empty one is dropped, which
    // leaves two.
    QTRY_COMPARE(diagnostics.count(), before + 2);

    for (const QString &t : texts(diagnostics))
        QVERIFY(!t.isEmpty());
    QVERIFY(texts(diagnostics).contains(QStringLiteral("from elsewhere\n")));
    for (QThread *t : std::as_const(threads))
        QCOMPARE(t, QThread::currentThread());
}

void TestKeyStoreList::currentList()
{
    // Holds only if the lists of earlier tests are gone and their destruction cleared the pointer.
    // The cast gives both sides of the comparison the same type.
    QCOMPARE(currentKeyStoreList(), static_cast<MyKeyStoreList *>(nullptr));
    relayDiagnosticText(QStringLiteral("dropped\n")); // no list: nothing happens

    MyKeyStoreList *first = new MyKeyStoreList(&provider);
    // Construction alone makes a list the current one, without start(); a newer list takes its
    // place.
    QCOMPARE(currentKeyStoreList(), first);
    MyKeyStoreList *second = new MyKeyStoreList(&provider);
    QCOMPARE(currentKeyStoreList(), second);
    QSignalSpy secondText(second, &VESK::KeyStoreListContext::diagnosticText);
    relayDiagnosticText(QStringLiteral("to the second\n"));
    QTRY_COMPARE(secondText.count(), 1);

    // Destroying any list clears the pointer, even the older one.
    delete first;
    // The second list is still alive but does not become current again, so the text relayed next
    // reaches no list.
    QCOMPARE(currentKeyStoreList(), static_cast<MyKeyStoreList *>(nullptr));
    relayDiagnosticText(QStringLiteral("dropped\n"));
    // Long enough for a wrongly queued text to arrive, which would raise the count to 2.
    QTest::qWait(100);
    QCOMPARE(secondText.count(), 1);
    delete second;
}

// Runs on a QCoreApplication: the tests need an event loop for signals and timers, but no window
// system.
QTEST_GUILESS_MAIN(TestKeyStoreList)
#include "tst_keystorelist.moc"
