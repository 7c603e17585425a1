// SPDX-License-Identifier: LGPL-2.1-or-later
// The keyring application class over the real plug-in and gpg in a copy of the fixture home:
// loading, its failure and time limit, searching, and change notices.

#include "fixturekeys.h"
#include "fixturesigners.h"
#include "plugintest.h"
#include "testsupport.h"

#include <vesk/keyring.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

class tst_Keyring : public QObject
{
    Q_OBJECT

private:
    // The keyrings get a raw pointer to this provider, so it has to outlive every one of them.
    std::unique_ptr<VESK::Provider> provider;
    std::unique_ptr<TestSupport::TestHome> home;

private Q_SLOTS:
    // When this fails, Qt Test runs none of the test functions, so they can use the provider
    // without checking it.
    void initTestCase()
    {
        QString error;
        provider = PluginTest::loadProvider(&error);
        QVERIFY2(provider, qPrintable(error));
    }

    // Qt Test calls this before each row of a data-driven test too, so a test may add or delete
    // keys without affecting the next one. If a check fails here, the test function is not run.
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
        // start() returns while the load is still going on: the keyring is loading and ready has
        // not been emitted, so a caller can still connect after calling it.
        QVERIFY(async.isLoading());
        QCOMPARE(ready.count(), 0);
        QVERIFY(ready.wait(60000));
        // The signal's argument tells whether the load succeeded.
        QCOMPARE(ready.first().first().toBool(), true);
        QVERIFY(async.isReady());
        QVERIFY(async.errorText().isEmpty());
        // Starting a loaded keyring again answers at once, from the event loop.
        async.start();
        QCOMPARE(ready.count(), 1);
        QVERIFY(ready.wait(5000));
        QCOMPARE(ready.count(), 2);

