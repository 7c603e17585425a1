// SPDX-License-Identifier: LGPL-2.1-or-later
// Keys into and out of the keyring through the keyring application class, over the real plug-in
// and gpg in copies of the fixture home: every key of imported data with its outcome, secret keys
// imported and usable, several keys and secret keys exported, a key deleted with its secret key.

#include "fixturekeys.h"
#include "plugintest.h"
#include "testsupport.h"

#include <vesk/askers.h>
#include <vesk/keyring.h>
#include <vesk/message.h>

#include <QTest>

namespace {

const QString alice = QString::fromLatin1(Fixture::AliceFingerprint);
const QString bob = QString::fromLatin1(Fixture::BobFingerprint);
const QString carol = QString::fromLatin1(Fixture::CarolFingerprint);
const QString dave = QString::fromLatin1(Fixture::DaveFingerprint);
const QString frank = QString::fromLatin1(Fixture::FutureFingerprint);

QByteArray exported(const TestSupport::TestHome &home, const QStringList &args)
{
    QByteArray out;
    if (home.gpg(QStringList{QStringLiteral("--passphrase"), QString::fromLatin1(Fixture::AlicePassphrase)} +
                     args,
                 QByteArray(), &out) != 0)
        return QByteArray();
    return out;
}

const VESK::ImportedKey *recordOf(const VESK::ImportResult &r, const QString &fingerprint)
{
    for (const VESK::ImportedKey &k : r.keys) {
        if (k.fingerprint.compare(fingerprint, Qt::CaseInsensitive) == 0)
            return &k;
    }
    return nullptr;
}

} // namespace

