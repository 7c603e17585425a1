// SPDX-License-Identifier: LGPL-2.1-or-later
// The PGP key context against the real gpg: exports from the user's keyring, imports from data that
// leave the user's GnuPG home alone, and the shared synchronous wait.

#include "contexthelpers.h"
#include "fixturekeys.h"
#include "fixturesigners.h"
#include "gpgop.h"
#include "mykeystorelist.h"
#include "mypgpkeycontext.h"
#include "providertest.h"
#include "testsupport.h"
#include "throwawayhome.h"

#include <QtTest>

#include <QDirIterator>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

using namespace gpgVESKPlugin;

namespace {

using ProviderTest::L;
using ProviderTest::NullProvider;
using TestSupport::NoGpgOnPath;

// No gpg can be found while this exists: whatever still works does not run gpg.
// Files and processes that an import may leave behind.
QStringList importLeftovers()
{
    // Collects paths of both kinds in one list, so a failed comparison with an empty list prints
    // what was left.
    QStringList found;
    QDirIterator it(QDir::tempPath(), QStringList() << QStringLiteral("vesk_gnupg_*"),
                    QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    while (it.hasNext())
        found << it.next();
    // The full path prefix, such as "/tmp/vkt-abc/vesk_gnupg_", so a process that works in another
    // temporary folder does not match.
    const QByteArray marker = QFile::encodeName(QDir::tempPath() + QLatin1String("/vesk_gnupg_"));
    QDirIterator procs(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (procs.hasNext()) {
        const QString dir = procs.next();
        QFile cmdline(dir + QLatin1String("/cmdline"));
        // A process may end between the listing and this open; it then fails to open and is
        // rightly not counted. The arguments are separated by null bytes, which a search in the
        // raw bytes copes with.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(marker))
            found << dir;
    }
    return found;
}

} // namespace

class TestPGPKeyContext : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void importPublicKey();
    void importArmouredGivesSameKey();
    void importSeveralKeysTakesFirst();
    void importLeavesUserHomeAlone_data();
    void importLeavesUserHomeAlone();
    void importGarbageChangesNothing();
    void importOfProtectedKeyStartsNoPinentry();
    void keyOnlyInSecretListingIsSecret();
    void abandonedImportHomesRemoved();
    void exportFromKeyring();
    void exportOfDeletedKeyIsEmpty();
    void cloneKeepsCaches();
    void fingerprintAsGpgWritesIt();
    void waitUntilFinishedKeepsOutput();
    void keyState_data();
    void keyState();

private:
    // The path is worked out at construction, while the temporary folder is still the system's.
    // Being declared before home, it is also destroyed after it. Its prefix does not match the
    // "vesk_gnupg_*" pattern of the leftover check.
    QTemporaryDir privateTmp{QDir::tempPath() + QLatin1String("/vkt-XXXXXX")};
    // A pointer, because the home can be made only after TMPDIR has been changed.
    QScopedPointer<TestSupport::TestHome> home;
    NullProvider provider;
    QByteArray bobPublic;
    QByteArray bobArmoured;
    QByteArray carolPublic;
    // Alice's secret key is protected by a passphrase, Bob's is not; the import tests need one of
    // each.
    QByteArray aliceSecret;
    QByteArray bobSecret;
};

void TestPGPKeyContext::initTestCase()
{
    VESK_SKIP_ON_GPG_SQ("it has no --export-secret-keys (\"not yet implemented\") (the fixture's secret key "
                        "data comes from it)");
    // Imports of other test programs running at the same time stay out of the leftover checks.
    QVERIFY(privateTmp.isValid());
    qputenv("TMPDIR", QFile::encodeName(privateTmp.path()));
    QCOMPARE(QDir::tempPath(), privateTmp.path());
    home.reset(new TestSupport::TestHome);
    QVERIFY(home->isValid());
    home->setAsGnupgHome();
    QCOMPARE(
        home->gpg(QStringList() << QStringLiteral("--export") << L(Fixture::BobId), QByteArray(), &bobPublic),
        0);
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--armor") << QStringLiteral("--export")
                                     << L(Fixture::BobId),
                       QByteArray(), &bobArmoured),
             0);
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--export") << L(Fixture::CarolId), QByteArray(),
                       &carolPublic),
             0);
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--passphrase") << L(Fixture::AlicePassphrase)
                                     << QStringLiteral("--export-secret-keys") << L(Fixture::AliceId),
                       QByteArray(), &aliceSecret),
             0);
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--export-secret-keys") << L(Fixture::BobId),
                       QByteArray(), &bobSecret),
             0);
    QVERIFY(!bobPublic.isEmpty() && !carolPublic.isEmpty() && !aliceSecret.isEmpty() && !bobSecret.isEmpty());
    QVERIFY(bobArmoured.startsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
}

