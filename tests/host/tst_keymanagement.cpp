// SPDX-License-Identifier: LGPL-2.1-or-later
// Key management through the application classes, over the real plug-in and gpg in a copy of the
// fixture home: a generated key that encrypts, signs and is listed; owner trust and certification
// in the next listing and in a verdict; expiry and revocation; symmetric encryption with gpg on the
// other side; several signers.

#include "fixturekeys.h"
#include "plugintest.h"
#include "testsupport.h"

#include <vesk/askers.h>
#include <vesk/keyring.h>
#include <vesk/message.h>

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>

namespace {

// Changes keys through VESK::Keyring and then looks at the effect in its next listing and in what
// VESK::Message says of a signature. The provider is loaded once; init() gives each test a home, a
// keyring and a password handler of its own, and cleanup() removes them. Passphrases pass through
// two shared members: a test queues them in answers, the handler takes them from the front and
// notes each prompt in styles, and the test then checks how often and in what style it was asked.
// Tests that need several steps fetch the key again after a change.
const char newPassphrase[] = "fresh passphrase";

} // namespace

class tst_KeyManagement : public QObject
{
    Q_OBJECT

private:
    // Declared first and so destroyed last: the keyring and the messages are given its raw pointer
    // and must not outlive it.
    std::unique_ptr<VESK::Provider> provider;
    std::unique_ptr<TestSupport::TestHome> home;
    std::unique_ptr<VESK::Keyring> keyring;
    std::unique_ptr<VESK::CallbackHandler> handler;
    // Each prompt's style; the answer is the first passphrase left in answers (none: declined).
    QList<VESK::Event::PasswordStyle> styles;
    QList<QByteArray> answers;

    // Looks the key up at each call. A PGPKey fetched before a change is no evidence of the state
    // after it, so the checks call this again.
    VESK::PGPKey publicKey(const QString &q) const { return keyring->publicKey(q); }

    // A key made without a passphrase (fast), listed afterwards.
    QString makeKey(const QString &uid)
    {
        // Without protection there is no prompt, so answers and styles stay as the test left them.
        // The expiry keeps its default, which expiryAndRevocation() expects to mean no expiry
        // date. A failure returns an empty string, which callers have to check.
        VESK::KeyGenerationSpec wanted;
        wanted.userId = uid;
        wanted.algorithm = VESK::KeyAlgorithm::Ed25519;
        wanted.protect = false;
        const VESK::KeyOperationResult r = keyring->generateKey(wanted);
        return r.ok ? r.fingerprint : QString();
    }

    VESK::MessageResult signWith(const QList<VESK::PGPKey> &signers, const QByteArray &data)
    {
        // A new Message for each call, so that no signers or recipients carry over from an earlier
        // step.
        VESK::Message m(provider.get());
        m.setSigners(signers);
        return m.sign(data);
    }

    VESK::MessageResult verify(const QByteArray &signedData)
    {
        VESK::Message m(provider.get());
        return m.verify(signedData);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        provider = PluginTest::loadProvider(&error);
        QVERIFY2(provider, qPrintable(error));
    }

    void init()
    {
        // The home comes before the keyring, and is made the current one first, so that the
        // listing awaited below is of this test's copy and not of the user's own keys.
        home = std::make_unique<TestSupport::TestHome>();
        QVERIFY(home->isValid());
        home->setAsGnupgHome();
        keyring = std::make_unique<VESK::Keyring>(provider.get());
        QVERIFY(keyring->waitForReady());
        // Qt Test uses one object for all the slots and rows, so prompts and unused answers of the
        // previous one would still be here.
        styles.clear();
        answers.clear();
        handler = std::make_unique<VESK::CallbackHandler>();
        handler->setPasswordCallback([this](const VESK::Event &e, VESK::SecureArray *password) {
            // Noted before the decision, so a declined prompt counts too; generationRefusals()
            // relies on that.
            styles += e.passwordStyle();
            // With nothing queued the prompt is declined. A prompt that the test did not foresee
            // thus makes the operation fail instead of leaving it waiting.
            if (answers.isEmpty())
                return false;
            *password = VESK::SecureArray(answers.takeFirst());
            return true;
        });
        handler->start();
    }

