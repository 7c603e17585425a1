// SPDX-License-Identifier: LGPL-2.1-or-later
// The keyring application class over the real plug-in and gpg in a copy of the fixture home:
// loading, its failure and time limit, searching, and change notices.

#include "fixturekeys.h"
#include "plugintest.h"
#include "testsupport.h"

#include <vesk/keyring.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

class tst_Keyring : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<VESK::Provider> provider;
    std::unique_ptr<TestSupport::TestHome> home;

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        provider = PluginTest::loadProvider(&error);
        QVERIFY2(provider, qPrintable(error));
    }

    void init()
    {
        home = std::make_unique<TestSupport::TestHome>();
        QVERIFY(home->isValid());
        home->setAsGnupgHome();
    }

    void cleanup() { home.reset(); }

    void loadsAsynchronouslyAndBlocking()
    {
        VESK::Keyring async(provider.get());
        QSignalSpy ready(&async, &VESK::Keyring::ready);
        async.start();
        QVERIFY(async.isLoading());
        QCOMPARE(ready.count(), 0);
        QVERIFY(ready.wait(60000));
        QCOMPARE(ready.first().first().toBool(), true);
        QVERIFY(async.isReady());
        QVERIFY(async.errorText().isEmpty());
        // Starting a loaded keyring again answers at once, from the event loop.
        async.start();
        QCOMPARE(ready.count(), 1);
        QVERIFY(ready.wait(5000));
        QCOMPARE(ready.count(), 2);

        VESK::Keyring blocking(provider.get());
        QVERIFY(blocking.entries().isEmpty());
        QVERIFY(blocking.waitForReady());
        QCOMPARE(blocking.entries().size(), async.entries().size());
        QVERIFY(blocking.entries().size() >= 7);
    }

    void find_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("publicId"); // empty: no single match
        QTest::addColumn<bool>("hasSecret");
        const QString alice = QString::fromLatin1(Fixture::AliceId);
        QTest::newRow("key id") << alice << alice << true;
        QTest::newRow("0x and lower case") << QStringLiteral("0x") + alice.toLower() << alice << true;
        QTest::newRow("short id") << alice.right(8) << alice << true;
        QString spaced = QString::fromLatin1(Fixture::AliceFingerprint);
        for (int at = spaced.size() - 4; at > 0; at -= 4)
            spaced.insert(at, at == 20 ? QStringLiteral("  ") : QStringLiteral(" "));
        QTest::newRow("fingerprint with spaces") << spaced << alice << true;
        // A subkey's id or fingerprint names its key.
        QTest::newRow("subkey id") << QString::fromLatin1(Fixture::AliceSubkeyId) << alice << true;
        QTest::newRow("short subkey id, lower case")
            << QString::fromLatin1(Fixture::AliceSubkeyId).right(8).toLower() << alice << true;
        QTest::newRow("subkey fingerprint")
            << QString::fromLatin1(Fixture::AliceSubkeyFingerprint) << alice << true;
        QTest::newRow("public subkey id")
            << QString::fromLatin1(Fixture::CarolSubkeyId) << QString::fromLatin1(Fixture::CarolId) << false;
        QTest::newRow("digits inside a subkey fingerprint")
            << QString::fromLatin1(Fixture::AliceSubkeyFingerprint).mid(8, 16) << QString() << false;
        QTest::newRow("user id part") << QStringLiteral("ALICE@example") << alice << true;
        QTest::newRow("public only") << QStringLiteral("carol") << QString::fromLatin1(Fixture::CarolId)
                                     << false;
        QTest::newRow("ambiguous") << QStringLiteral("example.org") << QString() << false;
        // Too few digits to be an id: a user id search, which finds nothing.
        QTest::newRow("four digits") << alice.right(4) << QString() << false;
        // An id matches at the end of a key id or fingerprint only.
        QTest::newRow("digits inside the fingerprint")
            << QString::fromLatin1(Fixture::AliceFingerprint).mid(8, 16) << QString() << false;
        QTest::newRow("nothing") << QStringLiteral("nobody@nowhere") << QString() << false;
        QTest::newRow("empty") << QString() << QString() << false;
    }

    void find()
    {
        QFETCH(QString, query);
        QFETCH(QString, publicId);
        QFETCH(bool, hasSecret);
        VESK::Keyring ring(provider.get());
        QVERIFY(ring.waitForReady());
        QCOMPARE(ring.publicKey(query).keyId(), publicId);
        QCOMPARE(ring.secretKey(query).isNull(), !hasSecret);
        if (hasSecret)
            QCOMPARE(ring.secretKey(query).keyId(), publicId);
    }

    // Fingerprints and ids as gpg writes them, upper case, for the key and its subkeys.
    void idsAsGpgWritesThem()
    {
        VESK::Keyring ring(provider.get());
        QVERIFY(ring.waitForReady());
        const VESK::PGPKey alice = ring.publicKey(QString::fromLatin1(Fixture::AliceId));
        QCOMPARE(alice.fingerprint(), QString::fromLatin1(Fixture::AliceFingerprint));
        QCOMPARE(alice.subkeyIds(), QStringList(QString::fromLatin1(Fixture::AliceSubkeyId)));
        QCOMPARE(alice.subkeyFingerprints(),
                 QStringList(QString::fromLatin1(Fixture::AliceSubkeyFingerprint)));
        for (const VESK::KeyStoreEntry &e : ring.entries())
            QCOMPARE(e.pgpPublicKey().fingerprint(), e.pgpPublicKey().fingerprint().toUpper());
    }

    // A query that matches a key by id is not also a user id search: a key whose user id holds the
    // same digits does not make the match ambiguous.
    void idMatchSearchesNoUserIds()
    {
        const QString alice = QString::fromLatin1(Fixture::AliceId);
        QCOMPARE(home->gpg(QStringList()
                           << QStringLiteral("--passphrase") << QString() << QStringLiteral("--quick-gen-key")
                           << QStringLiteral("Note %1 <note@example.org>").arg(alice)
                           << QStringLiteral("ed25519") << QStringLiteral("sign") << QStringLiteral("never")),
                 0);
        VESK::Keyring ring(provider.get());
        QVERIFY(ring.waitForReady());
        QCOMPARE(ring.find(QStringLiteral("note@example.org")).size(), 1);
        QCOMPARE(ring.publicKey(alice).keyId(), alice);
        QCOMPARE(ring.publicKey(QStringLiteral("0x") + alice.right(8)).keyId(), alice);
    }

    void reportsChanges()
    {
        VESK::Keyring ring(provider.get());
        QVERIFY(ring.waitForReady());
        const int before = ring.entries().size();
        QSignalSpy changed(&ring, &VESK::Keyring::changed);
        QCOMPARE(home->gpg({QStringLiteral("--yes"), QStringLiteral("--delete-keys"),
                            QString::fromLatin1(Fixture::CarolFingerprint)}),
                 0);
        QVERIFY(changed.wait(30000));
        QTRY_COMPARE_WITH_TIMEOUT(ring.entries().size(), before - 1, 10000);
        QVERIFY(ring.publicKey(QStringLiteral("carol")).isNull());
    }

    void failureSaysWhy()
    {
        TestSupport::NoGpgOnPath noGpg;
        VESK::Keyring ring(provider.get());
        QSignalSpy ready(&ring, &VESK::Keyring::ready);
        QVERIFY(!ring.waitForReady());
        QCOMPARE(ready.count(), 1);
        QCOMPARE(ready.first().first().toBool(), false);
        QVERIFY(!ring.isReady());
        QCOMPARE(ring.errorText(),
                 QStringLiteral("cannot load the keys: gpg could not be run (is it installed?)"));
        QVERIFY(ring.entries().isEmpty());
    }

    void waitHasTimeLimit()
    {
        TestSupport::FakeOnPath onPath;
        QVERIFY(onPath.isValid());
        TestSupport::FakeGpg fake("hang\n");
        QVERIFY(fake.isValid());
        VESK::Keyring ring(provider.get());
        QElapsedTimer t;
        t.start();
        QVERIFY(!ring.waitForReady(300));
        QVERIFY(t.elapsed() < 10000);
        QVERIFY(ring.isLoading());
        QCOMPARE(ring.errorText(), QStringLiteral("the keys were not loaded within 300 ms"));
    }

    void providerWithoutKeyStore()
    {
        VESK::Keyring ring(nullptr);
        QSignalSpy ready(&ring, &VESK::Keyring::ready);
        ring.start();
        QCOMPARE(ready.count(), 0);
        QVERIFY(ready.wait(5000));
        QCOMPARE(ready.first().first().toBool(), false);
        QVERIFY(!ring.waitForReady(0));
        QCOMPARE(ring.errorText(), QStringLiteral("the provider offers no key store"));
    }
};

QTEST_GUILESS_MAIN(tst_Keyring)
#include "tst_keyring.moc"