void TestPGPKeyContext::cleanupTestCase()
{
    home.reset();
}

void TestPGPKeyContext::importPublicKey()
{
    MyPGPKeyContext kc(&provider);
    QVERIFY(kc.props()->inKeyring);
    QVERIFY(kc.props()->keyId.isEmpty());

    QCOMPARE(kc.fromBinary(bobPublic), VESK::ConvertGood);
    const VESK::PGPKeyContextProps *p = kc.props();
    QCOMPARE(p->keyId, L(Fixture::BobId));
    QCOMPARE(p->userIds, QStringList() << L(Fixture::BobUid));
    QCOMPARE(p->fingerprint, L(Fixture::BobFingerprint));
    QCOMPARE(p->subkeyIds, QStringList(L(Fixture::BobSubkeyId)));
    QVERIFY(p->creationDate.isValid());
    QVERIFY(p->expirationDate.isNull());
    QVERIFY(!p->isSecret);
    QVERIFY(!p->inKeyring);
    QVERIFY(!p->isTrusted);
    QVERIFY(importLeftovers().isEmpty());

    // The kept export and its armour, the same as gpg's own; gpg is not run for them.
    NoGpgOnPath noGpg;
    const QByteArray binary = kc.toBinary();
    QVERIFY(binary.size() > 0);
    QCOMPARE(binary, bobPublic);
    QCOMPARE(kc.toAscii().toLatin1(), bobArmoured);
}

void TestPGPKeyContext::importArmouredGivesSameKey()
{
    MyPGPKeyContext binary(&provider), ascii(&provider);
    QCOMPARE(binary.fromBinary(bobPublic), VESK::ConvertGood);
    QCOMPARE(ascii.fromAscii(QString::fromLatin1(bobArmoured)), VESK::ConvertGood);
    QCOMPARE(ascii.props()->keyId, binary.props()->keyId);
    QCOMPARE(ascii.props()->userIds, binary.props()->userIds);
    QCOMPARE(ascii.props()->fingerprint, binary.props()->fingerprint);
    QCOMPARE(ascii.props()->creationDate, binary.props()->creationDate);
    // The armour is just a wrapping: both ways in have to end with the same binary export.
    QCOMPARE(ascii.toBinary(), binary.toBinary());
}

void TestPGPKeyContext::importSeveralKeysTakesFirst()
{
    MyPGPKeyContext kc(&provider);
    // OpenPGP key data can simply be joined end to end. Both keys are valid, but the context holds
    // one.
    QCOMPARE(kc.fromBinary(bobPublic + carolPublic), VESK::ConvertGood);
    QCOMPARE(kc.props()->keyId, L(Fixture::BobId));
    // Carol's key must not be in the kept export either, so that the data and the properties
    // describe the same key.
    QCOMPARE(kc.toBinary(), bobPublic);

    MyPGPKeyContext reversed(&provider);
    // The other order gives the other key, which shows that position decides and not, say, the
    // order of the ids.
    QCOMPARE(reversed.fromBinary(carolPublic + bobPublic), VESK::ConvertGood);
    QCOMPARE(reversed.props()->keyId, L(Fixture::CarolId));
}

void TestPGPKeyContext::importLeavesUserHomeAlone_data()
{
    // Names the data rather than holding it; the test turns the name into one of the exports made
    // in initTestCase.
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("good");
    QTest::newRow("public") << QStringLiteral("bobPublic") << true;
    QTest::newRow("secret, no passphrase") << QStringLiteral("bobSecret") << true;
    QTest::newRow("secret, passphrase") << QStringLiteral("aliceSecret") << true;
    QTest::newRow("garbage") << QStringLiteral("garbage") << false;
}