    void cleanup()
    {
        // Takes things down in the reverse order of init(): the keyring goes before the home it
        // works in.
        handler.reset();
        keyring.reset();
        home.reset();
    }

    // A generated key is in the listing with its secret key and an encryption subkey, encrypts,
    // signs, and its signature verifies as good (a key made here is ultimately trusted).
    void generatedKeyWorks_data()
    {
        // The algorithm travels as an int, which Qt Test can store without further registration,
        // and is cast back when the request is filled in.
        QTest::addColumn<int>("algorithm");
        QTest::addColumn<bool>("protect");
        QTest::addColumn<QString>("expiry");
        QTest::newRow("ed25519, no passphrase")
            << int(VESK::KeyAlgorithm::Ed25519) << false << QStringLiteral("2y");
        QTest::newRow("default, passphrase")
            << int(VESK::KeyAlgorithm::Default) << true << QStringLiteral("never");
    }

    void generatedKeyWorks()
    {
        VESK_SKIP_ON_GPG_SQ("its key generation adds no encryption subkey of a chosen kind and asks for no "
                            "passphrase on the command channel");
        QFETCH(int, algorithm);
        QFETCH(bool, protect);
        QFETCH(QString, expiry);
        // The new passphrase once; then signing asks it to unlock the key.
        answers = {newPassphrase, newPassphrase};
        // Attached before the key is made, since a change reported during generateKey() would
        // otherwise be missed.
        QSignalSpy changed(keyring.get(), &VESK::Keyring::changed);
        VESK::KeyGenerationSpec wanted;
        wanted.userId = QStringLiteral("New Key <new@example.org>");
        wanted.algorithm = VESK::KeyAlgorithm(algorithm);
        wanted.expiry = expiry;
        wanted.protect = protect;
        const VESK::KeyOperationResult made = keyring->generateKey(wanted);
        QVERIFY2(made.ok, qPrintable(made.errorText + made.diagnosticText));
        // A version 4 OpenPGP fingerprint is a 160-bit SHA-1 hash, written as 40 hexadecimal
        // digits.
        QCOMPARE(made.fingerprint.size(), 40);
        QVERIFY(changed.count() >= 1);
        // Choosing a new passphrase is asked with StylePassword. Unlocking something that exists
        // uses StylePassphrase, as the certification test shows.
        QCOMPARE(styles, protect ? QList<VESK::Event::PasswordStyle>{VESK::Event::StylePassword}
                                 : QList<VESK::Event::PasswordStyle>{});

        const VESK::PGPKey pub = publicKey(made.fingerprint);
        QVERIFY(!pub.isNull());
        QVERIFY(!keyring->secretKey(made.fingerprint).isNull());
        QCOMPARE(pub.userIds(), QStringList{wanted.userId});
        // A null date means that the key does not expire: "2y" must give a date and "never" must
        // not.
        QCOMPARE(pub.expirationDate().isNull(), expiry == QLatin1String("never"));
        QVERIFY(pub.isTrusted());

        VESK::Message enc(provider.get());
        enc.setRecipients({pub});
        const VESK::MessageResult cipher = enc.encrypt("to the new key\n");
        QVERIFY2(cipher.ok(), qPrintable(cipher.errorText));
        QByteArray plain;
        // The loopback mode lets gpg take the passphrase from its arguments instead of opening a
        // dialog. The handler is not involved, so this decryption adds nothing to styles.
        QCOMPARE(home->gpg({QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
                            QStringLiteral("--passphrase"), QString::fromLatin1(newPassphrase),
                            QStringLiteral("--decrypt")},
                           cipher.output, &plain),
                 0);
        QCOMPARE(plain, QByteArray("to the new key\n"));

        const VESK::MessageResult sig = signWith({keyring->secretKey(made.fingerprint)}, "signed\n");
        QVERIFY2(sig.ok(), qPrintable(sig.errorText));
        QVERIFY(verify(sig.output).verified());
        // For the protected key that is one prompt for making it and one for signing. The key
        // without a passphrase causes neither.
        QCOMPARE(styles.size(), protect ? 2 : 0);
    }

