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
#include <vesk/properties.h>

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <functional>
#include <utility>

// Runs signing, encryption, decryption and verification through VESK::Message and checks the
// result object each one returns, down to error texts, signers and single facts gpg reports. One
// provider, one copy of the fixture home, one loaded keyring and one passphrase handler are set up
// first and shared by the test functions; init() resets the handler's behaviour before each data
// row. Most tests build a Message, give it keys from the shared keyring, run an operation and
// often feed its output to the counterpart operation. Where one table covers both the blocking and
// the started form, run() hides the difference. Tests that need a hanging or failing gpg put a
// fake in its place.
Q_DECLARE_METATYPE(VESK::SecureMessage::Format)
Q_DECLARE_METATYPE(VESK::SecureMessageSignature::IdentityResult)
Q_DECLARE_METATYPE(VESK::Validity)
Q_DECLARE_METATYPE(VESK::SecureMessage::SignMode)

namespace {

// Tests alter the word "quick" in signed copies of this text, so that word has to stay in it. The
// closing line feed counts as well: comparisons with decrypted output are byte for byte.
const QByteArray Plain = QByteArrayLiteral("The quick brown fox\njumps over the lazy dog.\n");

// The first three are what the passphrase callback does with a prompt. NoHandler never reaches the
// callback: passphrase() destroys the handler for that row instead.
enum Answer { Accept, Wrong, Decline, NoHandler };

// Chosen by run(). Data tables carry these values as int, and the test casts them back, so a new
// operation needs a case in both switches of run().
enum Operation { Encrypt, Decrypt, Sign, ClearSign, DetachedSign, SignAndEncrypt, Verify, VerifyDetached };

} // namespace

// Members are destroyed in reverse order of declaration, so the provider, declared first, outlives
// everything here that was given its raw pointer. The fixture is built once and shared, so a test
// that changes shared state, such as the handler or a global property, has to put it back before
// its first check can return early.
class tst_Message : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<VESK::Provider> provider;
    // The copy of the fixture home that GNUPGHOME points to. Tests run gpg in it directly to make
    // input the message class cannot make itself.
    std::unique_ptr<TestSupport::TestHome> home;
    std::unique_ptr<TestSupport::TestHome> other; // a stranger's, made when a test needs it
    std::unique_ptr<VESK::Keyring> keyring;
    std::unique_ptr<VESK::CallbackHandler> handler;
    // Holds an Answer as int. The password callback reads it at the moment of the prompt, so a
    // test sets it before starting the operation; init() puts it back to Accept.
    std::atomic<int> answer{Accept};
    // Counts the prompts that reach the callback, declined ones included. It starts from 0 in each
    // data row, so a test can compare it with an exact number.
    int prompts = 0;
    // The key store entry named by the latest prompt. init() does not clear it, so a test that
    // checks it must empty it first, or an earlier prompt could satisfy the check.
    VESK::KeyStoreEntry lastPromptEntry;

    // Looks the key up in the shared keyring, which initTestCase() has waited for. The key
    // therefore comes from the default home even when the Message using it is told to run in
    // another one.
    VESK::PGPKey key(const char *id) { return keyring->publicKey(QString::fromLatin1(id)); }
    VESK::PGPKey secret(const char *id) { return keyring->secretKey(QString::fromLatin1(id)); }

    // A signed message whose text was changed, then encrypted as it is: gpg decrypts it and
    // reports the bad signature inside.
    QByteArray badSignatureInside()
    {
        // Compression is off so that the text stands literally in the signed data, where replace()
        // can find it. The replacement has the same length, five bytes for five, so the packet
        // lengths around it still hold and only the signature stops matching.
        QByteArray signedData;
        home->gpg({QStringLiteral("--local-user"), QString::fromLatin1(Fixture::BobId),
                   QStringLiteral("--compress-algo"), QStringLiteral("none"), QStringLiteral("--sign")},
                  Plain, &signedData);
        signedData.replace("quick", "Quick");
        QByteArray badInside;
        // With --no-literal gpg encrypts the bytes as they are instead of wrapping them as a new
        // literal text. Decryption then meets the signed message directly inside and checks its
        // signature; with the wrapper it would just hand out the signed bytes as content.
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
        // Each enumerator returns from this switch, so the code below it runs for the asynchronous
        // form only.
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
        // The spy has to exist before the start, or a finished() sent from within the start would
        // go unseen by the count check below.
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
        // The order matters: the count is read before wait() lets the event loop run, so a value
        // other than 0 means that the end was reported from within the start. A start that is
        // refused, an early end or no end within 60 seconds gives an empty result, which carries
        // none of the data the callers go on to check.
        if (!started || finished.count() != 0 || !m.isRunning() || !finished.wait(60000))
            return VESK::MessageResult();
        // Lets the event loop run a little longer, so that a second finished() for the same run
        // would be counted and turn the result into an empty one.
        QTest::qWait(20);
        if (finished.count() != 1 || m.isRunning())
            return VESK::MessageResult();
        return m.takeResult();
    }

    void makeHandler()
    {
        // Called at the start and again by passphrase() after it has removed the handler. The
        // callback captures this, and the handler is a member, so cleanupTestCase() or the
        // destructor ends it before the object is gone.
        handler = std::make_unique<VESK::CallbackHandler>();
        handler->setPasswordCallback([this](const VESK::Event &e, VESK::SecureArray *password) {
            // Counted before the answer is looked at, so a declined prompt shows in the number
            // too.
            ++prompts;
            lastPromptEntry = e.keyStoreEntry();
            // Returning false declines the prompt. Anything other than Decline and Accept falls
            // through to the line below and supplies a passphrase that does not fit Alice's key.
            if (answer == Decline)
                return false;
            *password = VESK::SecureArray(answer == Accept ? Fixture::AlicePassphrase : "not the passphrase");
            return true;
        });
        handler->start();
    }

    // QFETCH finds a column by its name and type, so the tests that use this must fetch a bool
    // called "sync".
    static void addSyncColumn() { QTest::addColumn<bool>("sync"); }