// gpg 2.1 and later ignore a secret keyring: without a home of its own the import would write the
// user's private keys and trust database. A protected secret key must not make gpg ask anything.
void TestPGPKeyContext::importLeavesUserHomeAlone()
{
    QFETCH(QString, which);
    QFETCH(bool, good);
    QByteArray data;
    QString expectedId;
    if (which == QLatin1String("bobPublic")) {
        data = bobPublic;
        expectedId = L(Fixture::BobId);
    } else if (which == QLatin1String("bobSecret")) {
        data = bobSecret;
        expectedId = L(Fixture::BobId);
    } else if (which == QLatin1String("aliceSecret")) {
        data = aliceSecret;
        expectedId = L(Fixture::AliceId);
    } else {
        // The byte 0x5a has its top bit clear, while an OpenPGP packet starts with a byte whose
        // top bit is set. expectedId stays empty, as it is not used for this row.
        data = QByteArray(300, '\x5a');
    }

    TestSupport::TestHome user;
    QVERIFY(user.isValid());
    user.setAsGnupgHome();
    // Taken after the home is set and before the import, so every difference found later is due to
    // the import.
    const QMap<QString, QByteArray> before = user.snapshot();
    // An empty snapshot would make the comparisons below pass without checking anything.
    QVERIFY(!before.isEmpty());

    MyPGPKeyContext kc(&provider);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(kc.fromBinary(data), good ? VESK::ConvertGood : VESK::ErrorDecode);
    // A pinentry that failed headless would have taken about a second and failed the import.
    QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
    if (good) {
        QCOMPARE(kc.props()->keyId, expectedId);
        QVERIFY(!kc.toBinary().isEmpty());
    }

    const QMap<QString, QByteArray> after = user.snapshot();
    // Finds files that were added or removed. The loop below walks over the old names only and
    // would miss a new file.
    QCOMPARE(after.keys(), before.keys());
    // Compared one by one so that a failure names the file.
    for (auto it = before.constBegin(); it != before.constEnd(); ++it)
        QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key()));
    // Holds for the garbage row too: a failed import has to remove its home as well.
    QCOMPARE(importLeftovers(), QStringList());
}

void TestPGPKeyContext::importGarbageChangesNothing()
{
    MyPGPKeyContext kc(&provider);
    // A successful import first, so that there is something the failed ones could damage.
    QCOMPARE(kc.fromBinary(bobPublic), VESK::ConvertGood);
    const QString ascii = kc.toAscii();

    QCOMPARE(kc.fromBinary(QByteArray("this is no key\n")), VESK::ErrorDecode);
    // Empty input is an error like any other undecodable data, not an empty key.
    QCOMPARE(kc.fromBinary(QByteArray()), VESK::ErrorDecode);
    // Properties and both exports still belong to Bob: a context takes over a new key only once
    // the import has succeeded.
    QCOMPARE(kc.props()->keyId, L(Fixture::BobId));
    QCOMPARE(kc.toBinary(), bobPublic);
    QCOMPARE(kc.toAscii(), ascii);
    QCOMPARE(importLeftovers(), QStringList());
}