    // Nothing runs for a request gpg would misread, and a declined passphrase makes no key.
    void generationRefusals_data()
    {
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("expiry");
        QTest::addColumn<bool>("declined");
        // The first five rows must be turned down before a prompt appears, so they expect no style
        // to be noted. Only the last row is a valid request, and it fails because answers is
        // empty.
        QTest::newRow("empty user id") << QStringLiteral("") << QStringLiteral("never") << false;
        QTest::newRow("user id like an option")
            << QStringLiteral("--batch <x@example.org>") << QStringLiteral("never") << false;
        QTest::newRow("line feed in user id")
            << QStringLiteral("A\nB <x@example.org>") << QStringLiteral("never") << false;
        QTest::newRow("bad expiry") << QStringLiteral("A <x@example.org>") << QStringLiteral("tomorrow")
                                    << false;
        QTest::newRow("negative expiry")
            << QStringLiteral("A <x@example.org>") << QStringLiteral("-1y") << false;
        QTest::newRow("passphrase declined")
            << QStringLiteral("A <x@example.org>") << QStringLiteral("never") << true;
    }

    void generationRefusals()
    {
        QFETCH(QString, uid);
        QFETCH(QString, expiry);
        QFETCH(bool, declined);
        const int before = keyring->entries().size();
        // Protection is left at its default, which has to ask for a passphrase or the last row
        // would have nothing to decline.
        VESK::KeyGenerationSpec wanted;
        wanted.userId = uid;
        wanted.expiry = expiry;
        const VESK::KeyOperationResult r = keyring->generateKey(wanted);
        QVERIFY(!r.ok);
        QVERIFY(!r.errorText.isEmpty());
        // The flag lets a program tell a user who said no from a request that was wrong in itself.
        QCOMPARE(r.passphraseDeclined, declined);
        QVERIFY(r.fingerprint.isEmpty());
        QCOMPARE(styles.size(), declined ? 1 : 0);
        // Neither a refused request nor a declined one may leave a half-made key in the listing.
        QCOMPARE(keyring->entries().size(), before);
    }