class tst_KeyTransfer : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<VESK::Provider> provider;

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        provider = PluginTest::loadProvider(&error);
        QVERIFY2(provider, qPrintable(error));
    }

    // One import of four keys: one new, one unchanged, one with a new user id, one with a new
    // certification; each key says what happened to it and comes as the keyring holds it after the
    // import (Bob with the user id only the keyring had, and the one the data brought).
    void importOutcomes()
    {
        VESK_SKIP_ON_GPG_SQ("it has no --quick-sign-key (the fixture certifies a key with it)");
        TestSupport::TestHome source;
        QVERIFY(source.isValid());
        QCOMPARE(source.gpg({QStringLiteral("--quick-add-uid"), bob,
                             QStringLiteral("Bob Second <bob2@example.org>")}),
                 0);
        QCOMPARE(source.gpg({QStringLiteral("--passphrase"), QString::fromLatin1(Fixture::AlicePassphrase),
                             QStringLiteral("--quick-sign-key"), dave}),
                 0);
        const QByteArray data = exported(source, {QStringLiteral("--export"), carol, frank, bob, dave});
        QVERIFY(!data.isEmpty());

        TestSupport::TestHome target;
        QVERIFY(target.isValid());
        QCOMPARE(target.gpg({QStringLiteral("--yes"), QStringLiteral("--delete-key"), carol}), 0);
        QCOMPARE(target.gpg({QStringLiteral("--quick-add-uid"), bob,
                             QStringLiteral("Bob Third <bob3@example.org>")}),
                 0);
        target.setAsGnupgHome();

        VESK::Keyring keyring(provider.get());
        const VESK::ImportResult r = keyring.importKeys(data);
        QVERIFY2(r.ok(), qPrintable(r.errorText));
        QCOMPARE(r.keys.size(), 4);
        QCOMPARE(recordOf(r, carol)->changes, int(VESK::KeyImportRecord::NewKey));
        QCOMPARE(recordOf(r, carol)->key.primaryUserId(), QString::fromLatin1(Fixture::CarolUid));
        QVERIFY(recordOf(r, frank)->unchanged());
        QCOMPARE(recordOf(r, bob)->changes,
                 int(VESK::KeyImportRecord::NewUserIds | VESK::KeyImportRecord::NewSignatures));
        QCOMPARE(recordOf(r, dave)->changes, int(VESK::KeyImportRecord::NewSignatures));
        const QStringList bobIds = recordOf(r, bob)->key.userIds();
        QVERIFY2(bobIds.contains(QStringLiteral("Bob Third <bob3@example.org>")) &&
                     bobIds.contains(QStringLiteral("Bob Second <bob2@example.org>")),
                 qPrintable(bobIds.join(QLatin1Char('|'))));
        for (const VESK::ImportedKey &k : r.keys)
            QVERIFY2(!k.key.isNull() && k.key.inKeyring(), qPrintable(k.fingerprint));
        QCOMPARE(r.counts.considered, 4);
        QCOMPARE(r.counts.imported, 1);
        QCOMPARE(r.counts.unchanged, 1);
        QCOMPARE(r.counts.newUserIds, 1);
        QCOMPARE(r.counts.secretRead, 0);

        // The same data again changes nothing.
        const VESK::ImportResult again = keyring.importKeys(data);
        QCOMPARE(again.keys.size(), 4);
        for (const VESK::ImportedKey &k : again.keys)
            QVERIFY2(k.unchanged(), qPrintable(k.fingerprint));

        // What is not key data says so, and imports nothing.
        const VESK::ImportResult none = keyring.importKeys("not a key\n");
        QVERIFY(!none.ok());
        QVERIFY(none.keys.isEmpty());
    }

    // gpg imports what it read before a damaged part and exits 2: the keys it imported are
    // reported, and the import is not ok.
    void damagedTail()
    {
        VESK_SKIP_ON_GPG_SQ("it has no --delete-keys (\"not yet implemented\")");
        TestSupport::TestHome target;
        QVERIFY(target.isValid());
        const QByteArray carolData = exported(target, {QStringLiteral("--export"), carol});
        const QByteArray frankData = exported(target, {QStringLiteral("--export"), frank});
        QVERIFY(!carolData.isEmpty() && !frankData.isEmpty());
        QCOMPARE(target.gpg({QStringLiteral("--yes"), QStringLiteral("--delete-key"), carol}), 0);
        target.setAsGnupgHome();

        VESK::Keyring keyring(provider.get());
        const VESK::ImportResult r = keyring.importKeys(carolData + frankData.left(frankData.size() / 2));
        QVERIFY(!r.ok());
        QCOMPARE(r.keys.size(), 1);
        QCOMPARE(r.keys.first().changes, int(VESK::KeyImportRecord::NewKey));
        QCOMPARE(r.keys.first().key.primaryUserId(), QString::fromLatin1(Fixture::CarolUid));
    }

    // Secret keys, one protected, come in with their passphrases kept: listed as secret, and the
    // protected one signs with its own passphrase. A second import finds them there.
    void secretKeysImported()
    {
        VESK_SKIP_ON_GPG_SQ("it has no --export-secret-keys (\"not yet implemented\")");
        TestSupport::TestHome source;
        QVERIFY(source.isValid());
        const QByteArray data = exported(source, {QStringLiteral("--export-secret-keys"), alice, bob});
        QVERIFY(!data.isEmpty());

        TestSupport::TestHome target(true);
        QVERIFY(target.isValid());
        target.setAsGnupgHome();
        VESK::Keyring keyring(provider.get());
        const QList<VESK::PGPKey> read = keyring.readKeys(data);
        QCOMPARE(read.size(), 2);
        QVERIFY(read.at(0).isSecret() && read.at(1).isSecret());

        const VESK::ImportResult r = keyring.importKeys(data);
        QVERIFY2(r.ok(), qPrintable(r.errorText));
        QCOMPARE(r.keys.size(), 2);
        for (const VESK::ImportedKey &k : r.keys) {
            QVERIFY(k.changes & VESK::KeyImportRecord::NewKey);
            QVERIFY(k.secretKey && k.secretKeyNew);
        }
        QCOMPARE(r.counts.secretImported, 2);

        QVERIFY(keyring.waitForReady());
        QCOMPARE(keyring.find(alice).value(0).entryType(), VESK::KeyStoreEntry::TypePGPSecretKey);
        VESK::CallbackHandler handler;
        handler.setPasswordCallback([](const VESK::Event &, VESK::SecureArray *password) {
            *password = VESK::SecureArray(QByteArray(Fixture::AlicePassphrase));
            return true;
        });
        handler.start();
        VESK::Message message(provider.get());
        message.setSigner(keyring.secretKey(alice));
        const VESK::MessageResult signedMessage = message.sign("to be signed\n");
        QVERIFY2(signedMessage.ok(), qPrintable(signedMessage.errorText));

        const VESK::ImportResult again = keyring.importKeys(data);
        QCOMPARE(again.keys.size(), 2);
        for (const VESK::ImportedKey &k : again.keys) {
            QVERIFY(k.unchanged());
            QVERIFY(k.secretKey && !k.secretKeyNew);
        }
    }

    // Several public keys in one block; secret keys with their passphrase asked through the
    // handler, round-tripping into a fresh home; a declined passphrase hands out nothing.
    void exportsSeveralAndSecret()
    {
        VESK_SKIP_ON_GPG_SQ("it has no --export-secret-keys (\"not yet implemented\")");
        TestSupport::TestHome home;
        QVERIFY(home.isValid());
        home.setAsGnupgHome();
        VESK::Keyring keyring(provider.get());
        QVERIFY(keyring.waitForReady());
        const VESK::KeyStoreEntry a = keyring.find(alice).value(0), b = keyring.find(bob).value(0),
                                  c = keyring.find(carol).value(0), f = keyring.find(frank).value(0);

        const VESK::ExportResult pub = keyring.exportKeys({c, f}, false, true);
        QVERIFY2(pub.ok(), qPrintable(pub.errorText));
        QVERIFY(pub.data.startsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
        QCOMPARE(keyring.readKeys(pub.data).size(), 2);

        // gpg exits 0 having written nothing for a key without its secret key: that is no export.
        const VESK::ExportResult noSecret = keyring.exportKeys({c}, true);
        QVERIFY(!noSecret.ok());
        QVERIFY(noSecret.data.isEmpty());

        int asked = 0;
        enum { Decline, Wrong, Right } answer = Decline;
        VESK::CallbackHandler handler;
        handler.setPasswordCallback([&](const VESK::Event &e, VESK::SecureArray *password) {
            ++asked;
            // gpg asks for the protected key only, named by its entry.
            if (answer == Decline || e.keyStoreEntry().id() != QLatin1String(Fixture::AliceId))
                return false;
            *password = VESK::SecureArray(answer == Right ? QByteArray(Fixture::AlicePassphrase)
                                                          : QByteArray("not the passphrase"));
            return true;
        });
        handler.start();

        const VESK::ExportResult declined = keyring.exportKeys({a, b}, true);
        QVERIFY(!declined.ok());
        QVERIFY(declined.passphraseDeclined);
        QVERIFY(declined.data.isEmpty());
        QCOMPARE(asked, 1);

        // gpg exports Bob's key and exits 2 after the wrong passphrase: nothing is handed out.
        answer = Wrong;
        const VESK::ExportResult wrong = keyring.exportKeys({a, b}, true);
        QVERIFY(!wrong.ok());
        QCOMPARE(wrong.errorText, QStringLiteral("bad passphrase"));
        QVERIFY(wrong.data.isEmpty());

        answer = Right;
        asked = 0;
        const VESK::ExportResult sec = keyring.exportKeys({a, b}, true);
        QVERIFY2(sec.ok(), qPrintable(sec.errorText));
        QVERIFY(asked >= 1);

        TestSupport::TestHome fresh(true);
        QVERIFY(fresh.isValid());
        fresh.setAsGnupgHome();
        VESK::Keyring other(provider.get());
        const VESK::ImportResult in = other.importKeys(sec.data);
        QVERIFY2(in.ok(), qPrintable(in.errorText));
        QCOMPARE(in.counts.secretImported, 2);
        QVERIFY(other.waitForReady());
        QCOMPARE(other.find(alice).value(0).entryType(), VESK::KeyStoreEntry::TypePGPSecretKey);
        QCOMPARE(other.find(bob).value(0).entryType(), VESK::KeyStoreEntry::TypePGPSecretKey);
    }

    // With its secret key, or not at all: a key whose secret key is there is not removed alone.
    void removesWithSecretKey()
    {
        VESK_SKIP_ON_GPG_SQ("it has no --delete-keys (\"not yet implemented\")");
        TestSupport::TestHome home;
        QVERIFY(home.isValid());
        home.setAsGnupgHome();
        {
            VESK::Keyring keyring(provider.get());
            QVERIFY(keyring.waitForReady());
            const VESK::KeyStoreEntry b = keyring.find(bob).value(0);
            QVERIFY(!keyring.removeKey(b));
            QVERIFY(keyring.removeKey(b, true));
            // A public key alone goes with --secret too.
            QVERIFY(keyring.removeKey(keyring.find(carol).value(0), true));
        }
        VESK::Keyring after(provider.get());
        QVERIFY(after.waitForReady());
        QVERIFY(after.find(bob).isEmpty());
        QVERIFY(after.find(carol).isEmpty());
        QCOMPARE(after.find(alice).value(0).entryType(), VESK::KeyStoreEntry::TypePGPSecretKey);
        QByteArray out;
        home.gpg({QStringLiteral("--with-colons"), QStringLiteral("--list-secret-keys"), bob}, QByteArray(),
                 &out);
        QVERIFY(!out.contains("sec:"));
    }
};

QTEST_GUILESS_MAIN(tst_KeyTransfer)
#include "tst_keytransfer.moc"