private Q_SLOTS:
    void initTestCase()
    {
        // The order is fixed: the provider comes first because the keyring is built on it, and
        // GNUPGHOME is set before the keyring exists so that it lists the copied home. Waiting for
        // the keyring lets key() and secret() find keys from the first test on. If a check fails
        // here, Qt Test runs none of the test functions.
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
        // The handler and the keyring go before the homes, so neither is left working on a home
        // that has ended. The provider is left to the destructor, after these.
        handler.reset();
        keyring.reset();
        other.reset();
        home.reset();
    }

    void init()
    {
        // Qt Test calls this before every data row, not just once per test function. A row that
        // sets Wrong or Decline thus cannot affect the next one.
        answer = Accept;
        prompts = 0;
    }

    void roundTrip_data()
    {
        addSyncColumn();
        // An enum can be a column type here because it is declared to the meta-type system at the
        // top; QFETCH must then name exactly the same type.
        QTest::addColumn<VESK::SecureMessage::Format>("format");
        // Two forms by two formats make four rows, such as "sync/binary" and "async/armour".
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
        // One Message serves all operations of the row, so format, recipients and signer must
        // survive from one run to the next. Bob is both recipient and signer, which lets the same
        // unprotected key open and check everything made here.
        VESK::Message m(provider.get());
        m.setFormat(format);
        m.setRecipients({key(Fixture::BobId)});
        m.setSigner(secret(Fixture::BobId));

        VESK::MessageResult enc = run(m, sync, Encrypt, Plain);
        QVERIFY2(enc.ok(), qPrintable(enc.errorText));
        // Compared with armour rather than just verified, so the binary rows also fail if the
        // output turns out to be armoured.
        QCOMPARE(enc.output.startsWith("-----BEGIN PGP MESSAGE-----"), armour);
        VESK::MessageResult dec = run(m, sync, Decrypt, enc.output);
        QVERIFY2(dec.ok(), qPrintable(dec.errorText));
        QCOMPARE(dec.output, Plain);
        QVERIFY(dec.signers.isEmpty());
        QVERIFY(!dec.verified()); // nothing was signed
        QVERIFY(!dec.diagnosticText.isEmpty());

        // Signed and clear-signed messages go back through verify, the signed and encrypted one
        // through decrypt. In these modes the signature is part of the output, so the separate
        // signature field must stay empty.
        for (Operation op : {Sign, ClearSign, SignAndEncrypt}) {
            const VESK::MessageResult signedMsg = run(m, sync, op, Plain);
            QVERIFY2(signedMsg.ok(), qPrintable(signedMsg.errorText));
            QVERIFY(signedMsg.signature.isEmpty());
            const VESK::MessageResult v =
                run(m, sync, op == SignAndEncrypt ? Decrypt : Verify, signedMsg.output);
            QVERIFY2(v.ok(), qPrintable(v.errorText));
            // Looks for the text inside the output and leaves room for other bytes around it,
            // unlike the plain encryption above, where the output must equal the text.
            QVERIFY2(v.output.contains(Plain), v.output.constData());
            // The count is checked first because QCOMPARE leaves the function on failure, so
            // signers[0] is not reached when the list is empty.
            QCOMPARE(v.signers.size(), 1);
            QCOMPARE(v.signers[0].keyId, bob);
            QCOMPARE(v.signers[0].key.keyId(), bob);
            QVERIFY(v.signers[0].time.isValid());
            QCOMPARE(v.signers[0].verdictText(), QStringLiteral("good signature"));
            QVERIFY(v.verified());
        }

        // A detached signature reverses the fields: output is empty and signature is filled.
        // Verifying needs both the text and the signature, and its result carries back the
        // signature it was given.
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
        // Changes the text of an otherwise intact clear-signed message, so the signature is still
        // well formed and names Carol, but no longer fits.
        QByteArray changed = carol;
        changed.replace("quick", "QUICK");
        // Qt Test runs initTestCase() before it calls a data function, so the home that this gpg
        // run needs is already there.
        const QByteArray badInside = badSignatureInside();
        const QString carolId = QString::fromLatin1(Fixture::CarolId);
        QTest::newRow("clear-signed, good")
            << carol << true << true << int(VESK::SecureMessageSignature::Valid) << carolId;
        // Blank lines before the clear-signed text are not part of it.
        QTest::newRow("clear-signed, blank line before")
            << QByteArray("\n" + carol) << true << true << int(VESK::SecureMessageSignature::Valid)
            << carolId;
        QTest::newRow("clear-signed, CR LF blank line before")
            << QByteArray("\r\n" + carol) << true << true << int(VESK::SecureMessageSignature::Valid)
            << carolId;
        QTest::newRow("clear-signed, spaces on a line before")
            << QByteArray(" \t \n" + carol) << true << true << int(VESK::SecureMessageSignature::Valid)
            << carolId;
        // Here and in the next row ok is true while verified is false: gpg's run counts as done,
        // and the bad signature shows in the signer's verdict alone.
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
        // Stops the row when the input could not be made, so that an empty message is not mistaken
        // for one with a wrong verdict.
        QVERIFY(!message.isEmpty());
        VESK::Message m(provider.get());
        const VESK::MessageResult r = m.verify(message);
        QCOMPARE(r.ok(), ok);
        QCOMPARE(r.verified(), verified);
        // Settles how many signers there are before signers[0] is read below; a row with identity
        // -1 expects none.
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
        VESK_SKIP_ON_GPG_SQ(
            "it reports a good signature by a key that expired after signing without EXPKEYSIG");
        // Gives an empty array when the file cannot be opened. The expired signature's case would
        // notice that, since decrypting nothing yields no signer.
        const auto fixture = [](const char *name) {
            QFile f(TestSupport::fixturePath() + QStringLiteral("/messages/") + QLatin1String(name));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        VESK::Message m(provider.get());

        // An expired key does not hide the content: the output must equal the plain fixture. The
        // signature itself fits, so what keeps the message from being verified is the key,
        // reported as InvalidKey with ErrorExpired.
        const VESK::MessageResult expired = m.decrypt(fixture("gail-signed-to-bob.asc"));
        QVERIFY2(expired.ok(), qPrintable(expired.errorText));
        QVERIFY(!expired.verified());
        QCOMPARE(expired.output, fixture("plain.txt"));
        QCOMPARE(expired.signers.size(), 1);
        QCOMPARE(expired.signers[0].identityResult, VESK::SecureMessageSignature::InvalidKey);
        QCOMPARE(expired.signers[0].keyValidity, VESK::ErrorExpired);
        QCOMPARE(expired.signers[0].verdictText(),
                 QStringLiteral("good signature by an expired key; its validity is unknown"));

        // The counterpart of the case above: the operation is ok() here too, but because the text
        // does not match its signature the output is withheld. A caller that looks at ok() alone
        // would see success with nothing in it.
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
        // Two valid pieces joined make one malformed message. The signature over the first part
        // still checks as Valid, yet the error wins: no output, and verified() is false. The
        // signer stays in the result so that a caller can still show who signed.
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
        // The marker for no error has to be negative, because ErrorPassphrase has the value 0.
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
            // Same error code as a declined prompt; only the text tells the two apart, so the
            // texts are compared exactly.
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
        // The fetched variable hides the member of the same name, and the callback reads the
        // member, hence this->.
        this->answer = answer;
        if (answer == NoHandler) {
            // Without the handler object no one can answer the prompt. The warning that follows is
            // expected: ignoreMessage() keeps it out of the log, and Qt Test fails the row if it
            // does not come.
            handler.reset();
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("no event handler is registered")));
        }
        VESK::Message m(provider.get());
        m.setSigner(secret(Fixture::AliceId));
        const VESK::MessageResult r = run(m, sync, Sign, Plain);
        // The handler is put back before the first check. A failing QCOMPARE returns at once, and
        // later tests would otherwise run with no handler.
        if (answer == NoHandler)
            makeHandler();
        QCOMPARE(bool(r.error), error >= 0); // "if (result.error)" must hold for ErrorPassphrase (0) too
        QCOMPARE(r.ok(), error < 0);
        QCOMPARE(r.errorText, errorText);
        // Every failed row ends in this block, with no output and an error that says whether the
        // prompt was declined. The rows after it have a signature to verify.
        if (error >= 0) {
            QCOMPARE(int(*r.error), error);
            QVERIFY(r.output.isEmpty());
            QCOMPARE(r.passphraseDeclined(), error == VESK::SecureMessage::ErrorPassphraseDeclined);
            return;
        }
        // Signing with the right passphrase must ask exactly once. This is read before the
        // verification below, so it covers the signing run alone.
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
        // Both forms must refuse alike. In the started form run() accepts only a refusal that
        // comes later through finished(); a start that returned false would give an empty result,
        // and the check for an error would fail.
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
        // Only this operation is given a recipient, so that the missing signer is what stops it.
        // Encrypt goes without one on purpose, and VerifyDetached gets its empty signature from
        // run()'s default argument.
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
        // Of the three lines the first is no error and the last is a warning, so the middle one is
        // picked and its "gpg: " prefix removed. In these scripts a doubled backslash reaches the
        // fake as a backslash and a letter inside one stderr command, while a plain \n ends the
        // command.
        QTest::newRow("last error, warnings skipped")
            << QByteArray(
                   "readstdin\nstderr gpg: encrypted with 1 passphrase\\ngpg: decryption failed: No secret "
                   "key\\ngpg: WARNING: nothing\\n\nexit 2\n")
            << QStringLiteral("decryption failed: No secret key");
        // Control characters must not reach the user's terminal or dialog: the escape character
        // becomes "?", the rest of its sequence stays as plain text, and the carriage return at
        // the end is dropped.
        QTest::newRow("control characters")
            << QByteArray("readstdin\nstderr gpg: bad \\x1b[31mred\\r\\n\nexit 2\n")
            << QStringLiteral("bad ?[31mred");
        // With nothing on stderr the text falls back to a general sentence that carries the name
        // of the error code.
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
        // Declared outside the if so that it lives to the end of the test; inside, it would be
        // gone again before decrypt() looks for gpg.
        std::unique_ptr<TestSupport::NoGpgOnPath> noGpg;
        if (script.isEmpty())
            noGpg = std::make_unique<TestSupport::NoGpgOnPath>();
        VESK::Message m(provider.get());
        const VESK::MessageResult r = m.decrypt(Plain);
        QVERIFY(r.error);
        QCOMPARE(r.errorText, errorText);
        QVERIFY(r.output.isEmpty());
    }

    // Always-trust belongs to one Message: two objects in one process, each with its own choice,
    // and an explicit choice wins over the host property either way.
    void alwaysTrustPerMessage_data()
    {
        // An invalid QVariant stands for a property that is not set, which is a different case
        // from one set to false.
        QTest::addColumn<QVariant>("property"); // invalid: unset
        QTest::addColumn<int>("choice");        // -1: not called, else setAlwaysTrust(choice)
        QTest::addColumn<bool>("encrypts");
        QTest::newRow("default") << QVariant() << -1 << false;
        QTest::newRow("set on the object") << QVariant() << 1 << true;
        QTest::newRow("property") << QVariant(true) << -1 << true;
        QTest::newRow("property, object says no") << QVariant(true) << 0 << false;
        QTest::newRow("property false, object says yes") << QVariant(false) << 1 << true;
    }

    void alwaysTrustPerMessage()
    {
        QFETCH(QVariant, property);
        QFETCH(int, choice);
        QFETCH(bool, encrypts);
        // The property is global to the process, so both messages see it, and it has to be removed
        // again before this test ends.
        VESK::setProperty(QStringLiteral("pgp-always-trust"), property);
        VESK::Message chosen(provider.get());
        VESK::Message other(provider.get());
        for (VESK::Message *m : {&chosen, &other})
            m->setRecipients({key(Fixture::DaveId)});
        if (choice >= 0)
            chosen.setAlwaysTrust(choice == 1);
        // The second message is always given the opposite of what the first is expected to do. In
        // the row "property, object says no" the first must refuse Dave's key while the second
        // encrypts to it, so a choice leaking from one object to the other fails either way.
        other.setAlwaysTrust(!encrypts);
        const VESK::MessageResult a = chosen.encrypt(Plain);
        const VESK::MessageResult b = other.encrypt(Plain);
        // Cleared before the first check, because a failing check returns at once and would leave
        // the property set for the tests that follow.
        VESK::setProperty(QStringLiteral("pgp-always-trust"), QVariant());
        QCOMPARE(a.ok(), encrypts);
        QCOMPARE(b.ok(), !encrypts);
        // Exactly one of the two has failed at this point; it must have failed over trust and not
        // for some other reason.
        const VESK::MessageResult &refused = encrypts ? b : a;
        QCOMPARE(refused.error,
                 std::optional<VESK::SecureMessage::Error>(VESK::SecureMessage::ErrorEncryptUntrusted));
    }

    // A Keyring and a Message each run in the home they were given, beside objects of the default home
    // in the same process.
    void homePerObject()
    {
        // Made without the fixture's keys, so whatever shows up in it later was put there by this
        // test.
        TestSupport::TestHome empty(true);
        QVERIFY(empty.isValid());
        VESK::ProviderOptions elsewhere;
        elsewhere.homeDir = empty.path();

        VESK::Keyring otherRing(provider.get());
        // The options are set before waitForReady(), so the listing that is waited for is already
        // the one of the other home.
        otherRing.setOptions(elsewhere);
        QCOMPARE(otherRing.options(), elsewhere);
        QVERIFY2(otherRing.waitForReady(), qPrintable(otherRing.errorText()));
        QVERIFY(otherRing.entries().isEmpty());
        QVERIFY(!keyring->entries().isEmpty());
        // A key made there shows there, and its data comes from there.
        QCOMPARE(empty.gpg({QStringLiteral("--passphrase"), QString(), QStringLiteral("--quick-gen-key"),
                            QStringLiteral("Only There <there@example.org>"), QStringLiteral("ed25519"),
                            QStringLiteral("sign"), QStringLiteral("never")}),
                 0);
        // gpg made the key behind the keyring's back, so the keyring has to notice the change by
        // itself. The check is repeated for up to 30 seconds while events are handled.
        QTRY_COMPARE_WITH_TIMEOUT(otherRing.entries().size(), 1, 30000);
        const VESK::PGPKey made = otherRing.publicKey(QStringLiteral("there@example.org"));
        QVERIFY(!made.toArray().isEmpty());
        QVERIFY(keyring->find(QStringLiteral("there@example.org")).isEmpty());

        VESK::Message here(provider.get());
        here.setRecipients({key(Fixture::BobId)});
        const VESK::MessageResult cipher = here.encrypt(Plain);
        QVERIFY2(cipher.ok(), qPrintable(cipher.errorText));
        VESK::Message there(provider.get());
        there.setOptions(elsewhere);
        // The same ciphertext is opened by one object and refused by the other, so the result
        // depends on the home each was given and not on the message.
        QVERIFY(!there.decrypt(cipher.output).ok()); // no secret key in that home
        QCOMPARE(here.decrypt(cipher.output).output, Plain);
        there.setRecipients({key(Fixture::BobId)});
        QVERIFY(!there.encrypt(Plain).ok()); // nor Bob's public key
    }

    // The gpg program too: a Keyring and a Message given the fake run it, the others the real gpg.
    void programPerObject()
    {
        // This fake is not put on the PATH. It runs only for the objects whose options name it,
        // which is why the last Message below still reaches the real gpg.
        TestSupport::FakeGpg fake("readstdin\nstderr gpg: the fake ran\\n\nexit 2\n");
        QVERIFY(fake.isValid());
        VESK::ProviderOptions faked;
        faked.program = fake.program();
        faked.homeDir = home->path();

        VESK::Message m(provider.get());
        m.setOptions(faked);
        const VESK::MessageResult r = m.decrypt(Plain);
        QCOMPARE(r.errorText, QStringLiteral("the fake ran"));
        const QStringList args = fake.arguments();
        // If --homedir were missing, indexOf() would give -1 and value(0) would return the first
        // argument, which does not match the path, so the comparison fails instead of reading
        // outside the list.
        QCOMPARE(args.value(args.indexOf(QStringLiteral("--homedir")) + 1), home->path());

        fake.setScript("stderr gpg: the fake ran\\n\nexit 2\n"); // a listing has no input to read
        VESK::Keyring ring(provider.get());
        ring.setOptions(faked);
        QVERIFY(!ring.waitForReady());
        QVERIFY2(ring.errorText().contains(QStringLiteral("the fake ran")), qPrintable(ring.errorText()));

        VESK::Message real(provider.get());
        real.setRecipients({key(Fixture::BobId)});
        QVERIFY(real.encrypt(Plain).ok());
    }

    // A signer's key and the prompt's key name come from gpg also where no key store list serves the
    // home: here the Message names the home itself, which the loaded Keyring does not.
    void keysWithoutKeyringOfThatHome()
    {
        VESK::ProviderOptions named;
        named.homeDir = home->path();
        VESK::Message m(provider.get());
        m.setOptions(named);
        // The secret key comes from the shared keyring of the default home, while the options name
        // the same directory explicitly. The signer must work across that difference.
        m.setSigner(secret(Fixture::BobId));
        const VESK::MessageResult signedMessage = m.sign(Plain);
        QVERIFY2(signedMessage.ok(), qPrintable(signedMessage.errorText));
        const VESK::MessageResult v = m.verify(signedMessage.output);
        QVERIFY2(v.ok(), qPrintable(v.errorText));
        QCOMPARE(v.signers.size(), 1);
        QCOMPARE(v.signers[0].key.primaryUserId(), QString::fromLatin1(Fixture::BobUid));
        QCOMPARE(v.signers[0].key.fingerprint(), QString::fromLatin1(Fixture::BobFingerprint));

        m.setRecipients({key(Fixture::AliceId)});
        const VESK::MessageResult cipher = m.encrypt(Plain);
        QVERIFY2(cipher.ok(), qPrintable(cipher.errorText));
        // Encrypting to Alice makes the decryption ask for her passphrase. The entry is cleared
        // first so that the id and name checked below can only come from that prompt.
        lastPromptEntry = VESK::KeyStoreEntry();
        QCOMPARE(m.decrypt(cipher.output).output, Plain);
        QCOMPARE(lastPromptEntry.id(), QString::fromLatin1(Fixture::AliceId));
        QCOMPARE(lastPromptEntry.name(), QString::fromLatin1(Fixture::AliceUid));
        QCOMPARE(lastPromptEntry.storeName(), QStringLiteral("GnuPG Keyring"));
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
        // The fake never ends, so the blocking call can return only through its limit of 300 ms,
        // which also appears in the error text.
        const VESK::MessageResult timedOut = m.decrypt(Plain);
        QCOMPARE(timedOut.errorText, QStringLiteral("the operation did not end within 300 ms"));
        QVERIFY(!m.isRunning());
        // Waits until the fake's process id is known. Without this an id of 0 would pass the next
        // check at once, as no child has it. That check is repeated too, because a stopped process
        // takes a moment to disappear.
        QTRY_VERIFY(fake.pid() > 0);
        QTRY_VERIFY(!TestSupport::childProcesses().contains(fake.pid()));

        QSignalSpy finished(&m, &VESK::Message::finished);
        QVERIFY(m.startDecrypt(Plain));
        // While one run is going, a second start returns false and a blocking call returns an
        // error result. Neither may disturb the run or send finished(), which the count of 1 after
        // cancel() confirms.
        QVERIFY(!m.startDecrypt(Plain));
        QCOMPARE(m.decrypt(Plain).errorText, QStringLiteral("another operation is running"));
        QVERIFY(!m.waitForFinished(100));
        QTRY_VERIFY(fake.pid() > 0);
        // Kept before cancel(), so that the check below asks about the process of this run.
        const qint64 pid = fake.pid();
        m.cancel();
        // Read without returning to the event loop, so cancel() must have sent finished() before
        // it returned.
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
        // The first script ends by itself, which is what puts an end report on its way; the test
        // changes it to a hanging one before the second run.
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
                // The action is taken out of the member before it is called. Cancelling and
                // starting may bring further queued calls, and these then find it empty and do not
                // run it again.
                if (e->type() == QEvent::MetaCall && action)
                    std::exchange(action, nullptr)();
                // The event is passed on, not swallowed. The first run's report thus reaches the
                // message after it has been cancelled and restarted, which is the case under test.
                return false;
            }
        } interceptor;
        bool restarted = false;
        // The script is changed before the restart so that the second run cannot end by itself.
        // Any end seen after that would have to be the late one of the first run.
        interceptor.action = [&] {
            fake.setScript("hang\n");
            m.cancel();
            restarted = m.startDecrypt(Plain);
        };
        // The interceptor is declared after the message and destroyed before it; Qt drops an event
        // filter when its object is destroyed.
        m.installEventFilter(&interceptor);

        QVERIFY(m.startDecrypt(Plain));
        QTRY_VERIFY(restarted);
        QTest::qWait(100);
        // The one finished() belongs to the cancel() inside the action. Had the late report been
        // taken for the second run's end, the count would be 2 and isRunning() would be false.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(m.result().errorText, QStringLiteral("the operation was cancelled"));
        QVERIFY(m.isRunning());
        m.cancel();
    }

    // One message made by gpg with every fact a decryption reports: signed by Bob with two
    // notations, a policy URL and a file name, encrypted to Bob and to Carol, whose secret key is
    // not here. Each row is one fact of its decryption, as text.
    void decryptionFacts_data()
    {
        QTest::addColumn<QString>("fact");
        QTest::addColumn<QString>("expected");
        const QString bobFpr = QString::fromLatin1(Fixture::BobFingerprint);
        QTest::newRow("encrypted") << "encrypted"
                                   << "true";
        // Each part is the subkey id, the public key algorithm and whether the secret key is here.
        // Parts are sorted before they are joined, so gpg's order of recipients does not matter.
        QTest::newRow("recipients") << "recipients"
                                    << QStringLiteral("%1 18 has|%2 1 none")
                                           .arg(QLatin1String(Fixture::BobSubkeyId),
                                                QLatin1String(Fixture::CarolSubkeyId));
        // The subkey that did the decrypting, then the fingerprint of the primary key it belongs
        // to. The star is a fixed character in both the expected and the built text.
        QTest::newRow("decryption key")
            << "decryptionKey" << QStringLiteral("*%1 %2").arg(QLatin1String(Fixture::BobSubkeyId), bobFpr);
        QTest::newRow("file name") << "fileName"
                                   << "n a.txt";
        QTest::newRow("format") << "format"
                                << "b";
        QTest::newRow("cipher") << "cipher"
                                << "9";
        // gpg's MDC (its SHA-1 method, 2), no AEAD: the fixture's keys do not announce AEAD.
        QTest::newRow("integrity") << "integrity"
                                   << "2 0";
        QTest::newRow("signer fingerprint") << "fingerprint" << bobFpr;
        QTest::newRow("signer primary fingerprint") << "primaryFingerprint" << bobFpr;
        QTest::newRow("signer user id") << "userId" << QString::fromLatin1(Fixture::BobUid);
        QTest::newRow("algorithms") << "algorithms"
                                    << "22 10";
        QTest::newRow("class") << "class"
                               << "0";
        QTest::newRow("expiry") << "expires"
                                << "2y";
        // The percent sign and the spaces are there on purpose: they must come through gpg's
        // status output and the text building of this test unchanged.
        QTest::newRow("notations") << "notations"
                                   << "alice@example.org=v%1 h|two@example.org=x y h";
        QTest::newRow("policy URL") << "policyUrl"
                                    << "https://example.org/p%olicy";
        QTest::newRow("verdict") << "verified"
                                 << "true";
    }

    void decryptionFacts()
    {
        // Looks at the row's tag because only this one fact is affected; the other rows still run.
        if (QByteArray(QTest::currentDataTag()).contains("file name"))
            VESK_SKIP_ON_GPG_SQ("it writes no file name in PLAINTEXT");
        QFETCH(QString, fact);
        QFETCH(QString, expected);
        // Kept between rows, so gpg makes the message once and it is decrypted once. An empty
        // signer list means that this has not happened yet, and if the making fails, the next row
        // tries again.
        static VESK::MessageResult r;
        if (r.signers.isEmpty()) {
            QByteArray message;
            QCOMPARE(home->gpg({QStringLiteral("--local-user"),
                                QString::fromLatin1(Fixture::BobId),
                                QStringLiteral("--set-notation"),
                                QStringLiteral("alice@example.org=v%1"),
                                QStringLiteral("--set-notation"),
                                QStringLiteral("two@example.org=x y"),
                                QStringLiteral("--sig-policy-url"),
                                QStringLiteral("https://example.org/p%olicy"),
                                QStringLiteral("--set-filename"),
                                QStringLiteral("n a.txt"),
                                QStringLiteral("--default-sig-expire"),
                                QStringLiteral("2y"),
                                QStringLiteral("--cipher-algo"),
                                QStringLiteral("AES256"),
                                QStringLiteral("--recipient"),
                                QString::fromLatin1(Fixture::BobId),
                                QStringLiteral("--recipient"),
                                QString::fromLatin1(Fixture::CarolId),
                                QStringLiteral("--trust-model"),
                                QStringLiteral("always"),
                                QStringLiteral("--sign"),
                                QStringLiteral("--encrypt")},
                               Plain, &message),
                     0);
            VESK::Message m(provider.get());
            r = m.decrypt(message);
            QVERIFY2(r.ok(), qPrintable(r.errorText));
            QCOMPARE(r.output, Plain);
            QCOMPARE(r.signers.size(), 1);
        }
        // Each branch turns one fact into text. A fact that no branch knows leaves got empty, and
        // the comparison at the end then fails.
        const VESK::MessageSigner &s = r.signers.first();
        QString got;
        if (fact == QLatin1String("encrypted")) {
            got = QLatin1String(r.encrypted ? "true" : "false");
        } else if (fact == QLatin1String("recipients")) {
            QStringList l;
            for (const VESK::MessageRecipient &rc : r.recipients)
                l << QStringLiteral("%1 %2 %3")
                         .arg(rc.keyId)
                         .arg(rc.publicKeyAlgorithm)
                         .arg(QLatin1String(rc.noSecretKey ? "none" : "has"));
            l.sort();
            got = l.join(QLatin1Char('|'));
        } else if (fact == QLatin1String("decryptionKey")) {
            got = QStringLiteral("*%1 %2").arg(r.decryptionKeyFingerprint.right(16),
                                               r.decryptionPrimaryFingerprint);
        } else if (fact == QLatin1String("fileName")) {
            got = r.plaintext.fileName;
        } else if (fact == QLatin1String("format")) {
            got = QString(QLatin1Char(r.plaintext.format));
        } else if (fact == QLatin1String("cipher")) {
            got = QString::number(r.cipherAlgorithm);
        } else if (fact == QLatin1String("integrity")) {
            got = QStringLiteral("%1 %2").arg(r.mdcMethod).arg(r.aeadAlgorithm);
        } else if (fact == QLatin1String("fingerprint")) {
            got = s.fingerprint;
        } else if (fact == QLatin1String("primaryFingerprint")) {
            got = s.primaryFingerprint;
        } else if (fact == QLatin1String("userId")) {
            got = s.userId;
        } else if (fact == QLatin1String("algorithms")) {
            got = QStringLiteral("%1 %2").arg(s.publicKeyAlgorithm).arg(s.hashAlgorithm);
        } else if (fact == QLatin1String("class")) {
            got = QString::number(s.signatureClass);
        } else if (fact == QLatin1String("expires")) {
            // Two years are 730 or 731 days, depending on leap days, and one day less is allowed.
            // Any other span is shown as its number of days, so a failure tells what was found.
            const qint64 days = s.time.daysTo(s.expires);
            got = days >= 729 && days <= 731 ? QStringLiteral("2y") : QString::number(days);
        } else if (fact == QLatin1String("notations")) {
            QStringList l;
            // The four values go into one arg() call, which replaces all markers in a single pass.
            // With chained calls the "%1" in the value "v%1" would itself be taken for a marker
            // and overwritten by the next argument.
            for (const VESK::MessageNotation &n : s.notations)
                l << QStringLiteral("%1=%2%3%4")
                         .arg(n.name, QString::fromUtf8(n.value), QLatin1String(n.humanReadable ? " h" : ""),
                              QLatin1String(n.critical ? " c" : ""));
            got = l.join(QLatin1Char('|'));
        } else if (fact == QLatin1String("policyUrl")) {
            got = s.policyUrl;
        } else if (fact == QLatin1String("verified")) {
            got = QLatin1String(r.verified() ? "true" : "false");
        }
        QCOMPARE(got, expected);
    }

    // A message that was only signed passes through decrypt as well, and says that it was not
    // encrypted; the signatures made are reported by mode.
    void signedOnly_data()
    {
        QTest::addColumn<VESK::SecureMessage::SignMode>("mode");
        QTest::newRow("inline") << VESK::SecureMessage::Message;
        QTest::newRow("clear-signed") << VESK::SecureMessage::Clearsign;
        QTest::newRow("detached") << VESK::SecureMessage::Detached;
    }

    void signedOnly()
    {
        if (QByteArray(QTest::currentDataTag()).contains("clear"))
            VESK_SKIP_ON_GPG_SQ("it reads no clear-signed message given to --decrypt (\"the input is not a "
                                "valid OpenPGP message\")");
        QFETCH(VESK::SecureMessage::SignMode, mode);
        VESK::Message m(provider.get());
        m.setSigner(secret(Fixture::BobId));
        const VESK::MessageResult made = m.sign(Plain, mode);
        QVERIFY2(made.ok(), qPrintable(made.errorText));
        // Signing reports what it made, separately from signers, which verification fills. The
        // mode must be the one asked for, not one guessed from the output.
        QCOMPARE(made.createdSignatures.size(), 1);
        const VESK::MessageCreatedSignature &c = made.createdSignatures.first();
        QCOMPARE(c.mode, mode);
        QCOMPARE(c.fingerprint, QString::fromLatin1(Fixture::BobFingerprint));
        QCOMPARE(c.publicKeyAlgorithm, 22);
        // In OpenPGP a clear-signed message carries a signature over canonical text, class 1; the
        // other two modes sign the bytes as they are, class 0.
        QCOMPARE(c.signatureClass, mode == VESK::SecureMessage::Clearsign ? 1 : 0);
        // Allows ten minutes either way, so the check catches a wrong time unit or zone without
        // depending on how fast the test runs.
        QVERIFY(qAbs(c.time.secsTo(QDateTime::currentDateTimeUtc())) < 600);
        // A detached signature leaves the output empty, so there is nothing to pass through
        // decrypt.
        if (mode == VESK::SecureMessage::Detached)
            return;
        const VESK::MessageResult opened = m.decrypt(made.output);
        QVERIFY2(opened.ok(), qPrintable(opened.errorText));
        QVERIFY(opened.verified());
        QCOMPARE(opened.encrypted, false);
        QVERIFY(opened.recipients.isEmpty());
        QVERIFY(opened.decryptionKeyFingerprint.isEmpty());
        QCOMPARE(opened.signers.first().fingerprint, QString::fromLatin1(Fixture::BobFingerprint));
    }

    // A stranger's signature (a key in no keyring of ours) is a NoKey signer with the fingerprint
    // gpg names, in every mode, and the operation is ok(): only a failed run fails.
    void strangerInEveryMode_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("throughDecrypt");
        // Clear-signed and inline messages go through both verify and decrypt. With the two rows
        // below that makes six: a detached signature fits only verifyDetached(), and an encrypted
        // message only decrypt.
        for (bool d : {false, true}) {
            QTest::addRow("clear-signed/%s", d ? "decrypt" : "verify") << "--clearsign" << d;
            QTest::addRow("inline/%s", d ? "decrypt" : "verify") << "--sign" << d;
        }
        QTest::newRow("detached") << "--detach-sign" << false;
        QTest::newRow("signed and encrypted") << "--encrypt" << true;
    }

    void strangerInEveryMode()
    {
        VESK_SKIP_ON_GPG_SQ(
            "the test's own gpg run that signs with a key made in a second home fails with it (exit 2)");
        QFETCH(QString, mode);
        QFETCH(bool, throughDecrypt);
        // Filled together with other by the first row that gets here and used by the rest. If that
        // setup stops halfway, other is already set and is not made again, and the check for an
        // empty fingerprint below fails the later rows.
        static QString strangerFpr;
        if (!other) {
            other = std::make_unique<TestSupport::TestHome>(true);
            QVERIFY(other->isValid());
            QCOMPARE(other->gpg({QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
                                 QStringLiteral("--passphrase"), QString(), QStringLiteral("--quick-gen-key"),
                                 QStringLiteral("Stranger <stranger@example.org>"), QStringLiteral("ed25519"),
                                 QStringLiteral("sign"), QStringLiteral("never")}),
                     0);
            // The listing is taken before Bob's key is imported, so the stranger's is the only key
            // in it.
            QByteArray listing, bob;
            QCOMPARE(other->gpg({QStringLiteral("--with-colons"), QStringLiteral("--list-keys")},
                                QByteArray(), &listing),
                     0);
            // In gpg's colon format an fpr line holds the fingerprint in its tenth field, index 9
            // after the split. Only the first such line counts, as it belongs to the primary key.
            for (const QByteArray &line : listing.split('\n')) {
                if (line.startsWith("fpr:") && strangerFpr.isEmpty())
                    strangerFpr = QString::fromLatin1(line.split(':').value(9));
            }
            // The stranger needs Bob's public key for the row that encrypts to him.
            home->gpg({QStringLiteral("--export"), QString::fromLatin1(Fixture::BobId)}, QByteArray(), &bob);
            QCOMPARE(other->gpg({QStringLiteral("--import")}, bob), 0);
        }
        QVERIFY(!strangerFpr.isEmpty());
        // The mode alone is enough for the signing rows. The encrypting row also needs --sign, or
        // there would be no signature to judge, and a trust model that accepts Bob's newly
        // imported key.
        QStringList args{mode};
        if (mode == QLatin1String("--encrypt"))
            args = QStringList{QStringLiteral("--trust-model"), QStringLiteral("always"),
                               QStringLiteral("--recipient"),   QString::fromLatin1(Fixture::BobId),
                               QStringLiteral("--sign"),        mode};
        QByteArray made;
        QCOMPARE(other->gpg(args, Plain, &made), 0);

        VESK::Message m(provider.get());
        const VESK::MessageResult r = mode == QLatin1String("--detach-sign") ? m.verifyDetached(Plain, made)
                                      : throughDecrypt                       ? m.decrypt(made)
                                                                             : m.verify(made);
        QVERIFY2(r.ok(), qPrintable(r.errorText));
        QVERIFY(!r.verified());
        QCOMPARE(r.signers.size(), 1);
        QCOMPARE(r.signers[0].identityResult, VESK::SecureMessageSignature::NoKey);
        // The long key id is the last 16 digits of the fingerprint, so both must name the same key
        // even though no keyring here has it.
        QCOMPARE(r.signers[0].keyId, strangerFpr.right(16));
        QCOMPARE(r.signers[0].fingerprint, strangerFpr);
        QCOMPARE(r.signers[0].publicKeyAlgorithm, 22);
        QVERIFY(r.signers[0].time.isValid());
        QCOMPARE(r.encrypted, mode == QLatin1String("--encrypt"));
        // A signature by a key we lack leaves the content readable.
        if (mode != QLatin1String("--detach-sign"))
            QVERIFY(r.output.contains(Plain));
    }

    // A recipient gpg refuses is named with gpg's reason and the key it found.
    void refusedRecipient()
    {
        VESK_SKIP_ON_GPG_SQ("its INV_RECP names the key without the 0x it was given with");
        VESK::Message m(provider.get());
        m.setRecipients({key(Fixture::DaveId)});
        // Dave's key is not trusted and always-trust is not set, so gpg refuses it and nothing is
        // encrypted.
        const VESK::MessageResult r = m.encrypt(Plain);
        QCOMPARE(r.error,
                 std::optional<VESK::SecureMessage::Error>(VESK::SecureMessage::ErrorEncryptUntrusted));
        QCOMPARE(r.invalidKeys.size(), 1);
        QCOMPARE(r.invalidKeys[0].role, VESK::MessageInvalidKey::Recipient);
        QCOMPARE(r.invalidKeys[0].reason, 10);
        QCOMPARE(r.invalidKeys[0].reasonText(), QStringLiteral("key not trusted"));
        // The specifier is the text the key was given to gpg with, the key id behind "0x"; the
        // fingerprint is that of the key gpg found for it.
        QCOMPARE(r.invalidKeys[0].specifier, QStringLiteral("0x") + QLatin1String(Fixture::DaveId));
        QCOMPARE(r.invalidKeys[0].fingerprint, QString::fromLatin1(Fixture::DaveFingerprint));
    }

    void signerVerdicts_data()
    {
        QTest::addColumn<VESK::SecureMessageSignature::IdentityResult>("identity");
        QTest::addColumn<VESK::Validity>("validity");
        QTest::addColumn<bool>("good");
        using S = VESK::SecureMessageSignature;
        // Only this first row is good. The next three keep the valid signature and change the
        // key's validity, and the last two change the signature's result, so each half of the rule
        // is tried separately.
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
        // No gpg takes part: the results are filled in by hand, which allows combinations a real
        // run would not readily give.
        VESK::MessageSigner s;
        s.identityResult = identity;
        s.keyValidity = validity;
        QCOMPARE(s.isGood(), good);
        VESK::MessageSigner goodOne;
        goodOne.identityResult = VESK::SecureMessageSignature::Valid;
        goodOne.keyValidity = VESK::ValidityGood;
        VESK::MessageResult r;
        // The good signer comes first, so a verified() that looked only at the first entry would
        // pass the bad rows by mistake.
        r.signers = {goodOne, s};
        QCOMPARE(r.verified(), good);
        // An error outweighs the signers: even with two good ones, as in the first row, the
        // message no longer counts as verified.
        r.error = VESK::SecureMessage::ErrorUnknown;
        QVERIFY(!r.verified());
    }
};

// Runs the tests under a QCoreApplication without a GUI; the started operations need its event
// loop to report their end.
QTEST_GUILESS_MAIN(tst_Message)
#include "tst_message.moc"