    // Owner trust and certification reach the listing and the verdict: a key whose owner trust is
    // taken back to undefined is not valid, its signature not good; once Alice (ultimately
    // trusted) has certified it, it is valid again and so is its signature.
    void trustAndCertificationInVerdict()
    {
        VESK_SKIP_ON_GPG_SQ("its key generation adds no encryption subkey of a chosen kind");
        const QString fpr = makeKey(QStringLiteral("Trusted Later <later@example.org>"));
        QVERIFY(!fpr.isEmpty());
        const VESK::MessageResult signedMsg = signWith({keyring->secretKey(fpr)}, "hello\n");
        QVERIFY(signedMsg.ok());
        QVERIFY(verify(signedMsg.output).verified());

        QCOMPARE(publicKey(fpr).ownerTrust(), VESK::PGPTrustUltimate);
        VESK::KeyOperationResult r = keyring->setOwnerTrust(publicKey(fpr), VESK::OwnerTrust::Undefined);
        QVERIFY2(r.ok, qPrintable(r.errorText));
        QVERIFY(!publicKey(fpr).isTrusted());
        QCOMPARE(publicKey(fpr).ownerTrust(), VESK::PGPTrustUndefined);
        const VESK::MessageResult untrusted = verify(signedMsg.output);
        // ok() and verified() answer different questions. The signature could be checked, so the
        // run is fine, but the key is no longer valid, so the signature does not count as good.
        QVERIFY(untrusted.ok());
        QVERIFY(!untrusted.verified());

        // One passphrase is enough: the key from makeKey() has none, so only Alice's key has to be
        // unlocked.
        answers = {Fixture::AlicePassphrase};
        r = keyring->certify(publicKey(fpr), keyring->secretKey(QString::fromLatin1(Fixture::AliceId)), {},
                             true);
        QVERIFY2(r.ok, qPrintable(r.errorText + r.diagnosticText));
        // Also shows that the steps before, signing with the unprotected key and setting owner
        // trust, asked for nothing.
        QCOMPARE(styles, QList<VESK::Event::PasswordStyle>{VESK::Event::StylePassphrase});
        QVERIFY(publicKey(fpr).isTrusted());
        // These are the same signed bytes as before. Only the certification is new, so it alone
        // has changed the verdict.
        QVERIFY(verify(signedMsg.output).verified());

        // Ultimate trust makes Dave's uncertified key valid.
        const VESK::PGPKey dave = publicKey(QString::fromLatin1(Fixture::DaveId));
        QVERIFY(!dave.isTrusted());
        // Owner trust says how far Dave's certifications of other keys count, not whether his own
        // key is genuine. Marginal trust is therefore listed but leaves his key not valid, while
        // ultimate trust makes it valid by definition.
        r = keyring->setOwnerTrust(dave, VESK::OwnerTrust::Marginal);
        QVERIFY(r.ok);
        QCOMPARE(publicKey(QString::fromLatin1(Fixture::DaveId)).ownerTrust(), VESK::PGPTrustMarginal);
        QVERIFY(!publicKey(QString::fromLatin1(Fixture::DaveId)).isTrusted());
        r = keyring->setOwnerTrust(dave, VESK::OwnerTrust::Ultimate);
        QVERIFY(r.ok);
        QVERIFY(publicKey(QString::fromLatin1(Fixture::DaveId)).isTrusted());
    }

    void certificationRefusals_data()
    {
        QTest::addColumn<QString>("signerPassphrase");
        QTest::addColumn<QStringList>("userIds");
        QTest::newRow("wrong passphrase") << QStringLiteral("not it") << QStringList();
        // The empty passphrase stands for no answer at all: nothing is queued for this row, so the
        // handler declines.
        QTest::newRow("declined") << QStringLiteral("") << QStringList();
        QTest::newRow("user id the key lacks")
            << QString::fromLatin1(Fixture::AlicePassphrase) << QStringList{QStringLiteral("Nobody")};
        // Unlike "Nobody", this text would be an option if it were read as part of a command line.
        // It must be refused just as a user id that the key does not have.
        QTest::newRow("user id like an option")
            << QString::fromLatin1(Fixture::AlicePassphrase) << QStringList{QStringLiteral("--yes")};
    }

    void certificationRefusals()
    {
        VESK_SKIP_ON_GPG_SQ(
            "it asks for no passphrase on the command channel, so a declined request is never made");
        QFETCH(QString, signerPassphrase);
        QFETCH(QStringList, userIds);
        if (!signerPassphrase.isEmpty())
            answers = {signerPassphrase.toUtf8()};
        const VESK::PGPKey dave = publicKey(QString::fromLatin1(Fixture::DaveId));
        const VESK::KeyOperationResult r =
            keyring->certify(dave, keyring->secretKey(QString::fromLatin1(Fixture::AliceId)), userIds);
        QVERIFY(!r.ok);
        QVERIFY(!r.errorText.isEmpty());
        // A wrong passphrase is still an answer, so that row expects false, as do the two rows
        // with bad user ids.
        QCOMPARE(r.passphraseDeclined, signerPassphrase.isEmpty());
        // The failure must have left no certification behind, which would make Dave's key valid
        // through Alice.
        QVERIFY(!publicKey(QString::fromLatin1(Fixture::DaveId)).isTrusted());
    }