        VESK::Keyring blocking(provider.get());
        // Construction alone loads nothing. waitForReady() begins the load itself, with no start()
        // before it.
        QVERIFY(blocking.entries().isEmpty());
        QVERIFY(blocking.waitForReady());
        QCOMPARE(blocking.entries().size(), async.entries().size());
        // A lower bound, so that adding fixture keys does not break the test.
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
        // The last eight digits of the id are enough to name a key.
        QTest::newRow("short id") << alice.right(8) << alice << true;
        QString spaced = QString::fromLatin1(Fixture::AliceFingerprint);
        // Inserts from the end backwards, so the positions still to come do not shift. With 40
        // digits, at runs 36, 32 and so on down to 4: nine gaps make ten groups of four, and the
        // gap at 20 is the double one in the middle.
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
        // Digits 8 to 23 of 40. They are as long as a key id but stop just before the last
        // sixteen, which are the real one.
        QTest::newRow("digits inside a subkey fingerprint")
            << QString::fromLatin1(Fixture::AliceSubkeyFingerprint).mid(8, 16) << QString() << false;
        // A user id search takes any part of the text and ignores case.
        QTest::newRow("user id part") << QStringLiteral("ALICE@example") << alice << true;
        QTest::newRow("public only") << QStringLiteral("carol") << QString::fromLatin1(Fixture::CarolId)
                                     << false;
        // More than one user id holds this text, and the single-key lookups return a key only when
        // exactly one matches.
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
        // A null key has an empty id, so one comparison covers both kinds of row. An empty
        // publicId does not tell no match from several.
        QCOMPARE(ring.publicKey(query).keyId(), publicId);
        QCOMPARE(ring.secretKey(query).isNull(), !hasSecret);
        // Carol's rows have a publicId but no secret key, so this comparison would fail for them
        // without the condition.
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
        // Comparing whole lists also proves that there is exactly one subkey.
        QCOMPARE(alice.subkeyIds(), QStringList(QString::fromLatin1(Fixture::AliceSubkeyId)));
        QCOMPARE(alice.subkeyFingerprints(),
                 QStringList(QString::fromLatin1(Fixture::AliceSubkeyFingerprint)));
        // Goes over all entries, since one lower-case digit in any fingerprint makes it differ
        // from its upper-case form.
        for (const VESK::KeyStoreEntry &e : ring.entries())
            QCOMPARE(e.pgpPublicKey().fingerprint(), e.pgpPublicKey().fingerprint().toUpper());
    }

    // A query that matches a key by id is not also a user id search: a key whose user id holds the
    // same digits does not make the match ambiguous.
    void idMatchSearchesNoUserIds()
    {
        const QString alice = QString::fromLatin1(Fixture::AliceId);
        // The new user id contains Alice's complete key id. The key is made before the keyring
        // loads, so that the load picks it up.
        QCOMPARE(home->gpg(QStringList()
                           << QStringLiteral("--passphrase") << QString() << QStringLiteral("--quick-gen-key")
                           << QStringLiteral("Note %1 <note@example.org>").arg(alice)
                           << QStringLiteral("ed25519") << QStringLiteral("sign") << QStringLiteral("never")),
                 0);
        VESK::Keyring ring(provider.get());
        QVERIFY(ring.waitForReady());
        // Shows that the new key really is listed. Without it the two checks below would pass even
        // if there were no competing key.
        QCOMPARE(ring.find(QStringLiteral("note@example.org")).size(), 1);
        QCOMPARE(ring.publicKey(alice).keyId(), alice);
        QCOMPARE(ring.publicKey(QStringLiteral("0x") + alice.right(8)).keyId(), alice);
    }

    // What each fixture key is made of and can do now, as the keyring lists it: the primary key and
    // the subkeys as "algorithm/bits/curve capabilities state", then canEncrypt, canSign, the owner
    // trust and each user id's validity.
    void keyDetail_data()
    {
        QTest::addColumn<QString>("keyId");
        QTest::addColumn<QString>("parts");
        QTest::addColumn<bool>("canEncrypt");
        QTest::addColumn<bool>("canSign");
        QTest::addColumn<int>("ownerTrust");
        QTest::addColumn<int>("uidValidity");
        QTest::addColumn<QString>("uidState");

        // The columns are declared int, and Qt Test wants the type streamed into a row to match
        // the column's type.
        const int ultimate = VESK::PGPTrustUltimate;
        const int full = VESK::PGPTrustFull;
        const int unknown = VESK::PGPTrustUnknown;
        // An RSA key has no curve, which leaves the slash after 2048 with nothing behind it. The
        // "-" stands for a part that is neither revoked, expired nor disabled.
        QTest::newRow("rsa with an encryption subkey") << Fixture::AliceId << "RSA/2048/ sc -; RSA/2048/ e -"
                                                       << true << true << ultimate << ultimate << "";
        QTest::newRow("ed25519 with cv25519")
            << Fixture::BobId << "EdDSA/255/ed25519 sc -; ECDH/255/cv25519 e -" << true << true << ultimate
            << ultimate << "";
        QTest::newRow("sign-only") << Fixture::JoergId << "EdDSA/255/ed25519 sc -" << false << true
                                   << ultimate << ultimate << "";
        // Owner trust and validity are separate values: the owner's certification makes the user
        // id fully valid while the trust in its holder stays unknown.
        QTest::newRow("certified by the owner, owner trust not set")
            << Fixture::CarolId << "RSA/2048/ sc -; RSA/2048/ e -" << true << true << unknown << full << "";
        // Such a date does not fit a signed 32-bit count of seconds. Cut down to that size it
        // could look long past, and the state would then be "e" instead of "-".
        QTest::newRow("expires after 2038")
            << Fixture::FutureId << "EdDSA/255/ed25519 sc -; ECDH/255/cv25519 e -" << true << true << unknown
            << full << "";
        QTest::newRow("expired") << Fixture::EveId << "EdDSA/255/ed25519 sc e; ECDH/255/cv25519 e e" << false
                                 << false << unknown << unknown << "e";
        QTest::newRow("revoked") << Fixture::RitaId << "EdDSA/255/ed25519 sc r; ECDH/255/cv25519 e r" << false
                                 << false << unknown << unknown << "r";
        // gpg signs with a disabled key but takes none as a recipient.
        QTest::newRow("disabled") << Fixture::DoraId << "EdDSA/255/ed25519 sc d" << false << true << unknown
                                  << unknown << "";
    }

    void keyDetail()
    {
        VESK_SKIP_ON_GPG_SQ(
            "it shows no validity for a user id the owner certified (column 2 \"-\", gpg says \"f\")");
        QFETCH(QString, keyId);
        QFETCH(QString, parts);
        QFETCH(bool, canEncrypt);
        QFETCH(bool, canSign);
        QFETCH(int, ownerTrust);
        QFETCH(int, uidValidity);
        QFETCH(QString, uidState);
        VESK::Keyring ring(provider.get());
        QVERIFY(ring.waitForReady());
        const VESK::PGPKey key = ring.publicKey(keyId);
        // Stops here if the lookup found no key, before details are read from a null one.
        QCOMPARE(key.keyId(), keyId);

        // Capabilities are added in the fixed order e, s, c, a, whatever order gpg lists them in,
        // so a key that signs and certifies gives "sc". State letters are likewise in the order r,
        // e, d.
        auto describe = [](const VESK::PGPSubkey &p) {
            QString caps;
            if (p.capabilities & VESK::PGPSubkey::CanEncrypt)
                caps += QLatin1Char('e');
            if (p.capabilities & VESK::PGPSubkey::CanSign)
                caps += QLatin1Char('s');
            if (p.capabilities & VESK::PGPSubkey::CanCertify)
                caps += QLatin1Char('c');
            if (p.capabilities & VESK::PGPSubkey::CanAuth)
                caps += QLatin1Char('a');
            QString state = QString(p.isRevoked ? QStringLiteral("r") : QString()) +
                            (p.isExpired ? QStringLiteral("e") : QString()) +
                            (p.isDisabled ? QStringLiteral("d") : QString());
            // The last arg() fills %3 to %5 in a single pass, so text put in for one is not
            // searched for the next marker. EdDSA, 255, ed25519, "sc" and no state give
            // "EdDSA/255/ed25519 sc -".
            return QStringLiteral("%1/%2/%3 %4 %5")
                .arg(p.algorithmName())
                .arg(p.bits)
                .arg(p.curve, caps, state.isEmpty() ? QStringLiteral("-") : state);
        };
        // The primary key goes first and the subkeys follow, the order the parts column uses.
        QStringList got{describe(key.primaryKey())};
        QCOMPARE(key.primaryKey().keyId, keyId);
        QCOMPARE(key.primaryKey().fingerprint.toUpper(), key.fingerprint().toUpper());
        for (const VESK::PGPSubkey &sub : key.subkeys()) {
            got << describe(sub);
            QCOMPARE(sub.fingerprint.size(), 40);
            // The key id of a key with a 40-digit fingerprint is the tail of that fingerprint.
            QVERIFY(sub.fingerprint.endsWith(sub.keyId));
            QVERIFY(sub.creationDate.isValid());
        }
        QCOMPARE(got.join(QStringLiteral("; ")), parts);
        QCOMPARE(key.canEncrypt(), canEncrypt);
        QCOMPARE(key.canSign(), canSign);
        QCOMPARE(int(key.ownerTrust()), ownerTrust);
        // Must come before first(), which may not be called on an empty list.
        QCOMPARE(key.userIdDetails().size(), 1);
        const VESK::PGPUserId uid = key.userIdDetails().first();
        QCOMPARE(uid.text, key.primaryUserId());
        QCOMPARE(int(uid.validity), uidValidity);
        QCOMPARE(QString(uid.isRevoked ? QStringLiteral("r") : QString()) +
                     (uid.isExpired ? QStringLiteral("e") : QString()),
                 uidState);

        // A secret key's entry lists the same parts.
        const VESK::PGPKey secret = ring.secretKey(keyId);
        // Some fixture keys, Carol's among them, have only a public part.
        if (!secret.isNull()) {
            QCOMPARE(secret.subkeys().size(), key.subkeys().size());
            QCOMPARE(secret.canEncrypt(), canEncrypt);
            QCOMPARE(secret.ownerTrust(), key.ownerTrust());
        }
    }

    void reportsChanges()
    {
        VESK_SKIP_ON_GPG_SQ("it has no --delete-keys (\"not yet implemented\")");
        VESK::Keyring ring(provider.get());
        QVERIFY(ring.waitForReady());
        const int before = ring.entries().size();
        // Attached after the load, so that only later changes are counted.
        QSignalSpy changed(&ring, &VESK::Keyring::changed);
        // Carol's key fits because gpg refuses to delete a public key while its secret key exists.
        // The deletion is done by a separate gpg run, so the keyring has to notice it by itself.
        QCOMPARE(home->gpg({QStringLiteral("--yes"), QStringLiteral("--delete-keys"),
                            QString::fromLatin1(Fixture::CarolFingerprint)}),
                 0);
        QVERIFY(changed.wait(30000));
        // Retries while events are processed, so the test does not depend on the list being
        // already shorter when changed arrives.
        QTRY_COMPARE_WITH_TIMEOUT(ring.entries().size(), before - 1, 10000);
        QVERIFY(ring.publicKey(QStringLiteral("carol")).isNull());
    }

    void failureSaysWhy()
    {
        // In place before the keyring exists and until the function ends, so both the load and
        // checkProgram() run without gpg.
        TestSupport::NoGpgOnPath noGpg;
        VESK::Keyring ring(provider.get());
        QSignalSpy ready(&ring, &VESK::Keyring::ready);
        QVERIFY(!ring.waitForReady());
        // The blocking call also emits ready, once, and with false on failure.
        QCOMPARE(ready.count(), 1);
        QCOMPARE(ready.first().first().toBool(), false);
        QVERIFY(!ring.isReady());
        QCOMPARE(ring.errorText(),
                 QStringLiteral("cannot load the keys: gpg could not be run (is it installed?)"));
        QCOMPARE(ring.loadError(), VESK::Keyring::LoadError::ProgramNotStarted);
        QVERIFY(ring.entries().isEmpty());
        // Nothing to ask either.
        const VESK::ProgramInfo gpg = ring.checkProgram();
        QVERIFY(gpg.program.isEmpty());
        QVERIFY(!gpg.started && !gpg.answered);
    }

    // A gpg that runs and fails is not a missing gpg, whatever it writes: its own words name the
    // reason, and its text about a failed start is only text.
    void failingGpgIsNotMissing()
    {
        TestSupport::FakeOnPath onPath;
        QVERIFY(onPath.isValid());
        // Writes two lines and exits with 2. The first only looks like a failed process start. The
        // expected error text leaves it out and takes the second line without its "gpg: " prefix.
        TestSupport::FakeGpg fake("stderr GPG Process Error: FailedToStart\\n\n"
                                  "stderr gpg: keydb_search failed: Invalid argument\\n\nexit 2\n");
        QVERIFY(fake.isValid());
        VESK::Keyring ring(provider.get());
        QVERIFY(!ring.waitForReady());
        QCOMPARE(ring.loadError(), VESK::Keyring::LoadError::Failed);
        QCOMPARE(ring.errorText(),
                 QStringLiteral("cannot load the keys: keydb_search failed: Invalid argument"));
        // Loading again forgets why the last one failed.
        fake.setScript("hang\n");
        // The same keyring is used again, so its error has to change from Failed to TimedOut.
        QVERIFY(!ring.waitForReady(300));
        QCOMPARE(ring.loadError(), VESK::Keyring::LoadError::TimedOut);
    }

    // The program the provider runs, as it says of itself: the real gpg, and a gpg-sq stand-in.
    void checkProgram()
    {
        VESK::Keyring ring(provider.get());
        const VESK::ProgramInfo gpg = ring.checkProgram();
        QCOMPARE(gpg.program, QStandardPaths::findExecutable(QStringLiteral("gpg")));
        QVERIFY(gpg.started && gpg.answered);
        QCOMPARE(gpg.name, QStringLiteral("gpg (GnuPG)"));
        // Three numbers, the first being 2, as in 2.2.40.
        QVERIFY2(QRegularExpression(QStringLiteral("^2\\.[0-9]+\\.[0-9]+$")).match(gpg.version).hasMatch(),
                 qPrintable(gpg.version));
        QVERIFY(!gpg.sequoiaChameleon);
        // Compares resolved paths, as the temporary directory may be reached through a symbolic
        // link.
        QCOMPARE(QFileInfo(gpg.home).canonicalFilePath(), QFileInfo(home->path()).canonicalFilePath());
        // Asking about the program neither starts a load nor needs one.
        QVERIFY(!ring.isLoading() && !ring.isReady());

        // The keyring that has just described the real gpg is asked again, so the answer must come
        // from a new run and not from the first one.
        TestSupport::FakeOnPath onPath;
        QVERIFY(onPath.isValid());
        // The bytes c2 a0 are a no-break space in UTF-8. The name is what stands before 2.2.40 on
        // the first line, and the 0.13.1 on the second line must not be taken for the version.
        TestSupport::FakeGpg fake(
            "stdout gpg (GnuPG-compatible\\xc2\\xa0Sequoia\\xc2\\xa0Chameleon) 2.2.40\\n"
            "Sequoia gpg Chameleon 0.13.1\\nHome: /nonexistent/home\\n\n");
        QVERIFY(fake.isValid());
        const VESK::ProgramInfo sq = ring.checkProgram();
        QCOMPARE(QFileInfo(sq.program).fileName(), QStringLiteral("gpg"));
        QVERIFY(sq.answered);
        QCOMPARE(sq.name, QStringLiteral("gpg (GnuPG-compatible\u00a0Sequoia\u00a0Chameleon)"));
        QCOMPARE(sq.version, QStringLiteral("2.2.40"));
        QVERIFY(sq.sequoiaChameleon);
        // Compared as plain text, because resolving a path that does not exist gives an empty
        // string.
        QCOMPARE(sq.home, QStringLiteral("/nonexistent/home"));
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
        // Far above the 300 ms limit to allow for slow machines, yet it still catches a wait that
        // ignores the limit.
        QVERIFY(t.elapsed() < 10000);
        // The limit ends the wait, not the load.
        QVERIFY(ring.isLoading());
        QCOMPARE(ring.errorText(), QStringLiteral("the keys were not loaded within 300 ms"));
    }

    void providerWithoutKeyStore()
    {
        VESK::Keyring ring(nullptr);
        QSignalSpy ready(&ring, &VESK::Keyring::ready);
        ring.start();
        // Even a failure known from the start is reported from the event loop, not from within
        // start().
        QCOMPARE(ready.count(), 0);
        QVERIFY(ready.wait(5000));
        QCOMPARE(ready.first().first().toBool(), false);
        QVERIFY(!ring.waitForReady(0));
        QCOMPARE(ring.errorText(), QStringLiteral("the provider offers no key store"));
    }
};

// Gives the tests an event loop, which the signal waits need, without a GUI. The moc file is
// included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_Keyring)
#include "tst_keyring.moc"
