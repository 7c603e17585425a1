// SPDX-License-Identifier: LGPL-2.1-or-later
// Every operation against the real gpg in a fresh copy of the fixture home, once driven by signals
// and once through waitForEvent.

#include "fixturekeys.h"
#include "fixturesigners.h"
#include "gpgop.h"
#include "testsupport.h"

#include <vesk/securearray.h>

#include <QtTest>

using namespace gpgVESKPlugin;

namespace {

// This is a bare name without a directory, so the tests do not fix which gpg installation they
// exercise. The check in initTestCase and the GpgOp objects below take the same constant, so they
// agree on the program.
const QString gpgProgram = QStringLiteral("gpg");

// Holds what has to be gathered while a run is going on. The success flag, error code and verdicts
// are not here: the tests ask the GpgOp for them after drive has returned.
struct Outcome
{
    // All chunks from read() in the order they came, including the last read after the run has
    // ended.
    QByteArray output;
    // One key id per passphrase prompt, in order. A repeated prompt adds a second entry, so
    // comparing with a list of one also proves that nothing was asked twice.
    QStringList prompts;
};

// Feeds the input (when feed is set), answers every passphrase prompt and collects the output
// until the run has finished.
Outcome drive(GpgOp &op, bool sync, const QByteArray &input = QByteArray(), bool feed = false,
              const QByteArray &passphrase = QByteArray())
{
    Outcome o;
    // The flag is separate from the input because some operations take no input at all. The caller
    // must have started the operation with a do... method before calling drive, and endWrite is
    // what tells gpg that the message is complete.
    if (feed) {
        op.write(input);
        op.endWrite();
    }
    if (sync) {
        // The bound is on the number of events, not on time: it ends a run that keeps reporting
        // events without ever reaching Finished.
        for (int n = 0; n < 100000; ++n) {
            const GpgOp::Event e = op.waitForEvent(-1);
            if (e.type == GpgOp::Event::ReadyRead) {
                o.output += op.read();
            } else if (e.type == GpgOp::Event::NeedPassphrase) {
                o.prompts << e.keyId;
                op.submitPassphrase(VESK::SecureArray(passphrase));
            } else if (e.type == GpgOp::Event::Finished || e.type == GpgOp::Event::EventNone) {
                break;
            }
        }
    } else {
        QSignalSpy finished(&op, &GpgOp::finished);
        // Context object for the two lambdas. They capture locals of this call by reference, while
        // the same GpgOp is driven again by later calls. Destroying the guard at the end of this
        // block disconnects them, so a later run cannot write into an Outcome that is gone or
        // submit an old passphrase.
        QObject guard;
        QObject::connect(&op, &GpgOp::readyRead, &guard, [&] { o.output += op.read(); });
        QObject::connect(&op, &GpgOp::needPassphrase, &guard, [&](const QString &keyId) {
            o.prompts << keyId;
            op.submitPassphrase(VESK::SecureArray(passphrase));
        });
        // QSignalSpy::wait waits for a new emission. If the run were already over, it would sit
        // out the full 120 seconds, so an inactive operation is not waited for.
        if (op.isActive())
            finished.wait(120000);
    }
    // Fetches whatever was not announced by a ready-read event before the run ended. Both modes
    // need it, so it stands after the branches.
    o.output += op.read();
    return o;
}

// Takes a name relative to the messages directory of the fixture. A file that cannot be opened
// gives an empty array, the same as an empty file, so tests that depend on the content check it
// before use.
QByteArray fixtureFile(const QString &name)
{
    QFile f(TestSupport::fixturePath() + QStringLiteral("/messages/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Searches by the id of the first part only, which is the primary key, so the id of a subkey finds
// nothing. The result points into the list passed in and is valid only as long as that list.
// Callers that read through the pointer keep the list in a variable; those that pass op.keys()
// directly only test for null.
const GpgOp::KeyEntry *findKey(const QList<GpgOp::KeyEntry> &keys, const char *id)
{
    for (const GpgOp::KeyEntry &k : keys) {
        // first() must not be called on an empty list, so entries without parts are ruled out
        // first.
        if (!k.parts.isEmpty() && k.parts.first().id == QLatin1String(id))
            return &k;
    }
    return nullptr;
}

// Some fixture files depend on these exact bytes: verdicts compares decrypted fixtures with this
// text and feeds it as the data for bob-two-detached.asc. Changing it, even the final newline,
// breaks those rows.
const QByteArray plain("The quick brown fox\njumps over the lazy dog.\n");

} // namespace

// QtTest runs each slot once per row of its _data function. The tests share one pattern: make a
// home, point GNUPGHOME at it, create a GpgOp, start an operation, drive it, then query it.
// Several go on to reuse the same GpgOp, so each query must come before the next do... call, while
// settings such as setAsciiFormat carry over. Bob's key needs no passphrase and Alice's does,
// which is why tests choose one or the other.
class TestGpgOpRealGpg : public QObject
{
    Q_OBJECT

    void modes()
    {
        // A plain private method and not a slot, so QtTest does not take it for a test. The column
        // name has to match the name in QFETCH(bool, sync), which looks it up as a string when the
        // test runs.
        QTest::addColumn<bool>("sync");
        QTest::newRow("signals") << false;
        QTest::newRow("waitForEvent") << true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failure in initTestCase makes QtTest skip all the tests, so a machine without a
        // working gpg gives one clear error instead of one per row.
        QVERIFY(TestSupport::runProgram(gpgProgram, QStringList{QStringLiteral("--version")}) == 0);
        // Done here because drive builds a VESK::SecureArray for each passphrase it submits, and
        // this has to be set up before the first of them.
        VESK::secureMemoryInit();
    }

    void checkVersion_data() { modes(); }
    void checkVersion()
    {
        VESK_SKIP_ON_GPG_SQ("its --version names the Sequoia Chameleon, not GnuPG");
        QFETCH(bool, sync);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);
        op.doCheckVersion();
        drive(op, sync);
        QVERIFY(op.success());
        // The raw line that gpg printed is checked in the diagnostic text, and the parsed field
        // separately below, so a failure shows whether gpg's output or its parsing is at fault.
        QVERIFY(op.readDiagnosticText().contains(QStringLiteral("stdout: [gpg (GnuPG) ")));
        // The version as a field of its own: "2.2.40", "2.4.7".
        QVERIFY2(QRegularExpression(QStringLiteral("^2\\.[0-9]+\\.[0-9]+$")).match(op.version()).hasMatch(),
                 qPrintable(op.version()));
    }

    void ringFiles_data() { modes(); }
    void ringFiles()
    {
        VESK_SKIP_ON_GPG_SQ("its keyring is pubring.cert.d, not pubring.kbx");
        QFETCH(bool, sync);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);
        op.doPublicRingFile();
        drive(op, sync);
        QVERIFY(op.success());
        QCOMPARE(op.keyringFile(), home.path() + QStringLiteral("/pubring.kbx"));
        // The same path is expected for the secret ring: since 2.1, GnuPG leaves secret keys to
        // the agent and has no secret keyring file of its own, so the keybox answers both
        // questions.
        op.doSecretRingFile();
        drive(op, sync);
        QVERIFY(op.success());
        QCOMPARE(op.keyringFile(), home.path() + QStringLiteral("/pubring.kbx"));
    }

    void listings_data() { modes(); }
    void listings()
    {
        QFETCH(bool, sync);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);

        op.doListPublicKeys();
        drive(op, sync);
        QVERIFY(op.success());
        // The copy keeps the pointers from findKey valid and still holds the public keys when the
        // secret listing below replaces the operation's own result.
        const QList<GpgOp::KeyEntry> pub = op.keys();
        for (const char *id : {Fixture::AliceId, Fixture::BobId, Fixture::CarolId, Fixture::DaveId,
                               Fixture::EveId, Fixture::JoergId, Fixture::FutureId})
            QVERIFY2(findKey(pub, id), id);
        // Cannot be null, because the loop above has already failed the test if Alice was missing.
        // The same holds for the other findKey calls below that are dereferenced at once.
        const GpgOp::KeyEntry *alice = findKey(pub, Fixture::AliceId);
        // Two parts, the primary key at index 0 and the encryption subkey at index 1.
        // decryptWithPassphrase relies on the same split when it expects the prompt to name the
        // subkey.
        QCOMPARE(alice->parts.size(), 2);
        QCOMPARE(alice->parts.at(0).fingerprint, QLatin1String(Fixture::AliceFingerprint));
        QCOMPARE(alice->parts.at(1).id, QLatin1String(Fixture::AliceSubkeyId));
        QCOMPARE(alice->parts.at(0).type, int(GpgOp::KeyPart::Rsa));
        QCOMPARE(alice->userIds, QStringList{QLatin1String(Fixture::AliceUid)});
        QVERIFY(alice->isTrusted);
        // The counterpart to Alice: Dave's key is in the ring but not certified, so a listing that
        // marked every key as trusted would fail here. The same key gives ErrorEncryptUntrusted in
        // recipientProblems.
        QVERIFY(!findKey(pub, Fixture::DaveId)->isTrusted);
        // Decoded as UTF-8, since Latin-1 would turn a letter of two bytes into two characters.
        QCOMPARE(findKey(pub, Fixture::JoergId)->userIds, QStringList{QString::fromUtf8(Fixture::JoergUid)});
        QCOMPARE(findKey(pub, Fixture::EveId)->parts.at(0).expirationDate.toSecsSinceEpoch(),
                 Fixture::EveExpiry);

        op.doListSecretKeys();
        drive(op, sync);
        QVERIFY(op.success());
        const QList<GpgOp::KeyEntry> sec = op.keys();
        // The exact count matters as much as the names: Carol's key is in the public list only,
        // and decryptNoKey depends on her secret key being absent.
        QCOMPARE(sec.size(), 3);
        QVERIFY(findKey(sec, Fixture::AliceId));
        QVERIFY(findKey(sec, Fixture::BobId));
        QVERIFY(findKey(sec, Fixture::JoergId));
    }