    void expiryAndRevocation()
    {
        VESK_SKIP_ON_GPG_SQ("its key generation adds no encryption subkey of a chosen kind");
        const QString fpr = makeKey(QStringLiteral("Short Lived <short@example.org>"));
        QVERIFY(!fpr.isEmpty());
        QVERIFY(publicKey(fpr).expirationDate().isNull());
        VESK::KeyOperationResult r = keyring->setExpiry(publicKey(fpr), QStringLiteral("1y"));
        QVERIFY2(r.ok, qPrintable(r.errorText + r.diagnosticText));
        const QDateTime expiry = publicKey(fpr).expirationDate();
        const qint64 days = QDateTime::currentDateTimeUtc().daysTo(expiry);
        // daysTo() counts changes of date, not spans of 24 hours. If midnight passes between
        // setExpiry() and this reading, 365 turns into 364; a day is allowed on the other side as
        // well.
        QVERIFY2(days >= 364 && days <= 366, qPrintable(expiry.toString(Qt::ISODate)));
        // The subkey's too, as gpg lists it.
        QByteArray listing;
        QCOMPARE(
            home->gpg({QStringLiteral("--with-colons"), QStringLiteral("--list-keys"), fpr}, {}, &listing),
            0);
        for (const QByteArray &line : listing.split('\n')) {
            // The listing has one record per line with fields split by colons. A subkey's record
            // starts with "sub", and its seventh field, index 6, is the expiry date, which is
            // empty if there is none.
            if (line.startsWith("sub:"))
                QVERIFY2(!line.split(':').value(6).isEmpty(), line.constData());
        }
        QVERIFY(!keyring->setExpiry(publicKey(fpr), QStringLiteral("soon")).ok);
        // "never" takes away the date set above, so the null date that follows is the result of
        // this call and not the state the key was made in.
        r = keyring->setExpiry(publicKey(fpr), QStringLiteral("never"));
        QVERIFY(r.ok);
        QVERIFY(publicKey(fpr).expirationDate().isNull());

        // Signed while the key is still good. The same bytes are checked after the revocation,
        // when nothing but the key's state has changed.
        const VESK::MessageResult signedMsg = signWith({keyring->secretKey(fpr)}, "before\n");
        // The reason holds a line feed on purpose: gpg asks for the description line by line, so a
        // text of two lines must not upset the dialogue.
        r = keyring->revoke(publicKey(fpr), VESK::RevocationReason::Superseded,
                            QStringLiteral("replaced\nby a new key"));
        QVERIFY2(r.ok, qPrintable(r.errorText + r.diagnosticText));
        QVERIFY2(publicKey(fpr).isRevoked(), qPrintable(r.diagnosticText));
        const VESK::MessageResult v = verify(signedMsg.output);
        QVERIFY(!v.verified());
        // QCOMPARE leaves the test on a mismatch, so first() below is not reached with an empty
        // list.
        QCOMPARE(v.signers.size(), 1);
        QCOMPARE(v.signers.first().keyValidity, VESK::ErrorRevoked);

        // Another person's key: there is no secret key to revoke or change it with.
        const VESK::PGPKey carol = publicKey(QString::fromLatin1(Fixture::CarolId));
        QVERIFY(!keyring->revoke(carol).ok);
        QVERIFY(!keyring->setExpiry(carol, QStringLiteral("1y")).ok);
        // The refused calls must have left Carol's key as it was.
        QVERIFY(!publicKey(QString::fromLatin1(Fixture::CarolId)).isRevoked());
    }

    // Symmetric encryption, alone or beside a recipient, read by gpg; and gpg's read by us.
    void symmetricRoundTrip_data()
    {
        QTest::addColumn<bool>("withRecipient");
        QTest::newRow("passphrase only") << false;
        QTest::newRow("passphrase and recipient") << true;
    }

