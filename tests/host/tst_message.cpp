// SPDX-License-Identifier: LGPL-2.1-or-later
// The message application class over the real plug-in and gpg in a copy of the fixture home
// (round trips, verdicts, passphrase outcomes), and over the fake gpg for what gpg cannot be made to
// do on demand (hanging, chosen error messages).

#include "fixturekeys.h"
#include "plugintest.h"
#include "testsupport.h"

#include <vesk/askers.h>
#include <vesk/keyring.h>
#include <vesk/message.h>

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <functional>
#include <utility>

Q_DECLARE_METATYPE(VESK::SecureMessage::Format)
Q_DECLARE_METATYPE(VESK::SecureMessageSignature::IdentityResult)
Q_DECLARE_METATYPE(VESK::Validity)

namespace {

const QByteArray Plain = QByteArrayLiteral("The quick brown fox\njumps over the lazy dog.\n");

enum Answer { Accept, Wrong, Decline, NoHandler };

enum Operation { Encrypt, Decrypt, Sign, ClearSign, DetachedSign, SignAndEncrypt, Verify, VerifyDetached };

} // namespace

class tst_Message : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<VESK::Provider> provider;
    std::unique_ptr<TestSupport::TestHome> home;
    std::unique_ptr<VESK::Keyring> keyring;
    std::unique_ptr<VESK::CallbackHandler> handler;
    std::atomic<int> answer{Accept};
    int prompts = 0;

    VESK::PGPKey key(const char *id) { return keyring->publicKey(QString::fromLatin1(id)); }
    VESK::PGPKey secret(const char *id) { return keyring->secretKey(QString::fromLatin1(id)); }

    // A signed message whose text was changed, then encrypted as it is: gpg decrypts it and
    // reports the bad signature inside.
    QByteArray badSignatureInside()
    {
        QByteArray signedData;
        home->gpg({QStringLiteral("--local-user"), QString::fromLatin1(Fixture::BobId),
                   QStringLiteral("--compress-algo"), QStringLiteral("none"), QStringLiteral("--sign")},
                  Plain, &signedData);
        signedData.replace("quick", "Quick");
        QByteArray badInside;
        home->gpg({QStringLiteral("--no-literal"), QStringLiteral("--compress-algo"), QStringLiteral("none"),
                   QStringLiteral("--recipient"), QString::fromLatin1(Fixture::BobId),
                   QStringLiteral("--encrypt")},
                  signedData, &badInside);
        return badInside;
    }

    // Runs one operation blocking, or started and driven by finished(); the asynchronous run must
    // report its end once, and not from within the start.
    static VESK::MessageResult run(VESK::Message &m, bool sync, Operation op, const QByteArray &in,
                                   const QByteArray &sig = QByteArray())
    {
        if (sync) {
            switch (op) {
            case Encrypt:
                return m.encrypt(in);
            case Decrypt:
                return m.decrypt(in);
            case Sign:
                return m.sign(in);
            case ClearSign:
                return m.sign(in, VESK::SecureMessage::Clearsign);
            case DetachedSign:
                return m.sign(in, VESK::SecureMessage::Detached);
            case SignAndEncrypt:
                return m.signAndEncrypt(in);
            case Verify:
                return m.verify(in);
            case VerifyDetached:
                return m.verifyDetached(in, sig);
            }
        }
        QSignalSpy finished(&m, &VESK::Message::finished);
        bool started = false;
        switch (op) {
        case Encrypt:
            started = m.startEncrypt(in);
            break;
        case Decrypt:
            started = m.startDecrypt(in);
            break;
        case Sign:
            started = m.startSign(in);
            break;
        case ClearSign:
            started = m.startSign(in, VESK::SecureMessage::Clearsign);
            break;
        case DetachedSign:
            started = m.startSign(in, VESK::SecureMessage::Detached);
            break;
        case SignAndEncrypt:
            started = m.startSignAndEncrypt(in);
            break;
        case Verify:
            started = m.startVerify(in);
            break;
        case VerifyDetached:
            started = m.startVerifyDetached(in, sig);
            break;
        }
        if (!started || finished.count() != 0 || !m.isRunning() || !finished.wait(60000))
            return VESK::MessageResult();
        QTest::qWait(20);
        if (finished.count() != 1 || m.isRunning())
            return VESK::MessageResult();
        return m.takeResult();
    }

    void makeHandler()
    {
        handler = std::make_unique<VESK::CallbackHandler>();
        handler->setPasswordCallback([this](const VESK::Event &, VESK::SecureArray *password) {
            ++prompts;
            if (answer == Decline)
                return false;
            *password = VESK::SecureArray(answer == Accept ? Fixture::AlicePassphrase : "not the passphrase");
            return true;
        });
        handler->start();
    }

    static void addSyncColumn() { QTest::addColumn<bool>("sync"); }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        provider = PluginTest::loadProvider(&error);
        QVERIFY2(provider, qPrintable(error));
        home = std::make_unique<TestSupport::TestHome>();
        QVERIFY(home->isValid());
        home->setAsGnupgHome();
        keyring = std::make_unique<VESK::Keyring>(provider.get());
        QVERIFY2(keyring->waitForReady(), qPrintable(keyring->errorText()));
        makeHandler();
    }

    void cleanupTestCase()
    {
        handler.reset();
        keyring.reset();
        home.reset();
    }

    void init()
    {
        answer = Accept;
        prompts = 0;
    }

    void roundTrip_data()
    {
        addSyncColumn();
        QTest::addColumn<VESK::SecureMessage::Format>("format");
        for (bool sync : {true, false}) {
            QTest::addRow("%s/binary", sync ? "sync" : "async") << sync << VESK::SecureMessage::Binary;
            QTest::addRow("%s/armour", sync ? "sync" : "async") << sync << VESK::SecureMessage::Ascii;
        }
    }

    // Every operation, each checked by its counterpart, with Bob's key (no passphrase).
    void roundTrip()
    {
        QFETCH(bool, sync);
        QFETCH(VESK::SecureMessage::Format, format);
        const bool armour = format == VESK::SecureMessage::Ascii;
        const QString bob = QString::fromLatin1(Fixture::BobId);
        VESK::Message m(provider.get());
        m.setFormat(format);
        m.setRecipients({key(Fixture::BobId)});
        m.setSigner(secret(Fixture::BobId));

        VESK::MessageResult enc = run(m, sync, Encrypt, Plain);
        QVERIFY2(enc.ok(), qPrintable(enc.errorText));
        QCOMPARE(enc.output.startsWith("-----BEGIN PGP MESSAGE-----"), armour);
        VESK::MessageResult dec = run(m, sync, Decrypt, enc.output);
        QVERIFY2(dec.ok(), qPrintable(dec.errorText));
        QCOMPARE(dec.output, Plain);
        QVERIFY(dec.signers.isEmpty());
        QVERIFY(!dec.verified()); // nothing was signed
        QVERIFY(!dec.diagnosticText.isEmpty());

        for (Operation op : {Sign, ClearSign, SignAndEncrypt}) {
            const VESK::MessageResult signedMsg = run(m, sync, op, Plain);
            QVERIFY2(signedMsg.ok(), qPrintable(signedMsg.errorText));
            QVERIFY(signedMsg.signature.isEmpty());
            const VESK::MessageResult v =
                run(m, sync, op == SignAndEncrypt ? Decrypt : Verify, signedMsg.output);
            QVERIFY2(v.ok(), qPrintable(v.errorText));
            QVERIFY2(v.output.contains(Plain), v.output.constData());
            QCOMPARE(v.signers.size(), 1);
            QCOMPARE(v.signers[0].keyId, bob);
            QCOMPARE(v.signers[0].key.keyId(), bob);
            QVERIFY(v.signers[0].time.isValid());
            QCOMPARE(v.signers[0].verdictText(), QStringLiteral("good signature"));
            QVERIFY(v.verified());
        }

        const VESK::MessageResult detached = run(m, sync, DetachedSign, Plain);
        QVERIFY2(detached.ok(), qPrintable(detached.errorText));
        QVERIFY(detached.output.isEmpty());
        QCOMPARE(detached.signature.startsWith("-----BEGIN PGP SIGNATURE-----"), armour);
        const VESK::MessageResult dv = run(m, sync, VerifyDetached, Plain, detached.signature);
        QVERIFY2(dv.ok(), qPrintable(dv.errorText));
        QCOMPARE(dv.signature, detached.signature);
        QVERIFY(dv.verified());
        QCOMPARE(dv.signers[0].keyId, bob);
    }

    void verdicts_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("verified");
        QTest::addColumn<int>("identity"); // -1: no signer reported
        QTest::addColumn<QString>("signerId");
        QFile f(TestSupport::fixturePath() + QStringLiteral("/messages/carol-clearsigned.asc"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray carol = f.readAll();
        QByteArray changed = carol;
        changed.replace("quick", "QUICK");
        const QByteArray badInside = badSignatureInside();
        const QString carolId = QString::fromLatin1(Fixture::CarolId);
        QTest::newRow("clear-signed, good")
            << carol << true << true << int(VESK::SecureMessageSignature::Valid) << carolId;
        QTest::newRow("clear-signed, changed")
            << changed << true << false << int(VESK::SecureMessageSignature::InvalidSignature) << carolId;
        QTest::newRow("encrypted, bad signature inside")
            << badInside << true << false << int(VESK::SecureMessageSignature::InvalidSignature)
            << QString::fromLatin1(Fixture::BobId);
    }

    // A bad signature does not always fail the operation: ok() alone is no verdict.
    void verdicts()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, ok);
        QFETCH(bool, verified);
        QFETCH(int, identity);
        QFETCH(QString, signerId);
        QVERIFY(!message.isEmpty());
        VESK::Message m(provider.get());
        const VESK::MessageResult r = m.verify(message);
        QCOMPARE(r.ok(), ok);
        QCOMPARE(r.verified(), verified);
        QCOMPARE(r.signers.size(), identity < 0 ? 0 : 1);
        if (!ok)
            QVERIFY2(r.errorText.startsWith(QLatin1String("BAD signature")), qPrintable(r.errorText));
        if (identity >= 0) {
            QCOMPARE(int(r.signers[0].identityResult), identity);
            QCOMPARE(r.signers[0].keyId, signerId);
        }
    }

    // What decrypt and verify hand out: the content unless a signature is bad or the message is
    // malformed; a signature that is not good leaves it ok() but not verified().
    void content()
    {
        const auto fixture = [](const char *name) {
            QFile f(TestSupport::fixturePath() + QStringLiteral("/messages/") + QLatin1String(name));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        VESK::Message m(provider.get());

        const VESK::MessageResult expired = m.decrypt(fixture("gail-signed-to-bob.asc"));
        QVERIFY2(expired.ok(), qPrintable(expired.errorText));
        QVERIFY(!expired.verified());
        QCOMPARE(expired.output, fixture("plain.txt"));
        QCOMPARE(expired.signers.size(), 1);
        QCOMPARE(expired.signers[0].identityResult, VESK::SecureMessageSignature::InvalidKey);
        QCOMPARE(expired.signers[0].keyValidity, VESK::ErrorExpired);
        QCOMPARE(expired.signers[0].verdictText(),
                 QStringLiteral("good signature by an expired key; its validity is unknown"));

        const QByteArray badInside = badSignatureInside();
        const VESK::MessageResult bad = m.decrypt(badInside);
        QVERIFY2(bad.ok(), qPrintable(bad.errorText));
        QVERIFY(!bad.verified());
        QCOMPARE(bad.output, QByteArray());

        // A key block after a clear-signed text.
        QByteArray clear, keyBlock;
        home->gpg({QStringLiteral("--local-user"), QString::fromLatin1(Fixture::BobId),
                   QStringLiteral("--clearsign")},
                  Plain, &clear);
        home->gpg(
            {QStringLiteral("--armor"), QStringLiteral("--export"), QString::fromLatin1(Fixture::BobId)},
            QByteArray(), &keyBlock);
        const VESK::MessageResult malformed = m.verify(clear + keyBlock);
        QCOMPARE(malformed.error,
                 std::optional<VESK::SecureMessage::Error>(VESK::SecureMessage::ErrorMalformed));
        QCOMPARE(malformed.errorText, QStringLiteral("the message is malformed"));
        QCOMPARE(malformed.output, QByteArray());
        QVERIFY(!malformed.verified());
        QCOMPARE(malformed.signers.size(), 1);
        QCOMPARE(malformed.signers[0].identityResult, VESK::SecureMessageSignature::Valid);
    }

    void passphrase_data()
    {
        addSyncColumn();
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("error"); // -1: none
        QTest::addColumn<QString>("errorText");
        for (bool sync : {true, false}) {
            const char *mode = sync ? "sync" : "async";
            QTest::addRow("accepted/%s", mode) << sync << int(Accept) << -1 << QString();
            QTest::addRow("wrong/%s", mode) << sync << int(Wrong) << int(VESK::SecureMessage::ErrorPassphrase)
                                            << QStringLiteral("wrong passphrase");
            QTest::addRow("declined/%s", mode)
                << sync << int(Decline) << int(VESK::SecureMessage::ErrorPassphraseDeclined)
                << QStringLiteral("the passphrase request was declined");
            QTest::addRow("no handler/%s", mode)
                << sync << int(NoHandler) << int(VESK::SecureMessage::ErrorPassphraseDeclined)
                << QStringLiteral("the passphrase request was declined: no event handler is registered");
        }
    }

    // Signing with Alice's protected key, the prompt answered in this thread while the blocking
    // call waits, or from the event loop.
    void passphrase()
    {
        QFETCH(bool, sync);
        QFETCH(int, answer);
        QFETCH(int, error);
        QFETCH(QString, errorText);
        this->answer = answer;
        if (answer == NoHandler) {
            handler.reset();
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("no event handler is registered")));
        }
        VESK::Message m(provider.get());
        m.setSigner(secret(Fixture::AliceId));
        const VESK::MessageResult r = run(m, sync, Sign, Plain);
        if (answer == NoHandler)
            makeHandler();
        QCOMPARE(bool(r.error), error >= 0); // "if (result.error)" must hold for ErrorPassphrase (0) too
        QCOMPARE(r.ok(), error < 0);
        QCOMPARE(r.errorText, errorText);
        if (error >= 0) {
            QCOMPARE(int(*r.error), error);
            QVERIFY(r.output.isEmpty());
            QCOMPARE(r.passphraseDeclined(), error == VESK::SecureMessage::ErrorPassphraseDeclined);
            return;
        }
        QCOMPARE(prompts, 1);
        const VESK::MessageResult v = m.verify(r.output);
        QVERIFY(v.verified());
        QCOMPARE(v.signers[0].keyId, QString::fromLatin1(Fixture::AliceId));
    }

    void refusedBeforeGpg_data()
    {
        addSyncColumn();
        QTest::addColumn<int>("operation");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("errorText");
        for (bool sync : {true, false}) {
            const char *mode = sync ? "sync" : "async";
            QTest::addRow("encrypt without recipient/%s", mode)
                << sync << int(Encrypt) << int(VESK::SecureMessage::ErrorEncryptInvalid)
                << QStringLiteral("no recipient was given");
            QTest::addRow("sign and encrypt without signer/%s", mode)
                << sync << int(SignAndEncrypt) << int(VESK::SecureMessage::ErrorSignerInvalid)
                << QStringLiteral("no signing key was given");
            QTest::addRow("sign without signer/%s", mode)
                << sync << int(Sign) << int(VESK::SecureMessage::ErrorSignerInvalid)
                << QStringLiteral("no signing key was given");
            // Not the message itself verified as a signed one.
            QTest::addRow("verify detached with an empty signature/%s", mode)
                << sync << int(VerifyDetached) << int(VESK::SecureMessage::ErrorFormat)
                << QStringLiteral("the detached signature is empty");
        }
    }

    void refusedBeforeGpg()
    {
        QFETCH(bool, sync);
        QFETCH(int, operation);
        QFETCH(int, error);
        QFETCH(QString, errorText);
        VESK::Message m(provider.get());
        if (operation == SignAndEncrypt)
            m.setRecipients({key(Fixture::BobId)});
        m.setSigner(VESK::PGPKey()); // a null key is no signer
        const VESK::MessageResult r = run(m, sync, Operation(operation), Plain);
        QVERIFY(r.error);
        QCOMPARE(int(*r.error), error);
        QCOMPARE(r.errorText, errorText);
    }

    void gpgErrorText_data()
    {
        QTest::addColumn<QByteArray>("script"); // empty: no gpg at all
        QTest::addColumn<QString>("errorText");
        QTest::newRow("last error, warnings skipped")
            << QByteArray(
                   "readstdin\nstderr gpg: encrypted with 1 passphrase\\ngpg: decryption failed: No secret "
                   "key\\ngpg: WARNING: nothing\\n\nexit 2\n")
            << QStringLiteral("decryption failed: No secret key");
        QTest::newRow("control characters")
            << QByteArray("readstdin\nstderr gpg: bad \\x1b[31mred\\r\\n\nexit 2\n")
            << QStringLiteral("bad ?[31mred");
        QTest::newRow("no message") << QByteArray("readstdin\nexit 2\n")
                                    << QStringLiteral("gpg failed (ErrorUnknown)");
        QTest::newRow("no gpg") << QByteArray() << QStringLiteral("gpg could not be run (is it installed?)");
    }

    void gpgErrorText()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, errorText);
        TestSupport::FakeOnPath onPath;
        QVERIFY(onPath.isValid());
        TestSupport::FakeGpg fake(script);
        QVERIFY(fake.isValid());
        std::unique_ptr<TestSupport::NoGpgOnPath> noGpg;
        if (script.isEmpty())
            noGpg = std::make_unique<TestSupport::NoGpgOnPath>();
        VESK::Message m(provider.get());
        const VESK::MessageResult r = m.decrypt(Plain);
        QVERIFY(r.error);
        QCOMPARE(r.errorText, errorText);
        QVERIFY(r.output.isEmpty());
    }

    // A hung gpg: the time limit of the blocking form, cancel() of a started one, one operation at
    // a time; each stops the gpg it abandons.
    void abandoning()
    {
        TestSupport::FakeOnPath onPath;
        QVERIFY(onPath.isValid());
        TestSupport::FakeGpg fake("hang\n");
        QVERIFY(fake.isValid());
        VESK::Message m(provider.get());

        m.setTimeLimit(300);
        const VESK::MessageResult timedOut = m.decrypt(Plain);
        QCOMPARE(timedOut.errorText, QStringLiteral("the operation did not end within 300 ms"));
        QVERIFY(!m.isRunning());
        QTRY_VERIFY(fake.pid() > 0);
        QTRY_VERIFY(!TestSupport::childProcesses().contains(fake.pid()));

        QSignalSpy finished(&m, &VESK::Message::finished);
        QVERIFY(m.startDecrypt(Plain));
        QVERIFY(!m.startDecrypt(Plain));
        QCOMPARE(m.decrypt(Plain).errorText, QStringLiteral("another operation is running"));
        QVERIFY(!m.waitForFinished(100));
        QTRY_VERIFY(fake.pid() > 0);
        const qint64 pid = fake.pid();
        m.cancel();
        QCOMPARE(finished.count(), 1);
        QVERIFY(!m.isRunning());
        QCOMPARE(m.result().errorText, QStringLiteral("the operation was cancelled"));
        QTRY_VERIFY(!TestSupport::childProcesses().contains(pid));
        // Nothing of the abandoned run arrives later.
        QTest::qWait(50);
        QCOMPARE(finished.count(), 1);
    }

    // The end of a run is on its way through the event loop when the program cancels it and starts
    // the next: that end must not be taken for the next run's.
    void lateEndOfAbandonedRun()
    {
        TestSupport::FakeOnPath onPath;
        QVERIFY(onPath.isValid());
        TestSupport::FakeGpg fake("readstdin\nexit 2\n");
        QVERIFY(fake.isValid());
        VESK::Message m(provider.get());
        QSignalSpy finished(&m, &VESK::Message::finished);

        // The first queued call to the message is its own report of the first run's end.
        struct BeforeFirstCall : QObject
        {
            std::function<void()> action;
            bool eventFilter(QObject *, QEvent *e) override
            {
                if (e->type() == QEvent::MetaCall && action)
                    std::exchange(action, nullptr)();
                return false;
            }
        } interceptor;
        bool restarted = false;
        interceptor.action = [&] {
            fake.setScript("hang\n");
            m.cancel();
            restarted = m.startDecrypt(Plain);
        };
        m.installEventFilter(&interceptor);

        QVERIFY(m.startDecrypt(Plain));
        QTRY_VERIFY(restarted);
        QTest::qWait(100);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(m.result().errorText, QStringLiteral("the operation was cancelled"));
        QVERIFY(m.isRunning());
        m.cancel();
    }

    void signerVerdicts_data()
    {
        QTest::addColumn<VESK::SecureMessageSignature::IdentityResult>("identity");
        QTest::addColumn<VESK::Validity>("validity");
        QTest::addColumn<bool>("good");
        using S = VESK::SecureMessageSignature;
        QTest::newRow("valid, good key") << S::Valid << VESK::ValidityGood << true;
        QTest::newRow("valid, revoked key") << S::Valid << VESK::ErrorRevoked << false;
        QTest::newRow("valid, expired key") << S::Valid << VESK::ErrorExpired << false;
        QTest::newRow("valid, unknown validity") << S::Valid << VESK::ErrorValidityUnknown << false;
        QTest::newRow("bad signature") << S::InvalidSignature << VESK::ValidityGood << false;
        QTest::newRow("no key") << S::NoKey << VESK::ErrorValidityUnknown << false;
    }

    // Only a valid signature by a good key is good, and one signer that is not good makes the whole
    // message unverified.
    void signerVerdicts()
    {
        QFETCH(VESK::SecureMessageSignature::IdentityResult, identity);
        QFETCH(VESK::Validity, validity);
        QFETCH(bool, good);
        VESK::MessageSigner s;
        s.identityResult = identity;
        s.keyValidity = validity;
        QCOMPARE(s.isGood(), good);
        VESK::MessageSigner goodOne;
        goodOne.identityResult = VESK::SecureMessageSignature::Valid;
        goodOne.keyValidity = VESK::ValidityGood;
        VESK::MessageResult r;
        r.signers = {goodOne, s};
        QCOMPARE(r.verified(), good);
        r.error = VESK::SecureMessage::ErrorUnknown;
        QVERIFY(!r.verified());
    }
};

QTEST_GUILESS_MAIN(tst_Message)
#include "tst_message.moc"