    // Without a passphrase nothing is asked; armored output arrives with LF line ends.
    void encryptDecrypt_data() { modes(); }
    void encryptDecrypt()
    {
        QFETCH(bool, sync);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);
        op.setAsciiFormat(true);
        op.doEncrypt(QStringList{QLatin1String(Fixture::BobId)});
        const Outcome enc = drive(op, sync, plain, true);
        QVERIFY(op.success());
        QVERIFY(enc.output.startsWith("-----BEGIN PGP MESSAGE-----\n"));
        QVERIFY(!enc.output.contains('\r'));

        // Runs on the same object, so the armored format set above still applies to the message
        // that is now fed back in.
        op.doDecrypt();
        const Outcome dec = drive(op, sync, enc.output, true);
        QVERIFY(op.success());
        QVERIFY(dec.prompts.isEmpty());
        QCOMPARE(dec.output, plain);
        QVERIFY(!op.wasSigned());
    }

    void decryptWithPassphrase_data() { modes(); }
    void decryptWithPassphrase()
    {
        VESK_SKIP_ON_GPG_SQ("it asks for no passphrase on the command channel (the provider hands it over up "
                            "front; passphraseOnPipe runs that path)");
        QFETCH(bool, sync);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);
        // Encrypting needs only Alice's public key, so no passphrase is given here; it comes into
        // play when the message is decrypted.
        op.doEncrypt(QStringList{QLatin1String(Fixture::AliceId)});
        const Outcome enc = drive(op, sync, plain, true);
        QVERIFY(op.success());
        QVERIFY(!enc.output.isEmpty());

        op.doDecrypt();
        const Outcome dec = drive(op, sync, enc.output, true, Fixture::AlicePassphrase);
        QVERIFY(op.success());
        // The prompt names the subkey because that is the key the message was encrypted to. When
        // Alice signs, in signVerify, the prompt names her primary key instead.
        QCOMPARE(dec.prompts, QStringList{QLatin1String(Fixture::AliceSubkeyId)});
        QCOMPARE(dec.output, plain);

        // The same message in the same home, right after a success. The failure therefore also
        // shows that the right passphrase from the previous run is not remembered, and the single
        // prompt shows that a wrong one is not asked for again.
        op.doDecrypt();
        const Outcome wrong = drive(op, sync, enc.output, true, "not the passphrase");
        QCOMPARE(wrong.prompts.size(), 1);
        QVERIFY(!op.success());
        QCOMPARE(op.errorCode(), GpgOp::ErrorPassphrase);
        // Only the end is compared, because the text before it holds the log of the run, which
        // differs between gpg releases.
        QVERIFY(op.readDiagnosticText().endsWith(QStringLiteral("GpgAction error: ErrorPassphrase\n")));
    }

    void signVerify_data() { modes(); }
    void signVerify()
    {
        VESK_SKIP_ON_GPG_SQ("it asks for no passphrase on the command channel (the provider hands it over up "
                            "front; passphraseOnPipe runs that path)");
        QFETCH(bool, sync);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);
        op.setAsciiFormat(true);
        // Signature times are whole seconds, so a signature made at 12:00:00.9 is stamped 12:00:00
        // and would seem older than a start time taken at 12:00:00.8. The five seconds on either
        // side absorb this and small clock steps.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-5);
        op.doSign(QLatin1String(Fixture::AliceId));
        const Outcome sig = drive(op, sync, plain, true, Fixture::AlicePassphrase);
        QVERIFY(op.success());
        QCOMPARE(sig.prompts, QStringList{QLatin1String(Fixture::AliceId)});
        QVERIFY(sig.output.startsWith("-----BEGIN PGP MESSAGE-----\n"));

        op.doVerify();
        const Outcome ver = drive(op, sync, sig.output, true);
        QVERIFY(op.success());
        QVERIFY(op.wasSigned());
        QCOMPARE(op.verifyResult(), GpgOp::VerifyGood);
        QCOMPARE(op.signerId(), QLatin1String(Fixture::AliceId));
        QVERIFY(op.timestamp() >= before);
        QVERIFY(op.timestamp() <= QDateTime::currentDateTimeUtc().addSecs(5));
        // The signed message contains the text, but doVerify reports only the verdict and hands
        // out no data. Getting both takes doDecrypt, as in signEncrypt.
        QVERIFY(ver.output.isEmpty());
        QVERIFY(op.readDiagnosticText().endsWith(
            QStringLiteral("GpgAction success\nwasSigned: verifyResult: VerifyGood\n")));

        // Signing has just worked in this home with the right passphrase, so this fails only if
        // that one was not kept for the next run.
        op.doSign(QLatin1String(Fixture::AliceId));
        drive(op, sync, plain, true, "wrong");
        QVERIFY(!op.success());
        QCOMPARE(op.errorCode(), GpgOp::ErrorPassphrase);
    }

    void clearSign_data() { modes(); }
    void clearSign()
    {
        QFETCH(bool, sync);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);
        op.setAsciiFormat(true);
        // Signing with Bob's key raises no prompt, so unlike signVerify this test does not have to
        // be skipped for gpg-sq.
        op.doClearSign(QLatin1String(Fixture::BobId));
        const Outcome sig = drive(op, sync, plain, true);
        QVERIFY(op.success());
        QVERIFY(sig.prompts.isEmpty());
        QVERIFY(sig.output.startsWith("-----BEGIN PGP SIGNED MESSAGE-----\n"));
        QVERIFY(sig.output.contains("jumps over the lazy dog.\n"));
        QVERIFY(!sig.output.contains('\r'));

        op.doVerify();
        drive(op, sync, sig.output, true);
        QVERIFY(op.success());
        QCOMPARE(op.verifyResult(), GpgOp::VerifyGood);
        QCOMPARE(op.signerId(), QLatin1String(Fixture::BobId));
    }

    void detached_data() { modes(); }
    void detached()
    {
        QFETCH(bool, sync);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);
        op.setAsciiFormat(true);
        op.doDetachedSign(QLatin1String(Fixture::BobId));
        const Outcome sig = drive(op, sync, plain, true);
        QVERIFY(op.success());
        QVERIFY(sig.output.startsWith("-----BEGIN PGP SIGNATURE-----\n"));

        // The signature goes in as the argument and the signed text through the input. Swapping
        // them would have gpg check the wrong data.
        op.doDetachedVerify(sig.output);
        drive(op, sync, plain, true);
        QVERIFY(op.success());
        QVERIFY(op.wasSigned());
        QCOMPARE(op.verifyResult(), GpgOp::VerifyGood);
        QCOMPARE(op.signerId(), QLatin1String(Fixture::BobId));

        op.doDetachedVerify(sig.output);
        // The explicit copy is needed because replace changes the array in place and plain is a
        // shared constant.
        drive(op, sync, QByteArray(plain).replace("fox", "cat"), true);
        // success() says that gpg did its work, not that the signature is good. A bad signature is
        // a successful run with VerifyBad, so callers have to look at verifyResult as well.
        QVERIFY(op.success());
        QCOMPARE(op.verifyResult(), GpgOp::VerifyBad);

        // Carol's signature of the fixture text, made elsewhere.
        op.doDetachedVerify(fixtureFile(QStringLiteral("carol-detached.asc")));
        drive(op, sync, fixtureFile(QStringLiteral("plain.txt")), true);
        QVERIFY(op.success());
        QCOMPARE(op.verifyResult(), GpgOp::VerifyGood);
        QCOMPARE(op.signerId(), QLatin1String(Fixture::CarolId));
    }

    void signEncrypt_data() { modes(); }
    void signEncrypt()
    {
        QFETCH(bool, sync);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);
        op.doSignEncrypt(QLatin1String(Fixture::BobId), QStringList{QLatin1String(Fixture::BobId)});
        const Outcome enc = drive(op, sync, plain, true);
        QVERIFY(op.success());

        // One decrypt run has to deliver both the text and the verdict on the signature inside it;
        // there is no separate verify step.
        op.doDecrypt();
        const Outcome dec = drive(op, sync, enc.output, true);
        QVERIFY(op.success());
        QCOMPARE(dec.output, plain);
        QVERIFY(op.wasSigned());
        QCOMPARE(op.verifyResult(), GpgOp::VerifyGood);
        QCOMPARE(op.signerId(), QLatin1String(Fixture::BobId));
        QVERIFY(!op.timestamp().isNull());
    }

    void verifyResults_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<bool>("emptyHome");
        QTest::addColumn<bool>("tamper");
        QTest::addColumn<int>("verifyResult");
        QTest::addColumn<QString>("report");
        const QString good = QStringLiteral("GpgAction success\nwasSigned: verifyResult: VerifyGood\n");
        const QString bad = QStringLiteral("GpgAction success\nwasSigned: verifyResult: VerifyBad\n");
        const QString nokey = QStringLiteral("GpgAction success\nwasSigned: verifyResult: VerifyNoKey\n");
        // Three cases in two modes give six rows. The missing-key case starts from an empty home,
        // so Carol's public key is not there; the bad case keeps the key but alters the text.
        for (bool sync : {false, true}) {
            const char *mode = sync ? "waitForEvent" : "signals";
            QTest::addRow("good, %s", mode) << sync << false << false << int(GpgOp::VerifyGood) << good;
            QTest::addRow("bad, %s", mode) << sync << false << true << int(GpgOp::VerifyBad) << bad;
            QTest::addRow("missing key, %s", mode)
                << sync << true << false << int(GpgOp::VerifyNoKey) << nokey;
        }
    }

    void verifyResults()
    {
        QFETCH(bool, sync);
        QFETCH(bool, emptyHome);
        QFETCH(bool, tamper);
        QFETCH(int, verifyResult);
        QFETCH(QString, report);

        TestSupport::TestHome home(emptyHome);
        home.setAsGnupgHome();
        QByteArray message = fixtureFile(QStringLiteral("carol-clearsigned.asc"));
        // Guards the replacement below. If the file were missing or its text had changed, the
        // tampering would do nothing and the bad row would fail for a misleading reason.
        QVERIFY(message.contains("lazy dog"));
        if (tamper)
            message.replace("lazy dog", "lazy cat");
        GpgOp op(gpgProgram);
        op.setAsciiFormat(true);
        op.doVerify();
        drive(op, sync, message, true);
        QVERIFY(op.success());
        QVERIFY(op.wasSigned());
        QCOMPARE(int(op.verifyResult()), verifyResult);
        // The signer is known in all three cases, even without the key, because the signature
        // itself carries the key id.
        QCOMPARE(op.signerId(), QLatin1String(Fixture::CarolId));
        // gpg's status line for a bad signature carries no time, unlike those for a valid
        // signature and for a missing key, so no timestamp is demanded in the bad case.
        if (verifyResult != GpgOp::VerifyBad)
            QVERIFY(op.timestamp().isValid());
        QVERIFY(op.readDiagnosticText().endsWith(report));
    }

    // Messages whose verdict depends on what gpg says of every signature and of the signer's key,
    // or on gpg's exit code after it decrypted. Signatures: "id verdict key-validity", "|"-joined.
    void verdicts_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("passphrase");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("signatures");
        QTest::addColumn<bool>("plaintext");

        // Builds one signature in the expected form, for instance Gail's id followed by "good
        // expired". The verdict is about the signature and the last word about the key, so a good
        // signature can stand beside an expired or revoked key.
        const auto sig = [](const char *id, const char *rest) {
            return QLatin1String(id) + QLatin1Char(' ') + QLatin1String(rest);
        };
        for (bool sync : {false, true}) {
            const char *mode = sync ? "waitForEvent" : "signals";
            QTest::addRow("expired after signing, signed and encrypted, %s", mode)
                << sync << int(GpgOp::Decrypt) << "gail-signed-to-bob.asc" << QByteArray() << true
                << sig(Fixture::GailId, "good expired") << true;
            QTest::addRow("expired after signing, clear-signed, %s", mode)
                << sync << int(GpgOp::Verify) << "gail-clearsigned.asc" << QByteArray() << true
                << sig(Fixture::GailId, "good expired") << false;
            QTest::addRow("revoked after signing, %s", mode)
                << sync << int(GpgOp::Verify) << "rita-clearsigned.asc" << QByteArray() << true
                << sig(Fixture::RitaId, "good revoked") << false;
            // Decrypting a clear-signed message returns its text, so this row also compares the
            // output. In the rows that only verify, false means the output is not looked at.
            QTest::addRow("nobody certified the key, %s", mode)
                << sync << int(GpgOp::Decrypt) << "dave-clearsigned.asc" << QByteArray() << true
                << sig(Fixture::DaveId, "good notcertified") << true;
            QTest::addRow("certified key, %s", mode)
                << sync << int(GpgOp::Verify) << "carol-clearsigned.asc" << QByteArray() << true
                << sig(Fixture::CarolId, "good full") << false;
            // Both signatures must be reported, in order, and a later good one must not hide the
            // bad one. The bad one has validity "unknown", while the good one by the same key has
            // "full".
            QTest::addRow("BAD then good, %s", mode)
                << sync << int(GpgOp::DetachedVerify) << "bob-two-detached.asc" << QByteArray() << true
                << sig(Fixture::BobId, "bad unknown") + QLatin1Char('|') + sig(Fixture::BobId, "good full")
                << false;
            // The wrong passphrase fails for Alice's key, but gpg goes on to Bob's, which needs
            // none, and still decrypts. A bad passphrase on the way must therefore not turn the
            // whole run into a failure.
            QTest::addRow("two keys, wrong passphrase for the first, %s", mode)
                << sync << int(GpgOp::Decrypt) << "to-alice-and-bob.asc" << QByteArray("wrong") << true
                << QString() << true;
            // A name not ending in ".asc" makes the test feed the data as binary. For rows that
            // expect failure, the last two columns are not compared.
            QTest::addRow("compressed data cut, %s", mode) << sync << int(GpgOp::Decrypt) << "to-bob-cut.gpg"
                                                           << QByteArray() << false << QString() << false;
            QTest::addRow("detached signature as the message, %s", mode)
                << sync << int(GpgOp::Decrypt) << "carol-detached.asc" << QByteArray() << false << QString()
                << false;
        }
    }

    void verdicts()
    {
        VESK_SKIP_ON_GPG_SQ(
            "it reports a good signature by a key that expired after signing without EXPKEYSIG");
        QFETCH(bool, sync);
        QFETCH(int, type);
        QFETCH(QString, message);
        QFETCH(QByteArray, passphrase);
        QFETCH(bool, success);
        QFETCH(QString, signatures);
        QFETCH(bool, plaintext);

        TestSupport::TestHome home;
        home.setAsGnupgHome();
        const QByteArray data = fixtureFile(message);
        QVERIFY(!data.isEmpty());
        GpgOp op(gpgProgram);
        op.setAsciiFormat(message.endsWith(QLatin1String(".asc")));
        Outcome o;
        // Here the fixture is the signature, passed as the argument, and the text it covers is the
        // input. For the other types the fixture itself is the input.
        if (type == GpgOp::DetachedVerify) {
            op.doDetachedVerify(data);
            o = drive(op, sync, plain, true, passphrase);
        } else {
            type == GpgOp::Verify ? op.doVerify() : op.doDecrypt();
            o = drive(op, sync, data, true, passphrase);
        }
        QCOMPARE(op.success(), success);
        // After a failed run, neither the signatures nor the output have a defined expectation in
        // the rows, so only the failure itself is tested.
        if (!success)
            return;
        // Both tables are indexed by the enum values below, so their order must follow the
        // enumerators in GpgOp. A new enumerator needs a new entry at its position, or the names
        // shift or the index runs past the end.
        static const char *const verdicts[] = {"good", "bad", "nokey", "expired"};
        static const char *const validities[] = {"unknown", "full", "notcertified", "expired", "revoked"};
        QStringList got;
        for (const GpgOp::Signature &s : op.signatures())
            got << s.signerId + QLatin1Char(' ') + QLatin1String(verdicts[s.verifyResult]) +
                       QLatin1Char(' ') + QLatin1String(validities[s.keyValidity]);
        QCOMPARE(got.join(QLatin1Char('|')), signatures);
        if (plaintext)
            QCOMPARE(o.output, plain);
    }

    void garbage_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<bool>("verify");
        QTest::newRow("decrypt, signals") << false << false;
        QTest::newRow("decrypt, waitForEvent") << true << false;
        QTest::newRow("verify, signals") << false << true;
        QTest::newRow("verify, waitForEvent") << true << true;
    }

    void garbage()
    {
        VESK_SKIP_ON_GPG_SQ(
            "it calls garbage given to --decrypt a broken message, not a format error (NODATA)");
        QFETCH(bool, sync);
        QFETCH(bool, verify);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);
        if (verify)
            op.doVerify();
        else
            op.doDecrypt();
        QByteArray junk;
        // A fixed pattern, so a failure can be repeated: the first bytes are 11, 84 and 29. The
        // mask keeps every byte below 0x80, whereas an OpenPGP packet starts with the top bit set,
        // so no byte can pass for the start of a packet.
        for (int i = 0; i < 200; ++i)
            junk += char((i * 73 + 11) & 0x7f);
        drive(op, sync, junk, true);
        QVERIFY(!op.success());
        QCOMPARE(op.errorCode(), GpgOp::ErrorFormat);
    }

    void decryptNoKey_data() { modes(); }
    void decryptNoKey()
    {
        QFETCH(bool, sync);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);
        op.doDecrypt();
        drive(op, sync, fixtureFile(QStringLiteral("to-carol.asc")), true);
        QVERIFY(!op.success());
        QCOMPARE(op.errorCode(), GpgOp::ErrorDecryptNoKey);
        // The id reported is that of the subkey the message was encrypted to, not Carol's primary
        // key.
        QCOMPARE(op.noSecretKeyId(), QLatin1String(Fixture::CarolSubkeyId));
    }

    void recipientProblems_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<bool>("sign");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<int>("error");
        for (bool sync : {false, true}) {
            const char *mode = sync ? "waitForEvent" : "signals";
            QTest::addRow("untrusted, %s", mode)
                << sync << false << QString::fromLatin1(Fixture::DaveId) << int(GpgOp::ErrorEncryptUntrusted);
            // An id that belongs to no key in the fixture. It gives ErrorEncryptInvalid, which is
            // kept apart from keys that exist but are untrusted or expired.
            QTest::addRow("unknown, %s", mode)
                << sync << false << QStringLiteral("1122334455667788") << int(GpgOp::ErrorEncryptInvalid);
            QTest::addRow("expired, %s", mode)
                << sync << false << QString::fromLatin1(Fixture::EveId) << int(GpgOp::ErrorEncryptExpired);
            QTest::addRow("expired, signed, %s", mode)
                << sync << true << QString::fromLatin1(Fixture::EveId) << int(GpgOp::ErrorEncryptExpired);
            QTest::addRow("untrusted, signed, %s", mode)
                << sync << true << QString::fromLatin1(Fixture::DaveId) << int(GpgOp::ErrorEncryptUntrusted);
        }
    }

    void recipientProblems()
    {
        VESK_SKIP_ON_GPG_SQ("it writes no INV_RECP for a recipient it does not know");
        QFETCH(bool, sync);
        QFETCH(bool, sign);
        QFETCH(QString, recipient);
        QFETCH(int, error);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);
        // Bob alone would be a valid recipient. Putting him first shows that one unusable key
        // fails the whole run, and the empty output below shows that nothing was encrypted for
        // just the usable ones.
        const QStringList to{QLatin1String(Fixture::BobId), recipient};
        if (sign)
            op.doSignEncrypt(QLatin1String(Fixture::BobId), to);
        else
            op.doEncrypt(to);
        const Outcome o = drive(op, sync, plain, true);
        QVERIFY(!op.success());
        QCOMPARE(int(op.errorCode()), error);
        QVERIFY(o.output.isEmpty());
    }

    // gpg 2.2 never names an expired signing key in KEYEXPIRED; it refuses it, and does not
    // fall back to another secret key.
    void expiredSigner_data() { modes(); }
    void expiredSigner()
    {
        VESK_SKIP_ON_GPG_SQ("it writes no INV_SGNR for an expired signing key");
        QFETCH(bool, sync);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        // Creates the key as if on 1 January 2020 with a life of one day, so it has been expired
        // since 2 January 2020 whenever the test runs. Its id differs on each run and has to be
        // read back from the listing.
        QCOMPARE(
            home.gpg(QStringList{QStringLiteral("--faked-system-time"), QStringLiteral("20200101T000000"),
                                 QStringLiteral("--passphrase"), QString(), QStringLiteral("--quick-gen-key"),
                                 QStringLiteral("Old Signer <old@example.org>"), QStringLiteral("ed25519"),
                                 QStringLiteral("sign"), QStringLiteral("1d")}),
            0);
        QByteArray listing;
        QCOMPARE(home.gpg(QStringList{QStringLiteral("--with-colons"), QStringLiteral("--list-keys"),
                                      QStringLiteral("old@example.org")},
                          QByteArray(), &listing),
                 0);
        // Cuts the listing at the first line that starts with "pub:"; the added 1 skips the
        // newline that was part of the search. Splitting at colons then puts "pub" at index 0 and
        // the long key id at index 4.
        const QList<QByteArray> fields = listing.mid(listing.indexOf("\npub:") + 1).split(':');
        QVERIFY(fields.size() > 5);
        const QString oldId = QString::fromLatin1(fields.at(4));
        // A long key id has 16 hex digits. This catches a wrong field before it is used as a
        // signer, where it would look like an unknown key.
        QCOMPARE(oldId.size(), 16);

        GpgOp op(gpgProgram);
        op.doSign(oldId);
        const Outcome o = drive(op, sync, plain, true);
        QVERIFY(!op.success());
        QCOMPARE(op.errorCode(), GpgOp::ErrorSignerExpired);
        QVERIFY(o.output.isEmpty());

        // The recipient is fine here, so the error has to come from the signer; signing with
        // encryption must report it in the same way as plain signing.
        op.doSignEncrypt(oldId, QStringList{QLatin1String(Fixture::BobId)});
        drive(op, sync, plain, true);
        QVERIFY(!op.success());
        QCOMPARE(op.errorCode(), GpgOp::ErrorSignerExpired);

        // A key that does not exist is refused as well, with no specific error.
        op.doSign(QStringLiteral("1122334455667788"));
        const Outcome unknown = drive(op, sync, plain, true);
        QVERIFY(!op.success());
        QCOMPARE(op.errorCode(), GpgOp::ErrorUnknown);
        QVERIFY(unknown.output.isEmpty());
    }

    void exportKey_data() { modes(); }
    void exportKey()
    {
        QFETCH(bool, sync);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);
        op.setAsciiFormat(true);
        op.doExportKey(QLatin1String(Fixture::BobId));
        const Outcome armored = drive(op, sync);
        QVERIFY(op.success());
        QVERIFY(armored.output.startsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----\n"));
        QVERIFY(!armored.output.contains('\r'));

        // The format setting stays on the object, so it has to be switched off for the binary
        // export.
        op.setAsciiFormat(false);
        op.doExportKey(QLatin1String(Fixture::BobId));
        const Outcome binary = drive(op, sync);
        QVERIFY(op.success());
        QVERIFY(!binary.output.isEmpty());
        // A binary OpenPGP packet starts with a byte whose top bit is set. Armor starts with "-",
        // which is 0x2d, and would fail this check.
        QVERIFY(binary.output.at(0) & 0x80);
    }

    // Import into an empty home, chosen with setHomeDir while GNUPGHOME names the fixture home.
    void importKey_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<bool>("ascii");
        QTest::newRow("binary, signals") << false << false;
        QTest::newRow("binary, waitForEvent") << true << false;
        QTest::newRow("armored, signals") << false << true;
        QTest::newRow("armored, waitForEvent") << true << true;
    }

    void importKey()
    {
        QFETCH(bool, sync);
        QFETCH(bool, ascii);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        // A second home, empty and never exported through the environment. Only setHomeDir leads
        // the operation to it.
        TestSupport::TestHome target(true);
        QByteArray key;
        QStringList exportArgs;
        if (ascii)
            exportArgs << QStringLiteral("--armor");
        exportArgs << QStringLiteral("--export") << QLatin1String(Fixture::CarolFingerprint);
        QCOMPARE(home.gpg(exportArgs, QByteArray(), &key), 0);

        GpgOp op(gpgProgram);
        op.setAsciiFormat(ascii);
        op.setHomeDir(target.path());
        // The key is passed as an argument and not as input, so drive is called without feeding
        // anything.
        op.doImportKey(key);
        drive(op, sync);
        QVERIFY(op.success());

        op.doListPublicKeys();
        drive(op, sync);
        QVERIFY(op.success());
        // Exactly one key proves that both the import and the listing used the target home. Had
        // GNUPGHOME won, the listing would show the fixture's many keys.
        QCOMPARE(op.keys().size(), 1);
        QVERIFY(findKey(op.keys(), Fixture::CarolId));
    }

    void deleteKey_data() { modes(); }
    void deleteKey()
    {
        VESK_SKIP_ON_GPG_SQ("it has no --delete-keys (\"not yet implemented\")");
        QFETCH(bool, sync);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);
        op.doDeleteKey(QLatin1String(Fixture::CarolFingerprint));
        drive(op, sync);
        QVERIFY(op.success());

        op.doListPublicKeys();
        drive(op, sync);
        // The first half shows that the key is gone, the second that the listing worked and the
        // ring was not simply emptied.
        QVERIFY(!findKey(op.keys(), Fixture::CarolId));
        QVERIFY(findKey(op.keys(), Fixture::AliceId));

        // A key with a secret part is refused.
        op.doDeleteKey(QLatin1String(Fixture::AliceFingerprint));
        drive(op, sync);
        QVERIFY(!op.success());
    }

    // Without loopback the agent would ask the user itself; a key without a passphrase needs nobody.
    void noLoopbackNoPrompt_data() { modes(); }
    void noLoopbackNoPrompt()
    {
        QFETCH(bool, sync);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        QFile conf(home.path() + QStringLiteral("/gpg.conf"));
        // Opening with Truncate empties the configuration in this test's own copy of the home. It
        // has to happen before the operation starts, as gpg reads its options at startup.
        QVERIFY(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
        conf.close();
        GpgOp op(gpgProgram);
        op.doSign(QLatin1String(Fixture::BobId));
        const Outcome o = drive(op, sync, plain, true);
        QVERIFY(op.success());
        QVERIFY(o.prompts.isEmpty());
        QVERIFY(!o.output.isEmpty());
    }
    // The passphrase handed over up front on a pipe of its own, as gpg-sq needs it: asked for once
    // as the run starts, for the key named, in every operation that unlocks a protected key; a
    // wrong one is the bad-passphrase outcome. gpg 2.2 and 2.4 read it the same way.
    void passphraseOnPipe_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<int>("type");
        // Each of these needs one of Alice's secret keys. With two modes each they make ten rows,
        // and the type travels as an int because the column is declared that way.
        const QPair<GpgOp::Type, const char *> types[] = {{GpgOp::Sign, "sign"},
                                                          {GpgOp::ClearSign, "clear-sign"},
                                                          {GpgOp::DetachedSign, "detached"},
                                                          {GpgOp::SignEncrypt, "sign and encrypt"},
                                                          {GpgOp::Decrypt, "decrypt"}};
        for (const auto &type : types) {
            for (const bool sync : {false, true})
                QTest::addRow("%s, %s", type.second, sync ? "waitForEvent" : "signals")
                    << sync << int(type.first);
        }
    }
    void passphraseOnPipe()
    {
        QFETCH(bool, sync);
        QFETCH(int, type);
        TestSupport::TestHome home;
        home.setAsGnupgHome();
        GpgOp op(gpgProgram);
        QByteArray input = plain;
        // Decrypt rows need a message for Alice first. This run comes before setPassphraseUpFront
        // is called, since encrypting unlocks no key.
        if (type == GpgOp::Decrypt) {
            op.doEncrypt(QStringList{QLatin1String(Fixture::AliceId)});
            input = drive(op, sync, plain, true).output;
            QVERIFY(op.success());
        }
        // Called once for the right passphrase and once for the wrong one, so the up-front setting
        // is renewed before each run. Its first argument is the id that the prompt will name; the
        // list adds the subkey, which is the one that decrypts.
        const auto start = [&] {
            op.setPassphraseUpFront(QLatin1String(Fixture::AliceId),
                                    {QLatin1String(Fixture::AliceId), QLatin1String(Fixture::AliceSubkeyId)});
            switch (GpgOp::Type(type)) {
            case GpgOp::Sign:
                return op.doSign(QLatin1String(Fixture::AliceId));
            case GpgOp::ClearSign:
                return op.doClearSign(QLatin1String(Fixture::AliceId));
            case GpgOp::DetachedSign:
                return op.doDetachedSign(QLatin1String(Fixture::AliceId));
            case GpgOp::SignEncrypt:
                op.setAlwaysTrust(true);
                return op.doSignEncrypt(QLatin1String(Fixture::AliceId),
                                        QStringList{QLatin1String(Fixture::BobId)});
            // Only Decrypt gets here, as the other four types in the table have their own cases.
            default:
                return op.doDecrypt();
            }
        };

        start();
        const Outcome right = drive(op, sync, input, true, Fixture::AlicePassphrase);
        QVERIFY2(op.success(), qPrintable(op.readDiagnosticText()));
        // The prompt names the primary key even for Decrypt, unlike in decryptWithPassphrase,
        // because here the id comes from the caller and not from gpg.
        QCOMPARE(right.prompts, QStringList{QLatin1String(Fixture::AliceId)});
        if (type == GpgOp::Decrypt) {
            QCOMPARE(right.output, plain);
        } else {
            QVERIFY(!right.output.isEmpty());
            QCOMPARE(op.lastResult().createdSignatures.size(), 1);
            // Signing is done by Alice's primary key, so its fingerprint is expected, and exactly
            // one signature for every signing type.
            QCOMPARE(op.lastResult().createdSignatures.first().fingerprint,
                     QLatin1String(Fixture::AliceFingerprint));
        }

        start();
        const Outcome wrong = drive(op, sync, input, true, "not the passphrase");
        QCOMPARE(wrong.prompts, QStringList{QLatin1String(Fixture::AliceId)});
        QVERIFY(!op.success());
        const QString text = op.readDiagnosticText();
        if (type == GpgOp::SignEncrypt && TestSupport::gpgIsSequoia()) {
            // Measured: gpg-sq writes SIG_CREATED, then fails with exit code 2 and no FAILURE line
            // ("sign+encrypt failed: … Bad passphrase" on standard error only).
            QVERIFY2(op.errorCode() == GpgOp::ErrorUnknown, qPrintable(text));
            // Leaves before the last check, since a created signature has already been reported in
            // this case and the list need not be empty.
            return;
        }
        QVERIFY2(op.errorCode() == GpgOp::ErrorPassphrase, qPrintable(text));
        // Nothing may be left over from the successful run before, which did record a signature on
        // the same object for the signing types.
        QVERIFY(op.lastResult().createdSignatures.isEmpty());
    }
};

// Sets up an application object without a GUI, whose event loop the signal-driven mode needs. The
// moc include after it is required because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestGpgOpRealGpg)
#include "tst_gpgop_realgpg.moc"