    void symmetricRoundTrip()
    {
        QFETCH(bool, withRecipient);
        // One answer serves both rows, because adding a recipient needs only the public key and
        // causes no further prompt.
        answers = {newPassphrase};
        VESK::Message enc(provider.get());
        enc.setSymmetric(true);
        if (withRecipient)
            enc.setRecipients({publicKey(QString::fromLatin1(Fixture::BobId))});
        const VESK::MessageResult cipher = enc.encrypt("symmetric\n");
        QVERIFY2(cipher.ok(), qPrintable(cipher.errorText));
        // The passphrase is being chosen here, hence StylePassword. Opening gpg's message further
        // down asks for an existing one and expects StylePassphrase.
        QCOMPARE(styles, QList<VESK::Event::PasswordStyle>{VESK::Event::StylePassword});
        const QStringList byPassphrase{QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
                                       QStringLiteral("--passphrase"), QString::fromLatin1(newPassphrase),
                                       QStringLiteral("--decrypt")};
        QByteArray plain;
        QCOMPARE(home->gpg(byPassphrase, cipher.output, &plain), 0);
        QCOMPARE(plain, QByteArray("symmetric\n"));
        if (withRecipient) {
            // Bob's key needs no passphrase: the message opens without the symmetric one too. gpg
            // 2.3 and later ask for that first, and a declined prompt ends the run: it is given.
            if (TestSupport::gpgAsksSymmetricPassphraseFirst())
                answers = {newPassphrase};
            VESK::Message dec(provider.get());
            const VESK::MessageResult bob = dec.decrypt(cipher.output);
            QVERIFY2(bob.ok(), qPrintable(bob.errorText));
            QCOMPARE(bob.output, QByteArray("symmetric\n"));
        }

        QByteArray fromGpg;
        QCOMPARE(home->gpg({QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
                            QStringLiteral("--passphrase"), QString::fromLatin1(newPassphrase),
                            QStringLiteral("--symmetric")},
                           "from gpg\n", &fromGpg),
                 0);
        // Drops the prompts noted so far, whose number depends on the row and on gpg's version, so
        // that the last check sees only those of the next decryption.
        styles.clear();
        answers = {newPassphrase};
        VESK::Message dec(provider.get());
        const VESK::MessageResult opened = dec.decrypt(fromGpg);
        QVERIFY2(opened.ok(), qPrintable(opened.errorText));
        QCOMPARE(opened.output, QByteArray("from gpg\n"));
        QCOMPARE(styles, QList<VESK::Event::PasswordStyle>{VESK::Event::StylePassphrase});

        // A symmetric encryption is not signed in the same run.
        VESK::Message both(provider.get());
        both.setSymmetric(true);
        both.setRecipients({publicKey(QString::fromLatin1(Fixture::BobId))});
        // The recipient and the signer are usable ones, so it is the combination with
        // setSymmetric() that has to be refused.
        both.setSigner(keyring->secretKey(QString::fromLatin1(Fixture::BobId)));
        QVERIFY(!both.signAndEncrypt("x").ok());
    }

    // Two signers make two signatures, each verified on its own.
    void severalSigners()
    {
        VESK_SKIP_ON_GPG_SQ("it asks for no passphrase on the command channel for key generation");
        // Only Alice's passphrase is queued, as Bob's key has none. A second prompt would be
        // declined and the signing would fail.
        answers = {Fixture::AlicePassphrase};
        const VESK::MessageResult sig = signWith({keyring->secretKey(QString::fromLatin1(Fixture::AliceId)),
                                                  keyring->secretKey(QString::fromLatin1(Fixture::BobId))},
                                                 "two signers\n");
        QVERIFY2(sig.ok(), qPrintable(sig.errorText));
        const VESK::MessageResult v = verify(sig.output);
        QVERIFY(v.verified());
        // The signatures may be reported in either order, so both lists are sorted before
        // comparing. Comparing lists and not sets also catches a signer who is missing or reported
        // twice.
        QStringList ids;
        for (const VESK::MessageSigner &s : v.signers)
            ids += s.keyId;
        ids.sort();
        QStringList expected{QString::fromLatin1(Fixture::AliceId), QString::fromLatin1(Fixture::BobId)};
        expected.sort();
        QCOMPARE(ids, expected);
    }
};

QTEST_MAIN(tst_KeyManagement)
#include "tst_keymanagement.moc"