// The import's own home keeps gpg from asking anything, whatever the user's home says: the secret
// part of a protected key is imported as it is, and no pinentry is started for it.
void TestPGPKeyContext::importOfProtectedKeyStartsNoPinentry()
{
    TestSupport::TestHome user;
    QVERIFY(user.isValid());
    {
        // Truncating empties the file, and the block closes it before gpg gets to read it.
        QFile conf(user.path() + QLatin1String("/gpg.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly | QIODevice::Truncate)); // no loopback mode
    }
    user.setAsGnupgHome();
    // The diagnostic text of the import reaches the host through the current key store list.
    MyKeyStoreList list(&provider);
    // Connected before the import, whose text would otherwise be missed.
    QSignalSpy diagnostics(&list, &VESK::KeyStoreListContext::diagnosticText);

    MyPGPKeyContext kc(&provider);
    QCOMPARE(kc.fromBinary(aliceSecret), VESK::ConvertGood);
    // The text arrives through the event loop, so this waits for the first piece; processEvents()
    // then fetches what is still queued.
    QTRY_VERIFY(!diagnostics.isEmpty());
    QCoreApplication::processEvents();
    // The text may come in several pieces, and a phrase could be split between two of them, so
    // they are joined before the search.
    QString text;
    for (const QList<QVariant> &args : diagnostics)
        text += args.at(0).toString();

    // A pinentry cannot be answered here: had one been started, the secret part would have failed.
    QVERIFY2(text.contains(QLatin1String("secret keys imported: 1")), qPrintable(text));
    // The summary above could count a key while another part failed, so the agent's error message
    // is ruled out separately.
    QVERIFY2(!text.contains(QLatin1String("error sending to agent")), qPrintable(text));
    QCOMPARE(importLeftovers(), QStringList());
}

// Data whose public listing is empty but whose secret listing is not gives a secret key.
void TestPGPKeyContext::keyOnlyInSecretListingIsSecret()
{
    // Each "ifarg" line answers only if gpg was called with that option. No line answers the
    // public listing, so that one stays empty. In the "sec" record the fifth field is the key id,
    // 1111222233334444, which is also the end of the fingerprint in the "fpr" record.
    TestSupport::FakeGpg fake("ifarg --list-secret-keys stdout "
                              "sec:u:255:22:1111222233334444:1735689600:::u:::scESC:::+::ed25519:::0:\\n"
                              "fpr:::::::::AAAABBBBCCCCDDDDEEEEFFFF1111222233334444:\\n"
                              "uid:u::::1735689600::0123::Only Secret <s@example.org>::::::::::0:\\n\n"
                              "ifarg --export stdout key data\n");
    QVERIFY(fake.isValid());
    QTemporaryDir bin;
    // The context looks for a program called "gpg", so the fake is linked under that name.
    QVERIFY(QFile::link(fake.program(), bin.path() + QLatin1String("/gpg")));
    const QByteArray oldPath = qgetenv("PATH");
    // Replaces PATH instead of extending it, so that no real gpg can step in.
    qputenv("PATH", QFile::encodeName(bin.path()));

    MyPGPKeyContext kc(&provider);
    const VESK::ConvertResult result = kc.fromBinary("anything");
    // Restored before the first check: a failing QCOMPARE leaves the function at once and would
    // leave later tests without gpg.
    qputenv("PATH", oldPath);
    QCOMPARE(result, VESK::ConvertGood);
    QCOMPARE(kc.props()->keyId, QStringLiteral("1111222233334444"));
    // Taken from which listing held the key, as the data itself is only the word "anything".
    QVERIFY(kc.props()->isSecret);
    QVERIFY(!kc.props()->inKeyring);
    QCOMPARE(kc.toBinary(), QByteArray("key data"));
}

// A process killed during an import leaves its home behind, with the secret keys and a running
// agent. The next import removes such homes, agent first, but only those whose owner is gone and
// that are private directories of this user.
void TestPGPKeyContext::abandonedImportHomesRemoved()
{
    const QString prefix = QStringLiteral("vesk_gnupg_");
    // This pid namespace and this boot, as the owner records them.
    const QByteArray here =
        ' ' + gnupgHome::ThrowawayHome::pidNamespace() + ' ' + gnupgHome::ThrowawayHome::bootId() + '\n';
    QVERIFY(!here.contains('?'));
    // A process id that no longer exists: one beyond the largest the kernel hands out.
    const QByteArray deadRecord = "4194305 12345" + here;
    const QByteArray reusedRecord = QByteArray::number(QCoreApplication::applicationPid()) + " 1" + here;
    // The same dead process id, recorded in another pid namespace (a container sharing the temporary
    // folder, where it may well run) or by a version that recorded no namespace: kept. Recorded in
    // an earlier boot: gone with it.
    const QByteArray otherNamespaceRecord = "4194305 12345 1 " + gnupgHome::ThrowawayHome::bootId() + '\n';
    const QByteArray noNamespaceRecord = "4194305 12345\n";
    const QByteArray earlierBootRecord =
        QByteArray::number(QCoreApplication::applicationPid()) + ' ' +
        gnupgHome::ThrowawayHome::ownerRecord(QCoreApplication::applicationPid()).split(' ').value(1) + ' ' +
        gnupgHome::ThrowawayHome::pidNamespace() + " 00000000-0000-0000-0000-000000000000\n";

    // An owner killed a moment ago and not yet reaped: a zombie, with its process id still taken.
    const pid_t zombie = ::fork();
    QVERIFY(zombie >= 0);
    if (zombie == 0)
        ::_exit(0);
    QByteArray zombieRecord;
    QTRY_VERIFY((zombieRecord = gnupgHome::ThrowawayHome::ownerRecord(zombie)).split(' ').value(1) == "-");
    QFile zombieStat(QStringLiteral("/proc/%1/stat").arg(zombie));
    QVERIFY(zombieStat.open(QIODevice::ReadOnly));
    const QByteArray zombieLine = zombieStat.readAll();
    zombieRecord = QByteArray::number(zombie) + ' ' +
                   zombieLine.mid(zombieLine.lastIndexOf(')') + 2).split(' ').value(19) + here;

    gnupgHome::ThrowawayHome dead(prefix), reused(prefix), killed(prefix), live(prefix);
    QVERIFY(dead.isValid() && reused.isValid() && killed.isValid() && live.isValid());
    gnupgHome::ThrowawayHome otherNamespace(prefix), noNamespace(prefix), earlierBoot(prefix);
    QVERIFY(otherNamespace.writeFile(QStringLiteral("owner"), otherNamespaceRecord));
    QVERIFY(noNamespace.writeFile(QStringLiteral("owner"), noNamespaceRecord));
    QVERIFY(earlierBoot.writeFile(QStringLiteral("owner"), earlierBootRecord));
    QVERIFY(killed.writeFile(QStringLiteral("owner"), zombieRecord));
    QVERIFY(dead.writeFile(QStringLiteral("owner"), deadRecord));
    QVERIFY(dead.writeFile(QStringLiteral("private-keys-v1.d/secret.key"), "secret"));
    QVERIFY(reused.writeFile(QStringLiteral("owner"), reusedRecord));
    QByteArray out;
    QCOMPARE(dead.gpg(QStringList() << QStringLiteral("--list-secret-keys")), 0); // starts its agent
    TestSupport::runProgram(QStringLiteral("gpg-connect-agent"),
                            QStringList() << QStringLiteral("--homedir") << dead.path()
                                          << QStringLiteral("getinfo pid") << QStringLiteral("/bye"),
                            QByteArray(), &out);
    const qint64 agent = out.mid(out.indexOf("D ") + 2).split('\n').value(0).toLongLong();
    QVERIFY2(agent > 0, out.constData());

    const QDir temp(QDir::tempPath());
    const QString noOwner = temp.filePath(prefix + QStringLiteral("noowner"));
    QVERIFY(QDir().mkdir(noOwner));
    const QString link = temp.filePath(prefix + QStringLiteral("link"));
    gnupgHome::ThrowawayHome target(QStringLiteral("vkt-target-"));
    QVERIFY(target.writeFile(QStringLiteral("owner"), deadRecord));
    QVERIFY(QFile::link(target.path(), link));

    MyPGPKeyContext kc(&provider);
    QCOMPARE(kc.fromBinary(bobPublic), VESK::ConvertGood);

    QVERIFY(!QFileInfo::exists(dead.path()));
    QVERIFY(!QFileInfo::exists(reused.path()));
    QVERIFY(!QFileInfo::exists(killed.path()));
    QVERIFY(!QFileInfo::exists(earlierBoot.path()));
    ::waitpid(zombie, nullptr, 0);
    QVERIFY(QFileInfo::exists(live.path() + QLatin1String("/owner")));
    QVERIFY(QFileInfo::exists(otherNamespace.path() + QLatin1String("/owner")));
    QVERIFY(QFileInfo::exists(noNamespace.path() + QLatin1String("/owner")));
    QVERIFY(QFileInfo::exists(noOwner));
    QVERIFY(QFileInfo::exists(target.path() + QLatin1String("/owner")));
    QVERIFY(QFileInfo(link).isSymLink());
    // The agent went before its home did; a zombie waiting for init counts as gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(agent));
    QVERIFY(!stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z "));

    QVERIFY(QFile::remove(link));
    QVERIFY(QDir(noOwner).removeRecursively());
    live.remove();
    otherNamespace.remove();
    noNamespace.remove();
    QCOMPARE(importLeftovers(), QStringList());
}

void TestPGPKeyContext::exportFromKeyring()
{
    GpgOp::KeyPart part;
    part.id = L(Fixture::BobId);
    part.fingerprint = L(Fixture::BobFingerprint);
    GpgOp::KeyEntry entry;
    entry.parts << part;
    entry.userIds << L(Fixture::BobUid);
    MyPGPKeyContext kc(&provider);
    // The flags are secret, in the keyring and trusted, in this order. A context filled this way
    // has no key data yet, just the entry's description.
    kc.setFromKeyEntry(entry, false, true, true);
    QVERIFY(kc.props()->inKeyring);

    // The export is fetched from the user's home by running gpg, and has to equal what gpg gave
    // directly.
    QCOMPARE(kc.toBinary(), bobPublic);
    QCOMPARE(kc.toAscii().toLatin1(), bobArmoured);
}

void TestPGPKeyContext::exportOfDeletedKeyIsEmpty()
{
    // A home of its own, because Carol's key is deleted from it and later tests still need her key
    // in the shared one.
    TestSupport::TestHome user;
    QVERIFY(user.isValid());
    user.setAsGnupgHome();

    GpgOp::KeyPart part;
    part.id = L(Fixture::CarolId);
    part.fingerprint = L(Fixture::CarolFingerprint);
    GpgOp::KeyEntry entry;
    entry.parts << part;
    MyPGPKeyContext kc(&provider);
    kc.setFromKeyEntry(entry, false, true, true);
    // Shows that the export works while the key exists, so the empty result below can only come
    // from the deletion.
    QCOMPARE(kc.toBinary(), carolPublic);

    QCOMPARE(user.gpg(QStringList() << QStringLiteral("--yes") << QStringLiteral("--delete-key")
                                    << L(Fixture::CarolFingerprint)),
             0);
    // Exports of a key in the keyring are asked for anew each time: the bytes returned a moment
    // ago must not come back. An imported key differs, as its export is kept.
    QCOMPARE(kc.toBinary(), QByteArray());
    QCOMPARE(kc.toAscii(), QString());
}

void TestPGPKeyContext::cloneKeepsCaches()
{
    MyPGPKeyContext kc(&provider);
    QCOMPARE(kc.fromBinary(carolPublic), VESK::ConvertGood);
    const QString ascii = kc.toAscii();

    // clone() hands over a new object that the caller has to delete.
    QScopedPointer<VESK::Provider::Context> copy(kc.clone());
    const MyPGPKeyContext *c = qobject_cast<const MyPGPKeyContext *>(copy.data());
    QVERIFY(c);
    // Set up after the cloning, so the copy has to answer both exports from what it took over.
    NoGpgOnPath noGpg;
    QCOMPARE(c->toBinary(), carolPublic);
    QCOMPARE(c->toAscii(), ascii);
    QCOMPARE(c->props()->keyId, L(Fixture::CarolId));
    QCOMPARE(c->props()->fingerprint, kc.props()->fingerprint);
    QCOMPARE(c->props()->inKeyring, false);
    QCOMPARE(c->provider(), &provider);
}

void TestPGPKeyContext::fingerprintAsGpgWritesIt()
{
    GpgOp::KeyPart primary;
    primary.id = QStringLiteral("0011223344556677");
    primary.fingerprint = QStringLiteral("AABBCCDDEEFF00112233445566778899AABBCCDD");
    primary.creationDate = QDateTime::fromSecsSinceEpoch(1600000000);
    primary.expirationDate = QDateTime::fromSecsSinceEpoch(1700000000);
    GpgOp::KeyPart sub;
    sub.id = QStringLiteral("8899AABBCCDDEEFF");
    GpgOp::KeyEntry entry;
    entry.parts << primary << sub;
    entry.userIds << QStringLiteral("one") << QStringLiteral("two");

    MyPGPKeyContext kc(&provider);
    kc.setFromKeyEntry(entry, true, true, false);
    QCOMPARE(kc.props()->keyId, QStringLiteral("0011223344556677"));
    // As gpg wrote it, for a program to show and compare.
    QCOMPARE(kc.props()->fingerprint, QStringLiteral("AABBCCDDEEFF00112233445566778899AABBCCDD"));
    QCOMPARE(kc.props()->subkeyIds, QStringList(QStringLiteral("8899AABBCCDDEEFF")));
    QCOMPARE(kc.props()->userIds, QStringList() << QStringLiteral("one") << QStringLiteral("two"));
    QCOMPARE(kc.props()->creationDate, primary.creationDate);
    QCOMPARE(kc.props()->expirationDate, primary.expirationDate);
    QVERIFY(kc.props()->isSecret);
    QVERIFY(!kc.props()->isTrusted);
}

void TestPGPKeyContext::waitUntilFinishedKeepsOutput()
{
    // Never started, so no end will ever be signalled; the wait has to notice this by itself.
    GpgOp idle(QStringLiteral("gpg"));
    waitUntilFinished(&idle); // nothing runs: must not wait for ever

    GpgOp op(QStringLiteral("gpg"));
    op.doExportKey(L(Fixture::BobId));
    waitUntilFinished(&op);
    QVERIFY(op.success());
    QVERIFY(!op.isActive());
    // The wait must not consume what gpg wrote: output and diagnostic text can still be read from
    // the finished operation.
    QCOMPARE(op.read(), bobPublic);
    QVERIFY(!op.readDiagnosticText().isEmpty());
}

void TestPGPKeyContext::keyState_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<bool>("revoked");
    QTest::addColumn<bool>("expired");
    QTest::addColumn<bool>("disabled");
    QTest::newRow("usable") << L(Fixture::CarolId) << L(Fixture::CarolUid) << false << false << false;
    QTest::newRow("revoked") << L(Fixture::RitaId) << L(Fixture::RitaUid) << true << false << false;
    QTest::newRow("expired") << L(Fixture::EveId) << L(Fixture::EveUid) << false << true << false;
    QTest::newRow("disabled") << L(Fixture::DoraId) << L(Fixture::DoraUid) << false << false << true;
    // gpg escapes such characters in its listing, so this row passes only if they are turned back
    // into the original ones.
    QTest::newRow("tab and line feed in the user id")
        << L(Fixture::LenaId) << QString::fromUtf8(Fixture::LenaUid) << false << false << false;
}

// A key's state as the keyring lists it, and as key data read into a key context carries it:
// revocation and expiry travel with the data, disabling stays in the keyring.
void TestPGPKeyContext::keyState()
{
    QFETCH(QString, id);
    QFETCH(QString, uid);
    QFETCH(bool, revoked);
    QFETCH(bool, expired);
    QFETCH(bool, disabled);

    GpgOp list(QStringLiteral("gpg"));
    list.doListPublicKeys();
    waitUntilFinished(&list);
    QVERIFY(list.success());
    MyPGPKeyContext inKeyring(&provider);
    // Finds the entry by its primary key's id. If none matches, the context stays empty and the
    // check after the loop fails.
    for (const GpgOp::KeyEntry &e : list.keys()) {
        if (e.parts.first().id == id)
            inKeyring.setFromKeyEntry(e, false, true, e.isTrusted);
    }
    QCOMPARE(inKeyring.props()->keyId, id);

    QByteArray data;
    // Exported from the shared home by gpg directly, so the data does not depend on the context
    // under test.
    QCOMPARE(home->gpg(QStringList() << QStringLiteral("--export") << id, QByteArray(), &data), 0);
    MyPGPKeyContext imported(&provider);
    QCOMPARE(imported.fromBinary(data), VESK::ConvertGood);

    for (const MyPGPKeyContext *kc : {&inKeyring, &imported}) {
        const VESK::PGPKeyContextProps *p = kc->props();
        QCOMPARE(p->userIds, QStringList(uid));
        QCOMPARE(p->isRevoked, revoked);
        QCOMPARE(p->isExpired, expired);
        // For the disabled key this expects true && true in the keyring and true && false, so
        // false, for the imported data. For the other rows it is false in both.
        QCOMPARE(p->isDisabled, disabled && p->inKeyring);
    }
}

// Slots run in the order of their declaration, with initTestCase() first, so the exports exist
// before any test needs them.
QTEST_GUILESS_MAIN(TestPGPKeyContext)
#include "tst_pgpkeycontext.moc"
