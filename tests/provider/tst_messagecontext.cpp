// SPDX-License-Identifier: LGPL-2.1-or-later
// The OpenPGP message context against the real gpg in a copy of the fixture home: every operation
// run asynchronously (driven by updated()) and synchronously (waitForFinished), the passphrase
// prompts, and interoperation with plain gpg in both directions.

#include "fixturekeys.h"
#include "fixturesigners.h"
#include "mykeystorelist.h"
#include "mymessagecontext.h"
#include "myopenpgpcontext.h"
#include "providertest.h"
#include "testsupport.h"

#include <vesk/askers.h>
#include <vesk/properties.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>

using namespace gpgVESKPlugin;

namespace {

using TestProvider = ProviderTest::NullProvider;

// Fixture constants are plain C strings, while the Qt and VESK calls below mostly take QString.
// Latin-1 turns each byte into one character, so no input can fail to convert.
QString str(const char *latin1)
{
    return QString::fromLatin1(latin1);
}

// What the password handler was asked.
struct Prompt
{
    // Holds copies of what the password event carried, filled by the callback in initTestCase(),
    // so that a test can examine a prompt after the run that caused it has ended.
    VESK::Event::PasswordStyle style;
    VESK::KeyStoreInfo info;
    VESK::KeyStoreEntry entry;
};

// DeclineSymmetric: declines the message's own passphrase (no key named), gives a key's.
enum Answer { Accept, Wrong, Decline, DeclineSymmetric };

// One finished (or given up) message operation as the host sees it.
struct Outcome
{
    bool finished = false;
    bool success = false;
    // The -1 stands only until run() stores errorCode(). Tests compare the code after a failed run
    // and leave it alone after a successful one.
    int error = -1;
    QByteArray output;
    // A second read() right after the first. encrypt() expects it to be empty, which pins down
    // that read() hands out each byte once.
    QByteArray outputAgain;
    QByteArray signature;
    VESK::SecureMessageSignatureList signers;
    // The number of updated() signals during the run. Asynchronous runs are expected to send some,
    // while encrypt() and declinedPassphrase() expect none from a synchronous one.
    int updates = 0;
    // Set when read() yielded data while the context was not yet finished. Only a context with
    // setStreamOutput(true) may do that.
    bool outputBeforeEnd = false;
    int written = 0;
    // Like outputAgain, a second call directly after the first: written() reports the bytes since
    // the last call, so this one is expected to be 0.
    int writtenAgain = 0;
    QString diagnostic;
};

// The tests depend on details of this text: the tampering tests search for "quick", and
// verifyBadDetached() overwrites the first letter. It is 20 + 25 + 10 = 55 bytes long, the count
// that encrypt() expects from written() in an asynchronous run.
const QByteArray Plain = QByteArrayLiteral("The quick brown fox\njumps over the lazy dog.\nAnd back.\n");

} // namespace

// QTest::addColumn() and QFETCH need the enum as a metatype. Without this the tables that have an
// "op" column do not compile.
Q_DECLARE_METATYPE(VESK::MessageContext::Operation)

class tst_MessageContext : public QObject
{
    Q_OBJECT

private:
    // The copy of the fixture home that every gpg run of the test works on. It is created first
    // and released last, because the key store list and the contexts use it.
    std::unique_ptr<TestSupport::TestHome> home;
    // The contexts and the key store list are given a pointer to this object. Being declared
    // before the list, it is also destroyed after it.
    TestProvider provider;
    std::unique_ptr<MyKeyStoreList> list;
    std::unique_ptr<VESK::CallbackHandler> handler;
    // The password callback reads this while a run is going on, possibly from another thread than
    // the one that sets it, hence the atomic. init() sets it back to Accept before each test row.
    std::atomic<int> answer{Accept};
    // Guards prompts, which the password callback appends to and the test functions empty.
    QMutex promptMutex;
    QList<Prompt> prompts;

    // Creates a fresh list and waits up to 60 seconds for its first listing. It returns false on a
    // timeout or when the list does not hold exactly one store. keysWithoutKeyStoreList() calls it
    // again to bring back the list it dropped.
    bool startKeyStoreList()
    {
        list.reset(new MyKeyStoreList(&provider));
        // The spy is connected before start() so that it sees the signal from the beginning.
        // wait() is satisfied only by a signal that comes while it runs, so busyEnd() has to
        // arrive through the event loop and not from inside start().
        QSignalSpy busy(list.get(), &VESK::KeyStoreListContext::busyEnd);
        list->start();
        return busy.wait(60000) && list->keyStores().size() == 1;
    }

    // Returns the prompts since the last call and empties the list, so a test that looks at them
    // more than once must keep the result. A second call counts only newer prompts, which
    // signEncrypt() uses to check its two runs separately.
    QList<Prompt> takePrompts()
    {
        QMutexLocker locker(&promptMutex);
        QList<Prompt> p = prompts;
        prompts.clear();
        return p;
    }

    // Wraps the public key with this id for prepareEncrypt(). Only the public half is set.
    VESK::SecureMessageKey publicKey(const char *id)
    {
        VESK::SecureMessageKey k;
        k.setPGPPublicKey(lookupPublicKey(str(id)));
        return k;
    }

    // The counterpart of publicKey() for prepareSign(): only the secret key is set.
    VESK::SecureMessageKey secretKey(const char *id)
    {
        VESK::SecureMessageKey k;
        k.setPGPSecretKey(lookupSecretKey(str(id)));
        return k;
    }

    // Runs plain gpg in the test home as the independent partner of the plug-in. Alice's
    // passphrase goes in by loopback, so these runs need no password callback and add nothing to
    // prompts. The exit code is not passed on, so callers judge by the output or by the status
    // lines; some of them expect gpg to fail.
    QByteArray homeGpg(const QStringList &args, const QByteArray &in = QByteArray(),
                       QByteArray *status = nullptr)
    {
        QByteArray out, err;
        // These options stand before the caller's arguments, because gpg wants its options ahead
        // of the command and its file names.
        QStringList all = QStringList{QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
                                      QStringLiteral("--passphrase"), str(Fixture::AlicePassphrase)};
        // Status lines go to descriptor 2 and so arrive mixed with gpg's ordinary messages.
        // Callers therefore search the text for keywords such as "GOODSIG " and do not parse it
        // line by line.
        if (status)
            all += QStringList{QStringLiteral("--status-fd"), QStringLiteral("2")};
        all += args;
        home->gpg(all, in, &out, &err);
        if (status)
            *status = err;
        return out;
    }

    // Takes a prepared context through one whole operation and records everything the host could
    // see. The caller does prepareEncrypt(), prepareSign() or prepareVerify() beforehand, since
    // start() comes first here. The context stays the caller's and can be asked further
    // afterwards, as declinedPassphrase() does with waitForFinished().
    static Outcome run(MyMessageContext &m, bool sync, VESK::MessageContext::Operation op, int format,
                       const QByteArray &input)
    {
        Outcome r;
        QSignalSpy spy(&m, &VESK::MessageContext::updated);
        // The lambda below writes to r, a local. Tying the connection to guard cuts it when this
        // function returns, although the context lives on and could still signal.
        QObject guard;
        // This read() takes the data away, so what a streaming context delivers early is missing
        // from r.output. That is why streamOutput() compares the flag and not the text.
        QObject::connect(&m, &VESK::MessageContext::updated, &guard, [&] {
            if (!m.finished() && !m.read().isEmpty())
                r.outputBeforeEnd = true;
        });
        // The tables pass 0 for binary and 1 for armoured output. For decrypting and verifying 0
        // is passed whatever the input looks like.
        m.start(static_cast<VESK::SecureMessage::Format>(format), op);
        m.update(input);
        m.end();
        // The one place where the two modes differ: the run is either driven by updated() or
        // waited for synchronously.
        ProviderTest::finishMessage(m, sync);
        if (!sync)
            QTest::qWait(20); // whatever else is on its way arrives now, so that counts are final
        // The count is taken after the extra wait above, so a surplus updated() shows up in tests
        // that expect exactly one.
        r.updates = spy.count();
        r.finished = m.finished();
        r.success = m.success();
        r.error = m.errorCode();
        r.output = m.read();
        // The order matters: the first read() takes the output, and this one shows whether
        // anything was left.
        r.outputAgain = m.read();
        r.signature = m.signature();
        r.signers = m.signers();
        r.written = m.written();
        r.writtenAgain = m.written();
        r.diagnostic = m.diagnosticText();
        return r;
    }

    // Adds an asynchronous and a synchronous row, for example "bad/async" with false and
    // "bad/sync" with true. The caller must have added the bool column "sync" before, as its only
    // column.
    static void addModes(const char *name)
    {
        QTest::newRow(qPrintable(QStringLiteral("%1/async").arg(str(name)))) << false;
        QTest::newRow(qPrintable(QStringLiteral("%1/sync").arg(str(name)))) << true;
    }

private Q_SLOTS:
    // The order counts: the home must be set before anything runs gpg, and the password handler is
    // running before the first context could ask. The key store list comes last because it reads
    // the keys of that home.
    void initTestCase()
    {
        home.reset(new TestSupport::TestHome);
        QVERIFY(home->isValid());
        home->setAsGnupgHome();

        handler.reset(new VESK::CallbackHandler);
        // Stands in for the user. Each request is recorded first and then answered according to
        // answer; returning false means the user declined. It is recorded whatever the answer is,
        // so the prompt counts in the tests include declined and wrongly answered requests.
        handler->setPasswordCallback([this](const VESK::Event &e, VESK::SecureArray *password) {
            {
                // The inner block releases the mutex before the answer is worked out, so the lock
                // covers nothing but the list.
                QMutexLocker locker(&promptMutex);
                prompts += Prompt{e.passwordStyle(), e.keyStoreInfo(), e.keyStoreEntry()};
            }
            switch (answer.load()) {
            case Accept:
                *password = VESK::SecureArray(Fixture::AlicePassphrase);
                return true;
            case Wrong:
                *password = VESK::SecureArray("not the passphrase");
                return true;
            case DeclineSymmetric:
                // A null entry means that the request names no key, so it is for the message's own
                // passphrase. A request that names a key falls through to Alice's passphrase.
                if (e.keyStoreEntry().isNull())
                    return false;
                *password = VESK::SecureArray(Fixture::AlicePassphrase);
                return true;
            // Decline ends up here.
            default:
                return false;
            }
        });
        handler->start();

        QVERIFY(startKeyStoreList());
    }

    // Releases things in the reverse order of initTestCase(), so that the list and the handler are
    // gone before the home is removed.
    void cleanupTestCase()
    {
        list.reset();
        handler.reset();
        home.reset();
    }

    // Qt Test calls this before every row of every test function. It undoes what an earlier row
    // left behind, even one that stopped at a failed check.
    void init()
    {
        answer = Accept;
        // Called for its side effect: prompts that an earlier row did not collect would otherwise
        // be counted in the next one.
        takePrompts();
        // An invalid QVariant is the unset state, the same value that the "unset" rows of
        // alwaysTrust() use. The output limit is not reset here; verdicts() does that itself.
        VESK::setProperty(QStringLiteral("pgp-always-trust"), QVariant());
    }

    // Checks the fixed properties of the factory and of a message context that has not been
    // started, without running gpg.
    void openPGPContext()
    {
        MyOpenPGPContext sms(&provider);
        QCOMPARE(sms.type(), QStringLiteral("openpgp"));
        QCOMPARE(sms.clone(), nullptr);
        // createMessage() hands over a raw pointer, which the test takes into its ownership.
        std::unique_ptr<VESK::MessageContext> m(sms.createMessage());
        QVERIFY(m);
        QCOMPARE(m->type(), QStringLiteral("pgpmsg"));
        QCOMPARE(m->provider(), &provider);
        QCOMPARE(m->clone(), nullptr);
        QCOMPARE(m->supportsMultipleSigners(), true);
        QCOMPARE(m->messageType(), VESK::SecureMessage::OpenPGP);
        // A fixed answer that does not depend on any signature. verify() checks that it stays the
        // same after a SHA-512 signature.
        QCOMPARE(m->hashName(), QStringLiteral("sha1"));
        QCOMPARE(m->finished(), false);
        QVERIFY(m->read().isEmpty());
    }

    void encrypt_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<QStringList>("recipients");
        QTest::addColumn<int>("format");
        const QStringList one{str(Fixture::AliceId)};
        const QStringList two{str(Fixture::AliceId), str(Fixture::BobId)};
        // Each case runs in both modes, since both must lead to the same result. The mode becomes
        // part of the row name, so a failure tells which of them broke.
        for (bool sync : {false, true}) {
            const char *mode = sync ? "sync" : "async";
            QTest::addRow("one/binary/%s", mode) << sync << one << 0;
            QTest::addRow("one/armor/%s", mode) << sync << one << 1;
            QTest::addRow("two/binary/%s", mode) << sync << two << 0;
            QTest::addRow("two/armor/%s", mode) << sync << two << 1;
        }
    }

    // Encrypts with the plug-in, checks what the host sees of the run, and then lets plain gpg
    // decrypt the result.
    void encrypt()
    {
        QFETCH(bool, sync);
        QFETCH(QStringList, recipients);
        QFETCH(int, format);

        VESK::SecureMessageKeyList keys;
        for (const QString &id : recipients)
            keys += publicKey(qPrintable(id));
        MyMessageContext m(&provider);
        m.prepareEncrypt(keys);
        const Outcome r = run(m, sync, VESK::MessageContext::Encrypt, format, Plain);

        QVERIFY(r.finished);
        QVERIFY2(r.success, qPrintable(r.diagnostic));
        QVERIFY(!r.output.isEmpty());
        // read() must not hand out the same output twice.
        QVERIFY(r.outputAgain.isEmpty());
        QVERIFY(!r.outputBeforeEnd);
        // Comparing the two booleans checks both directions: format 1 must begin with the armour
        // header, and format 0 must not.
        QCOMPARE(r.output.startsWith("-----BEGIN PGP MESSAGE-----"), format == 1);
        QVERIFY(r.signers.isEmpty());
        // An asynchronous run signals at least once. A synchronous one stays silent, as the caller
        // is already waiting for the result.
        QCOMPARE(r.updates > 0, !sync);
        // Bytes consumed while waiting synchronously are not counted.
        QCOMPARE(r.written, sync ? 0 : int(Plain.size()));
        QCOMPARE(r.writtenAgain, 0);
        // The diagnostic text is filled after a success too, not just after a failure.
        QVERIFY(r.diagnostic.contains(QLatin1String("GpgAction success")));

        // Plain gpg reads what the plug-in wrote, and finds every recipient in order.
        QByteArray status;
        QCOMPARE(homeGpg({QStringLiteral("--decrypt")}, r.output, &status), Plain);
        // gpg writes one ENC_TO line per recipient key, so the count shows that no recipient was
        // dropped or added.
        QCOMPARE(status.count("ENC_TO "), recipients.size());
        // ENC_TO names the key the session key was encrypted to. That is the encryption subkey, so
        // the primary id given as recipient would not be found here.
        QVERIFY(status.contains("ENC_TO " + QByteArray(Fixture::AliceSubkeyId)));
        if (recipients.size() == 2)
            QVERIFY(status.contains("ENC_TO " + QByteArray(Fixture::BobSubkeyId)));
    }

    void decrypt_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<bool>("armor");
        for (bool sync : {false, true}) {
            QTest::addRow("binary/%s", sync ? "sync" : "async") << sync << false;
            QTest::addRow("armor/%s", sync ? "sync" : "async") << sync << true;
        }
    }

    // gpg asks for Alice's passphrase with her encryption subkey id; the prompt names her primary
    // key and carries her store entry.
    void decrypt()
    {
        QFETCH(bool, sync);
        QFETCH(bool, armor);
        // With the trust model "always", gpg encrypts to the key without considering its validity.
        QStringList args{QStringLiteral("--trust-model"), QStringLiteral("always"),
                         QStringLiteral("--recipient"), str(Fixture::AliceId), QStringLiteral("--encrypt")};
        // Prepended so that it stays ahead of --encrypt at the end of the list.
        if (armor)
            args.prepend(QStringLiteral("--armor"));
        const QByteArray cipher = homeGpg(args, Plain);
        QVERIFY(!cipher.isEmpty());

        MyMessageContext m(&provider);
        // The format is binary in the armoured rows as well: what is read does not have to match
        // the format given to start().
        const Outcome r = run(m, sync, VESK::MessageContext::Decrypt, 0, cipher);
        QVERIFY2(r.success, qPrintable(r.diagnostic));
        QCOMPARE(r.output, Plain);
        QVERIFY(!r.outputBeforeEnd);
        QVERIFY(r.signers.isEmpty());

        const QList<Prompt> p = takePrompts();
        // Exactly one request, although it passes from the subkey gpg asks for to the primary key
        // shown to the user. The homeGpg() run above adds none.
        QCOMPARE(p.size(), 1);
        QCOMPARE(p[0].style, VESK::Event::StylePassphrase);
        QCOMPARE(p[0].info.type(), VESK::KeyStore::PGPKeyring);
        QCOMPARE(p[0].info.id(), QStringLiteral("vesk-gnupg"));
        QCOMPARE(p[0].info.name(), QStringLiteral("GnuPG Keyring"));
        QVERIFY(!p[0].entry.isNull());
        QCOMPARE(p[0].entry.id(), str(Fixture::AliceId));
        QCOMPARE(p[0].entry.entryType(), VESK::KeyStoreEntry::TypePGPSecretKey);
    }

    void sign_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<QString>("signer");
        // Cast to SignMode in sign(): 0 gives a signature inline with the message, 1 a
        // clear-signed text, and 2 a detached signature.
        QTest::addColumn<int>("signMode");
        QTest::addColumn<int>("format");
        // 1 for Alice, whose key has a passphrase, and 0 for Bob, whose key has none.
        QTest::addColumn<int>("expectedPrompts");
        for (bool sync : {false, true}) {
            const char *mode = sync ? "sync" : "async";
            QTest::addRow("inline/binary/%s", mode) << sync << str(Fixture::AliceId) << 0 << 0 << 1;
            QTest::addRow("inline/armor/%s", mode) << sync << str(Fixture::AliceId) << 0 << 1 << 1;
            QTest::addRow("clear/%s", mode) << sync << str(Fixture::AliceId) << 1 << 1 << 1;
            QTest::addRow("detached/binary/%s", mode) << sync << str(Fixture::AliceId) << 2 << 0 << 1;
            QTest::addRow("detached/armor/%s", mode) << sync << str(Fixture::AliceId) << 2 << 1 << 1;
            // A key without a passphrase: gpg asks nothing.
            QTest::addRow("clear/no-passphrase/%s", mode) << sync << str(Fixture::BobId) << 1 << 1 << 0;
        }
    }

    // Signs with the plug-in and has plain gpg check the result. Where the result appears depends
    // on the mode: a detached signature comes from signature() and leaves read() empty, while the
    // other modes do the opposite.
    void sign()
    {
        // Only the clear-signed rows are skipped; the inline and detached rows still run.
        if (QByteArray(QTest::currentDataTag()).contains("clear/"))
            VESK_SKIP_ON_GPG_SQ(
                "the test's own check reads the clear-signed text with --decrypt, which it does "
                "not take for one (\"not OpenPGP data\")");
        QFETCH(bool, sync);
        QFETCH(QString, signer);
        QFETCH(int, signMode);
        QFETCH(int, format);
        QFETCH(int, expectedPrompts);

        MyMessageContext m(&provider);
        m.prepareSign({secretKey(qPrintable(signer))}, static_cast<VESK::SecureMessage::SignMode>(signMode),
                      false, false);
        const Outcome r = run(m, sync, VESK::MessageContext::Sign, format, Plain);
        QVERIFY2(r.success, qPrintable(r.diagnostic));
        QVERIFY(!r.outputBeforeEnd);
        QCOMPARE(takePrompts().size(), expectedPrompts);

        QByteArray status;
        if (signMode == 2) {
            QVERIFY(r.output.isEmpty());
            QVERIFY(!r.signature.isEmpty());
            QCOMPARE(r.signature.startsWith("-----BEGIN PGP SIGNATURE-----"), format == 1);
            // To verify a detached signature gpg takes the signature and the data as two files, so
            // both are written out. The directory removes itself at the end of the block.
            QTemporaryDir dir;
            QFile sig(dir.filePath(QStringLiteral("sig")));
            QFile data(dir.filePath(QStringLiteral("data")));
            QVERIFY(sig.open(QIODevice::WriteOnly) && data.open(QIODevice::WriteOnly));
            sig.write(r.signature);
            data.write(Plain);
            // Closing flushes the buffered bytes. gpg could otherwise read files that are still
            // empty.
            sig.close();
            data.close();
            homeGpg({QStringLiteral("--verify"), sig.fileName(), data.fileName()}, QByteArray(), &status);
        } else {
            QVERIFY(!r.output.isEmpty());
            QVERIFY(r.signature.isEmpty());
            if (signMode == 1)
                QVERIFY(r.output.startsWith("-----BEGIN PGP SIGNED MESSAGE-----"));
            else
                QCOMPARE(r.output.startsWith("-----BEGIN PGP MESSAGE-----"), format == 1);
            // For a signed message --decrypt writes out the text and checks the signature in the
            // same run, so one call gives both the text and the status lines.
            QCOMPARE(homeGpg({QStringLiteral("--decrypt")}, r.output, &status), Plain);
        }
        QVERIFY2(status.contains("GOODSIG "), status.constData());
        QVERIFY(status.contains("VALIDSIG "));
        // GOODSIG and VALIDSIG alone would be satisfied by any good key. The fingerprint, compared
        // in upper case as gpg prints it, ties the signature to the intended signer.
        QVERIFY(status.contains(lookupPublicKey(signer).fingerprint().toUpper().toLatin1()));
    }

    // Every key signs, each with a signature of its own.
    void signWithTwoKeys()
    {
        VESK_SKIP_ON_GPG_SQ(
            "the test's own check reads the clear-signed text with --decrypt, which it does not "
            "take for one (\"not OpenPGP data\")");
        MyMessageContext m(&provider);
        // One key without a passphrase and one with it, so the run has to go on from a signer that
        // needs no prompt to one that does.
        m.prepareSign({secretKey(Fixture::BobId), secretKey(Fixture::AliceId)},
                      VESK::SecureMessage::Clearsign, false, false);
        const Outcome r = run(m, true, VESK::MessageContext::Sign, 1, Plain);
        QVERIFY2(r.success, qPrintable(r.diagnostic));
        // Each key signs: Alice's passphrase is asked, Bob's key has none.
        QCOMPARE(takePrompts().size(), 1);
        QByteArray status;
        homeGpg({QStringLiteral("--decrypt")}, r.output, &status);
        // One GOODSIG line per signature. The two fingerprints below rule out that one key signed
        // twice.
        QCOMPARE(status.count("GOODSIG "), 2);
        QVERIFY(status.contains(QByteArray(Fixture::BobFingerprint)));
        QVERIFY(status.contains(QByteArray(Fixture::AliceFingerprint)));
    }

    void encryptWithoutRecipient_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<VESK::MessageContext::Operation>("op");
        for (bool sync : {false, true}) {
            const char *mode = sync ? "sync" : "async";
            QTest::addRow("encrypt/%s", mode) << sync << VESK::MessageContext::Encrypt;
            QTest::addRow("sign-encrypt/%s", mode) << sync << VESK::MessageContext::SignAndEncrypt;
        }
    }

    // gpg would ask for a recipient on the command channel and wait for ever.
    void encryptWithoutRecipient()
    {
        QFETCH(bool, sync);
        QFETCH(VESK::MessageContext::Operation, op);
        MyMessageContext m(&provider);
        // Both parts are prepared in every row. The encrypt rows need just the empty recipient
        // list, and the sign-encrypt rows also need a signer so that the missing recipient is the
        // one thing wrong. Bob signs because his key asks for nothing.
        m.prepareEncrypt(VESK::SecureMessageKeyList());
        m.prepareSign({secretKey(Fixture::BobId)}, VESK::SecureMessage::Message, false, false);
        // The run has to end by itself here: a run that waited for an answer would hang the
        // synchronous rows.
        const Outcome r = run(m, sync, op, 1, Plain);
        QVERIFY(r.finished);
        QVERIFY(!r.success);
        QCOMPARE(r.error, int(VESK::SecureMessage::ErrorUnknown));
        QVERIFY(r.output.isEmpty());
        // The failure is announced once, neither left out nor repeated.
        if (!sync)
            QCOMPARE(r.updates, 1);
        // The host gets some text about the failure, beyond the general error code.
        QVERIFY(!r.diagnostic.isEmpty());
    }

    // gpg refuses the empty signer instead of taking its default key.
    void signWithoutKey()
    {
        // An empty signer list must fail. Succeeding would mean that the message was signed with a
        // key that nobody chose.
        MyMessageContext m(&provider);
        m.prepareSign(VESK::SecureMessageKeyList(), VESK::SecureMessage::Message, false, false);
        const Outcome r = run(m, true, VESK::MessageContext::Sign, 1, Plain);
        QVERIFY(r.finished);
        QVERIFY(!r.success);
        QVERIFY(r.output.isEmpty());
        QCOMPARE(r.error, int(VESK::SecureMessage::ErrorUnknown));
        QVERIFY(r.signers.isEmpty());
    }

    void verify_data()
    {
        QTest::addColumn<bool>("sync");
        // verify() takes this apart by its beginning and end: "detached-armor" means a detached
        // signature with --armor, and "inline" a plain --sign.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("signer");
        for (bool sync : {false, true}) {
            const char *mode = sync ? "sync" : "async";
            QTest::addRow("inline/%s", mode) << sync << QStringLiteral("inline") << str(Fixture::BobId);
            QTest::addRow("inline-armor/%s", mode)
                << sync << QStringLiteral("inline-armor") << str(Fixture::AliceId);
            QTest::addRow("clear/%s", mode) << sync << QStringLiteral("clear") << str(Fixture::AliceId);
            QTest::addRow("detached/%s", mode) << sync << QStringLiteral("detached") << str(Fixture::BobId);
            QTest::addRow("detached-armor/%s", mode)
                << sync << QStringLiteral("detached-armor") << str(Fixture::AliceId);
        }
    }

    // Signatures made by plain gpg; the plug-in verifies them.
    void verify()
    {
        QFETCH(bool, sync);
        QFETCH(QString, kind);
        QFETCH(QString, signer);

        QStringList args{QStringLiteral("--local-user"), signer};
        // Matches "inline-armor" and "detached-armor". The clear-signed kind needs no such option,
        // as its format is text already.
        if (kind.endsWith(QLatin1String("armor")))
            args += QStringLiteral("--armor");
        // A hash other than the one hashName() reports.
        args += QStringList{QStringLiteral("--digest-algo"), QStringLiteral("SHA512")};
        const bool detached = kind.startsWith(QLatin1String("detached"));
        args += detached                         ? QStringLiteral("--detach-sign")
                : kind == QLatin1String("clear") ? QStringLiteral("--clearsign")
                                                 : QStringLiteral("--sign");
        const QByteArray signedData = homeGpg(args, Plain);
        QVERIFY(!signedData.isEmpty());

        MyMessageContext m(&provider);
        // For a detached signature the signature goes in here and the data through update(). In
        // the other kinds the signed message itself is the input.
        if (detached)
            m.prepareVerify(signedData);
        const Outcome r = run(m, sync, VESK::MessageContext::Verify, 0, detached ? Plain : signedData);
        QVERIFY2(r.success, qPrintable(r.diagnostic));
        QVERIFY(!r.outputBeforeEnd);
        // Verifying needs only public keys, so nobody may be asked, not even for Alice's
        // signatures.
        QVERIFY(takePrompts().isEmpty());
        if (detached) {
            QVERIFY(r.output.isEmpty());
            // After a detached verification signature() gives back the signature that was passed
            // in, while read() stays empty because there is no text to extract.
            QCOMPARE(r.signature, signedData);
        } else {
            QCOMPARE(r.output, Plain);
            QVERIFY(r.signature.isEmpty());
        }
        QCOMPARE(m.hashName(), QStringLiteral("sha1"));
        QCOMPARE(r.signers.size(), 1);
        const VESK::SecureMessageSignature s = r.signers.first();
        QCOMPARE(s.identityResult(), VESK::SecureMessageSignature::Valid);
        QCOMPARE(s.keyValidity(), VESK::ValidityGood);
        // The id of the primary key, the same one that was given to gpg as --local-user.
        QCOMPARE(s.key().pgpPublicKey().keyId(), signer);
        QVERIFY(s.timestamp().isValid());
        // The signature was made moments ago, so its time must be close to now. The 300 seconds
        // leave room for a slow machine, and qAbs() accepts a small difference in either
        // direction.
        QVERIFY(qAbs(s.timestamp().secsTo(QDateTime::currentDateTimeUtc())) < 300);
    }

    // A detached signature over other data is a verification result: success, with a signer whose
    // signature is bad.
    void verifyBadDetached_data()
    {
        QTest::addColumn<bool>("sync");
        addModes("bad");
    }

    // success() tells that gpg came to a verdict, not that the verdict is good. A host has to look
    // at identityResult() as well, and this test keeps the two apart.
    void verifyBadDetached()
    {
        QFETCH(bool, sync);
        const QByteArray sig = homeGpg(
            {QStringLiteral("--local-user"), str(Fixture::BobId), QStringLiteral("--detach-sign")}, Plain);
        QVERIFY(!sig.isEmpty());
        MyMessageContext m(&provider);
        m.prepareVerify(sig);
        QByteArray other = Plain;
        // Replaces the 'T', so the data differs in one byte and keeps its length. The write
        // detaches the copy, which leaves the shared Plain as it was.
        other[0] = 'X';
        const Outcome r = run(m, sync, VESK::MessageContext::Verify, 0, other);
        QVERIFY2(r.success, qPrintable(r.diagnostic));
        QCOMPARE(r.signers.size(), 1);
        QCOMPARE(r.signers[0].identityResult(), VESK::SecureMessageSignature::InvalidSignature);
        // The validity of the key is judged apart from the signature: Bob's key is good even
        // though the signature does not match.
        QCOMPARE(r.signers[0].keyValidity(), VESK::ValidityGood);
        QCOMPARE(r.signers[0].key().pgpPublicKey().keyId(), str(Fixture::BobId));
    }

    // What the host learns of one good signature, from what gpg said of its key: valid only when
    // gpg vouched for the key (TRUST_FULLY or TRUST_ULTIMATE); a key gpg said nothing about is of
    // unknown validity, never valid. Only the fake gpg leaves the TRUST_* line out.
    void identityOfGoodSignature_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<int>("identity");
        QTest::addColumn<int>("validity");
        // Lines for the script of the fake gpg: each "status" line stands for one gpg status
        // message. The common part ends before any TRUST_* line, and the rows add the one they
        // test.
        const QByteArray good = QByteArray("status NEWSIG\nstatus GOODSIG ") + Fixture::BobId +
                                " Bob\nstatus VALIDSIG " + Fixture::BobFingerprint +
                                " 2025-01-01 1735693200\n";
        // Without a TRUST_* line a good signature gives InvalidKey with an unknown validity, so
        // leaving the line out cannot raise a key to Valid.
        QTest::newRow("nothing said of the key")
            << good << int(VESK::SecureMessageSignature::InvalidKey) << int(VESK::ErrorValidityUnknown);
        QTest::newRow("ultimate") << good + "status TRUST_ULTIMATE 0 pgp\n"
                                  << int(VESK::SecureMessageSignature::Valid) << int(VESK::ValidityGood);
        // An explicit TRUST_UNDEFINED is told apart from silence: it gives ErrorUntrusted instead
        // of ErrorValidityUnknown.
        QTest::newRow("undefined") << good + "status TRUST_UNDEFINED 0 pgp\n"
                                   << int(VESK::SecureMessageSignature::InvalidKey)
                                   << int(VESK::ErrorUntrusted);
        // EXPKEYSIG takes the place of GOODSIG. The expiry is reported although there is no
        // TRUST_* line, so the keyword itself decides the validity here.
        QTest::newRow("expired key") << QByteArray("status NEWSIG\nstatus EXPKEYSIG ") + Fixture::BobId +
                                            " Bob\nstatus VALIDSIG " + Fixture::BobFingerprint +
                                            " 2025-01-01 1735693200\n"
                                     << int(VESK::SecureMessageSignature::InvalidKey)
                                     << int(VESK::ErrorExpired);
    }
    // Replaces gpg by a scripted one for a single run, in order to produce status sequences that
    // the real gpg would not give on request.
    void identityOfGoodSignature()
    {
        QFETCH(QByteArray, lines);
        QFETCH(int, identity);
        QFETCH(int, validity);
        // The script takes in the whole input, writes some text, sends the status lines of the row
        // and exits with 0, like a verification that went through.
        TestSupport::FakeGpg fake("readstdin\nstdout text\n" + lines + "exit 0\n");
        // A directory that holds nothing but a link named gpg. As the whole PATH, it makes the
        // fake the one gpg that can be found.
        QTemporaryDir bin;
        QVERIFY(bin.isValid() &&
                QFile::link(TestSupport::fakeGpgPath(), bin.filePath(QStringLiteral("gpg"))));
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()));
        MyMessageContext m(&provider);
        const Outcome r = run(m, true, VESK::MessageContext::Verify, 0, "signed");
        // Restored before the first check on the result. A failing QVERIFY leaves the function at
        // once, and the fake would then stay in place for all later tests.
        qputenv("PATH", oldPath);
        QVERIFY2(r.success, qPrintable(r.diagnostic));
        QCOMPARE(r.signers.size(), 1);
        QCOMPARE(int(r.signers[0].identityResult()), identity);
        QCOMPARE(int(r.signers[0].keyValidity()), validity);
    }

    // A tampered clear-signed text is verified by decrypting it: gpg reports the bad signature and
    // exits 1. The run comes to its verdict, the bad signature, and the tampered text does not reach
    // the host.
    void verifyTamperedClearSigned()
    {
        QByteArray signedData = homeGpg(
            {QStringLiteral("--local-user"), str(Fixture::BobId), QStringLiteral("--clearsign")}, Plain);
        // indexOf() gives -1 when the word is missing. The armour header comes first in the text,
        // so a real match is greater than 0.
        const int at = signedData.indexOf("quick");
        QVERIFY(at > 0);
        // A change of case keeps the length and the armour intact, so gpg can still parse the
        // message and fails at the signature alone.
        signedData[at] = 'Q';
        MyMessageContext m(&provider);
        const Outcome r = run(m, false, VESK::MessageContext::Verify, 0, signedData);
        QVERIFY(r.finished);
        // gpg exits with 1 here, yet the run counts as a success because a verdict was reached.
        // The missing output and the signer's result carry the bad news.
        QVERIFY(r.success);
        QVERIFY(r.output.isEmpty());
        QCOMPARE(r.signers.size(), 1);
        QCOMPARE(r.signers[0].identityResult(), VESK::SecureMessageSignature::InvalidSignature);
        QVERIFY(r.diagnostic.contains(QLatin1String("BADSIG")));
    }

    // The signer's key is in no keyring of ours: one signer whose key holds only the key id.
    void verifyUnknownSigner_data()
    {
        QTest::addColumn<bool>("sync");
        addModes("unknown");
    }

    void verifyUnknownSigner()
    {
        VESK_SKIP_ON_GPG_SQ(
            "the test's own gpg run that signs with a key made in a second home fails with it (exit 2)");
        QFETCH(bool, sync);
        QByteArray sig;
        QString strangerId;
        {
            // The second home lives in this block only. It is gone before the plug-in verifies,
            // and only the signature and the key id are carried out of it.
            TestSupport::TestHome other(true);
            QVERIFY(other.isValid());
            QCOMPARE(other.gpg({QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
                                QStringLiteral("--passphrase"), QString(), QStringLiteral("--quick-gen-key"),
                                QStringLiteral("Stranger <stranger@example.org>"), QStringLiteral("ed25519"),
                                QStringLiteral("sign"), QStringLiteral("never")}),
                     0);
            QByteArray listing;
            QCOMPARE(other.gpg({QStringLiteral("--with-colons"), QStringLiteral("--list-keys")}, QByteArray(),
                               &listing),
                     0);
            for (const QByteArray &line : listing.split('\n')) {
                // In the output of --with-colons the fifth field of a "pub" line is the key id,
                // hence index 4. On a shorter line value() gives an empty array, which the check
                // after the loop would catch.
                if (line.startsWith("pub:"))
                    strangerId = QString::fromLatin1(line.split(':').value(4));
            }
            QVERIFY(!strangerId.isEmpty());
            // No --local-user is needed, as the generated key is the one this home has to sign
            // with.
            QCOMPARE(other.gpg({QStringLiteral("--detach-sign")}, Plain, &sig), 0);
        }
        MyMessageContext m(&provider);
        m.prepareVerify(sig);
        const Outcome r = run(m, sync, VESK::MessageContext::Verify, 0, Plain);
        // A missing key is a verdict too, so the run succeeds and the signer is reported with
        // NoKey.
        QVERIFY2(r.success, qPrintable(r.diagnostic));
        QCOMPARE(r.signers.size(), 1);
        const VESK::SecureMessageSignature s = r.signers.first();
        QCOMPARE(s.identityResult(), VESK::SecureMessageSignature::NoKey);
        QCOMPARE(s.keyValidity(), VESK::ErrorValidityUnknown);
        const VESK::PGPKey key = s.key().pgpPublicKey();
        QVERIFY(!key.isNull());
        QCOMPARE(key.keyId(), strangerId);
        QVERIFY(key.userIds().isEmpty());
        // The signer's key is not null but holds the key id alone, so code that shows a signer
        // must cope with empty user ids and an empty fingerprint.
        QVERIFY(key.fingerprint().isEmpty());
        // The time comes from the signature and can therefore be given without the key.
        QVERIFY(s.timestamp().isValid());
    }

    // Every signature of a message with its verdict and the validity of its key, and the outcomes
    // that depend on gpg's exit code after it decrypted. Signers: "key id, identity result, validity"
    // each, "|"-joined.
    void verdicts_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>(
            "detached"); // the message is a signature over tests/fixture/messages/plain.txt
        QTest::addColumn<int>("operation");
        QTest::addColumn<int>("answer");
        QTest::addColumn<qint64>("outputLimit"); // 0: the default
        QTest::addColumn<bool>("success");
        // Compared only in rows that expect a failure; the successful rows carry -1 as a filler.
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("signers");

        // Builds one expected signer in the format that verdicts() uses for the real ones. The two
        // must stay alike, because they are compared as strings.
        const auto S = [](const char *id, int identity, int validity) {
            return QStringLiteral("%1 %2 %3").arg(QLatin1String(id)).arg(identity).arg(validity);
        };
        const int D = VESK::MessageContext::Decrypt, V = VESK::MessageContext::Verify;
        const int unknown = VESK::SecureMessage::ErrorUnknown;
        for (bool sync : {false, true}) {
            const char *mode = sync ? "sync" : "async";
            // A valid signature by a key that has expired since: the decryption succeeds and the
            // text is handed out, but the signer is InvalidKey and not Valid.
            QTest::addRow("expired after signing, encrypted/%s", mode)
                << sync << "gail-signed-to-bob.asc" << false << D << int(Accept) << qint64(0) << true << -1
                << S(Fixture::GailId, VESK::SecureMessageSignature::InvalidKey, VESK::ErrorExpired);
            QTest::addRow("revoked after signing/%s", mode)
                << sync << "rita-clearsigned.asc" << false << V << int(Accept) << qint64(0) << true << -1
                << S(Fixture::RitaId, VESK::SecureMessageSignature::InvalidKey, VESK::ErrorRevoked);
            QTest::addRow("nobody certified the key/%s", mode)
                << sync << "dave-clearsigned.asc" << false << V << int(Accept) << qint64(0) << true << -1
                << S(Fixture::DaveId, VESK::SecureMessageSignature::InvalidKey, VESK::ErrorUntrusted);
            QTest::addRow("certified key/%s", mode)
                << sync << "carol-clearsigned.asc" << false << V << int(Accept) << qint64(0) << true << -1
                << S(Fixture::CarolId, VESK::SecureMessageSignature::Valid, VESK::ValidityGood);
            // Both verdicts must appear, in the order of the signatures. The good second one must
            // not cover up the bad first one.
            QTest::addRow("BAD then good/%s", mode)
                << sync << "bob-two-detached.asc" << true << V << int(Accept) << qint64(0) << true << -1
                << S(Fixture::BobId, VESK::SecureMessageSignature::InvalidSignature, VESK::ValidityGood) +
                       QLatin1Char('|') +
                       S(Fixture::BobId, VESK::SecureMessageSignature::Valid, VESK::ValidityGood);
            // The wrong passphrase fails for Alice's key, and Bob's key then opens the message
            // without one. The run is a success, because one working key is enough.
            QTest::addRow("two keys, wrong passphrase for the first/%s", mode)
                << sync << "to-alice-and-bob.asc" << false << D << int(Wrong) << qint64(0) << true << -1
                << QString();
            // Part of the message can be read before the damage shows. The run must fail as a
            // whole, and verdicts() checks that no output is left.
            QTest::addRow("compressed data cut/%s", mode)
                << sync << "to-bob-cut.gpg" << false << D << int(Accept) << qint64(0) << false << unknown
                << QString();
            QTest::addRow("detached signature as the message/%s", mode)
                << sync << "carol-detached.asc" << false << V << int(Accept) << qint64(0) << false << unknown
                << QString();
            // This row and the next fix the boundary. The same message passes with a limit of 45
            // and fails with 44, so the limit is inclusive and output of exactly that size is
            // still accepted.
            QTest::addRow("output at the limit/%s", mode)
                << sync << "gail-signed-to-bob.asc" << false << D << int(Accept) << qint64(45) << true << -1
                << S(Fixture::GailId, VESK::SecureMessageSignature::InvalidKey, VESK::ErrorExpired);
            QTest::addRow("output one byte beyond the limit/%s", mode)
                << sync << "gail-signed-to-bob.asc" << false << D << int(Accept) << qint64(44) << false
                << int(VESK::SecureMessage::ErrorOutputTooLarge) << QString();
            // Far beyond the limit, in contrast to the single byte of the row above. Both must
            // give the same error, and no signers are reported.
            QTest::addRow("output beyond the limit/%s", mode)
                << sync << "gail-signed-to-bob.asc" << false << D << int(Accept) << qint64(10) << false
                << int(VESK::SecureMessage::ErrorOutputTooLarge) << QString();
        }
    }

    void verdicts()
    {
        VESK_SKIP_ON_GPG_SQ(
            "its verdicts differ from gpg's for keys certified, revoked or expired after signing, "
            "and for cut or misplaced data");
        QFETCH(bool, sync);
        QFETCH(QString, message);
        QFETCH(bool, detached);
        QFETCH(int, operation);
        QFETCH(int, answer);
        QFETCH(qint64, outputLimit);
        QFETCH(bool, success);
        QFETCH(int, error);
        QFETCH(QString, signers);

        // Returns an empty array when the file cannot be opened; the check below turns that into a
        // test failure.
        const auto fixture = [](const QString &name) {
            QFile f(TestSupport::fixturePath() + QStringLiteral("/messages/") + name);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        const QByteArray data = fixture(message);
        const QByteArray text = fixture(QStringLiteral("plain.txt"));
        QVERIFY(!data.isEmpty() && !text.isEmpty());
        // The fetched value hides the member of the same name, hence this->. It is set before the
        // run, since the callback reads the member when gpg asks.
        this->answer = answer;
        // A 0 in the table leaves the property unset, so the default limit applies.
        if (outputLimit)
            VESK::setProperty(QStringLiteral("pgp-output-limit"), outputLimit);
        MyMessageContext m(&provider);
        if (detached)
            m.prepareVerify(data);
        const Outcome r = run(m, sync, VESK::MessageContext::Operation(operation), 0, detached ? text : data);
        // Removed before the first check on the result, because a failing one would leave the
        // function with the limit still set, and init() does not clear it.
        VESK::setProperty(QStringLiteral("pgp-output-limit"), QVariant());
        QVERIFY(r.finished);
        QCOMPARE(r.success, success);
        if (!success) {
            QCOMPARE(r.error, error);
            QVERIFY(r.output.isEmpty());
        }
        // The signers are joined in the order they were reported, so the comparison covers their
        // number, their order and each verdict at once.
        QStringList got;
        for (const VESK::SecureMessageSignature &s : r.signers)
            got << QStringLiteral("%1 %2 %3")
                       .arg(s.key().pgpPublicKey().keyId())
                       .arg(int(s.identityResult()))
                       .arg(int(s.keyValidity()));
        QCOMPARE(got.join(QLatin1Char('|')), signers);
        // A detached signature yields no text, so there is nothing to compare in that row.
        if (success && !detached)
            QCOMPARE(r.output, text);
    }

    // What the plug-in signs and encrypts it decrypts again, naming the signer; plain gpg agrees.
    void signEncrypt_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<int>("format");
        for (bool sync : {false, true}) {
            QTest::addRow("binary/%s", sync ? "sync" : "async") << sync << 0;
            QTest::addRow("armor/%s", sync ? "sync" : "async") << sync << 1;
        }
    }

    // A round trip in two contexts: one signs as Alice and encrypts to Bob, another decrypts and
    // has to name Alice. Plain gpg then reads the same message.
    void signEncrypt()
    {
        QFETCH(bool, sync);
        QFETCH(int, format);

        MyMessageContext m(&provider);
        m.prepareEncrypt({publicKey(Fixture::BobId)});
        m.prepareSign({secretKey(Fixture::AliceId)}, VESK::SecureMessage::Message, false, false);
        const Outcome r = run(m, sync, VESK::MessageContext::SignAndEncrypt, format, Plain);
        QVERIFY2(r.success, qPrintable(r.diagnostic));
        QCOMPARE(r.output.startsWith("-----BEGIN PGP MESSAGE-----"), format == 1);
        // The one request is for Alice's key. Taking the prompts here empties the list, so the
        // check after the decryption sees new ones only.
        QCOMPARE(takePrompts().size(), 1);

        // A fresh context, so nothing prepared or learned while signing can help the decryption.
        MyMessageContext d(&provider);
        const Outcome back = run(d, sync, VESK::MessageContext::Decrypt, 0, r.output);
        QVERIFY2(back.success, qPrintable(back.diagnostic));
        QCOMPARE(back.output, Plain);
        QVERIFY(takePrompts().isEmpty()); // Bob's key has no passphrase
        QCOMPARE(back.signers.size(), 1);
        QCOMPARE(back.signers[0].identityResult(), VESK::SecureMessageSignature::Valid);
        QCOMPARE(back.signers[0].key().pgpPublicKey().keyId(), str(Fixture::AliceId));
        QCOMPARE(back.signers[0].key().pgpPublicKey().primaryUserId(), str(Fixture::AliceUid));

        QByteArray status;
        QCOMPARE(homeGpg({QStringLiteral("--decrypt")}, r.output, &status), Plain);
        QVERIFY(status.contains("GOODSIG " + QByteArray(Fixture::AliceId)));
    }

    // A message signed and encrypted by plain gpg, read by the plug-in.
    void decryptSignedFromGpg()
    {
        const QByteArray cipher =
            homeGpg({QStringLiteral("--local-user"), str(Fixture::BobId), QStringLiteral("--recipient"),
                     str(Fixture::AliceId), QStringLiteral("--sign"), QStringLiteral("--encrypt")},
                    Plain);
        QVERIFY(!cipher.isEmpty());
        MyMessageContext m(&provider);
        const Outcome r = run(m, false, VESK::MessageContext::Decrypt, 0, cipher);
        QVERIFY2(r.success, qPrintable(r.diagnostic));
        QCOMPARE(r.output, Plain);
        // Asked once, for Alice's key that opens the message; checking Bob's signature needs no
        // secret.
        QCOMPARE(takePrompts().size(), 1);
        QCOMPARE(r.signers.size(), 1);
        QCOMPARE(r.signers[0].identityResult(), VESK::SecureMessageSignature::Valid);
        QCOMPARE(r.signers[0].key().pgpPublicKey().keyId(), str(Fixture::BobId));
    }

    // A signed message whose text was changed, then encrypted as it is (gpg --no-literal), so that
    // the bad signature sits inside the encryption. gpg reports BADSIG, then DECRYPTION_OKAY, and
    // exits 1: the decryption succeeded, and the signer's result tells that the signature is bad;
    // the changed text is not handed out.
    void decryptSignedBadSignature_data()
    {
        QTest::addColumn<bool>("sync");
        addModes("bad");
    }

    void decryptSignedBadSignature()
    {
        VESK_SKIP_ON_GPG_SQ("it reports no BADSIG for a changed signature inside an encrypted message");
        QFETCH(bool, sync);
        // Without compression the text stands readable in the signed message, so the word can be
        // found and changed in place.
        QByteArray signedData =
            homeGpg({QStringLiteral("--local-user"), str(Fixture::BobId), QStringLiteral("--compress-algo"),
                     QStringLiteral("none"), QStringLiteral("--sign")},
                    Plain);
        const int at = signedData.indexOf("quick");
        QVERIFY(at > 0);
        signedData[at] = 'Q';
        // With --no-literal gpg encrypts the bytes as they are instead of wrapping them in a new
        // literal packet, so decrypting leads straight to the signed message. Otherwise it would
        // come out as mere data and its signature would not be checked.
        const QByteArray cipher = homeGpg({QStringLiteral("--no-literal"), QStringLiteral("--compress-algo"),
                                           QStringLiteral("none"), QStringLiteral("--recipient"),
                                           str(Fixture::BobId), QStringLiteral("--encrypt")},
                                          signedData);
        QVERIFY(!cipher.isEmpty());
        QByteArray status;
        // Makes sure that the prepared message really shows a bad signature to plain gpg. Without
        // this a mistake in the preparation would look like a fault of the plug-in.
        homeGpg({QStringLiteral("--decrypt")}, cipher, &status);
        QVERIFY2(status.contains("BADSIG "), status.constData());

        MyMessageContext m(&provider);
        const Outcome r = run(m, sync, VESK::MessageContext::Decrypt, 0, cipher);
        QVERIFY2(r.success, qPrintable(r.diagnostic));
        QVERIFY(r.output.isEmpty());
        QCOMPARE(r.signers.size(), 1);
        QCOMPARE(r.signers[0].identityResult(), VESK::SecureMessageSignature::InvalidSignature);
        QCOMPARE(r.signers[0].key().pgpPublicKey().keyId(), str(Fixture::BobId));
    }

    void declinedPassphrase_data()
    {
        QTest::addColumn<bool>("sync");
        addModes("declined");
    }

    void declinedPassphrase()
    {
        QFETCH(bool, sync);
        const QByteArray cipher =
            homeGpg({QStringLiteral("--trust-model"), QStringLiteral("always"), QStringLiteral("--recipient"),
                     str(Fixture::AliceId), QStringLiteral("--encrypt")},
                    Plain);
        // Affects only the plug-in's request; the homeGpg() run above does not go through the
        // callback.
        answer = Decline;
        MyMessageContext m(&provider);
        const Outcome r = run(m, sync, VESK::MessageContext::Decrypt, 0, cipher);
        QCOMPARE(takePrompts().size(), 1);
        QVERIFY(r.finished);
        QVERIFY(!r.success);
        QCOMPARE(r.error, int(VESK::SecureMessage::ErrorPassphraseDeclined));
        // The whole text is compared, so nothing that gpg wrote may be mixed into it.
        QCOMPARE(r.diagnostic, QStringLiteral("the passphrase request was declined\n"));
        QCOMPARE(r.updates, sync ? 0 : 1);
        QVERIFY(r.output.isEmpty());
        QVERIFY(r.signers.isEmpty());
        // The abandoned run leaves nothing to wait for.
        QVERIFY(m.waitForFinished(-1));
    }

    // A message encrypted to a passphrase and to a key: a declined prompt for the passphrase lets
    // gpg go on with the key (gpg 2.3 and later ask for the passphrase first; 2.2 tries the key
    // first and asks for the passphrase only when no key opened it). A declined key passphrase
    // still ends the run, and so does a declined passphrase of a message without keys.
    void declinedSymmetricPassphrase_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<QString>("recipient"); // empty: the passphrase only
        QTest::addColumn<int>("answerMode");
        QTest::addColumn<bool>("opened");
        // Traced by row. Bob: the message's passphrase is declined and his key opens it unasked,
        // 1. Alice, passphrase given: one request for the message and one for her key, 2. Alice,
        // declined: the same two requests, the second of which ends the run, 2. No key: just the
        // message's own, 1.
        QTest::addColumn<int>("promptsFirst"); // gpg 2.3 and later
        // With the key first, Bob's key opens the message without any request, 0. For Alice only
        // her key is asked for, whether that is then answered or declined, 1. Without a key the
        // message's own passphrase is left, 1.
        QTest::addColumn<int>("promptsKeyFirst");
        const struct
        {
            const char *name;
            const char *recipient;
            Answer answer;
            bool opened;
            int promptsFirst;
            int promptsKeyFirst;
        } cases[] = {
            {"to Bob, declined", Fixture::BobId, Decline, true, 1, 0},
            {"to Alice, her passphrase given", Fixture::AliceId, DeclineSymmetric, true, 2, 1},
            {"to Alice, declined", Fixture::AliceId, Decline, false, 2, 1},
            {"no key, declined", "", Decline, false, 1, 1},
        };
        for (const auto &c : cases) {
            for (const bool sync : {false, true}) {
                QTest::addRow("%s/%s", c.name, sync ? "sync" : "async")
                    << sync << str(c.recipient) << int(c.answer) << c.opened << c.promptsFirst
                    << c.promptsKeyFirst;
            }
        }
    }

    void declinedSymmetricPassphrase()
    {
        QFETCH(bool, sync);
        QFETCH(QString, recipient);
        QFETCH(int, answerMode);
        QFETCH(bool, opened);
        QFETCH(int, promptsFirst);
        QFETCH(int, promptsKeyFirst);
        // Only the row that gives Alice's passphrase needs this; the rows that decline everything
        // still run.
        if (answerMode == DeclineSymmetric)
            VESK_SKIP_ON_GPG_SQ(
                "without a passphrase given before the run it calls a protected key missing "
                "(NO_SECKEY), then asks for the message's passphrase: declined, that leaves no "
                "key to try, and the run ends");
        // homeGpg() passes Alice's passphrase, so it is also the one that --symmetric encrypts to.
        QStringList args{QStringLiteral("--trust-model"), QStringLiteral("always"),
                         QStringLiteral("--symmetric")};
        // Together with --symmetric this makes a message that either the passphrase or the key can
        // open.
        if (!recipient.isEmpty())
            args += QStringList{QStringLiteral("--encrypt"), QStringLiteral("--recipient"), recipient};
        const QByteArray cipher = homeGpg(args, Plain);
        QVERIFY(!cipher.isEmpty());
        answer = answerMode;
        MyMessageContext m(&provider);
        const Outcome r = run(m, sync, VESK::MessageContext::Decrypt, 0, cipher);
        // The number depends on which of the two gpg tries first, so the column is chosen by the
        // gpg in use.
        QCOMPARE(takePrompts().size(),
                 TestSupport::gpgAsksSymmetricPassphraseFirst() ? promptsFirst : promptsKeyFirst);
        QVERIFY(r.finished);
        if (opened) {
            QVERIFY2(r.success, qPrintable(r.diagnostic));
            QCOMPARE(r.output, Plain);
        } else {
            QVERIFY(!r.success);
            QCOMPARE(r.error, int(VESK::SecureMessage::ErrorPassphraseDeclined));
            QVERIFY(r.output.isEmpty());
        }
        QVERIFY(m.waitForFinished(-1));
    }

    void wrongPassphrase_data()
    {
        QTest::addColumn<bool>("sync");
        // -1 marks the decrypting rows; other values are the signing ones.
        QTest::addColumn<int>("signMode");
        QTest::addRow("sign/async") << false << 0;
        QTest::addRow("sign/sync") << true << 0;
        QTest::addRow("decrypt/async") << false << -1;
        QTest::addRow("decrypt/sync") << true << -1;
    }

    void wrongPassphrase()
    {
        QFETCH(bool, sync);
        QFETCH(int, signMode);
        answer = Wrong;
        MyMessageContext m(&provider);
        Outcome r;
        if (signMode < 0) {
            const QByteArray cipher =
                homeGpg({QStringLiteral("--trust-model"), QStringLiteral("always"),
                         QStringLiteral("--recipient"), str(Fixture::AliceId), QStringLiteral("--encrypt")},
                        Plain);
            r = run(m, sync, VESK::MessageContext::Decrypt, 0, cipher);
        } else {
            m.prepareSign({secretKey(Fixture::AliceId)}, VESK::SecureMessage::Message, false, false);
            r = run(m, sync, VESK::MessageContext::Sign, 1, Plain);
        }
        // A wrong passphrase is not asked for again within the run. A repeated request would be
        // answered wrongly each time by this callback.
        QCOMPARE(takePrompts().size(), 1);
        QVERIFY(r.finished);
        QVERIFY(!r.success);
        // Not the same as ErrorPassphraseDeclined: the host can tell a wrong passphrase from a
        // user who gave none.
        QCOMPARE(r.error, int(VESK::SecureMessage::ErrorPassphrase));
        // gpg writes an armour header before it fails; none of it reaches the host.
        QVERIFY(r.output.isEmpty());
    }

    void alwaysTrust_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<QVariant>("property");
        QTest::addColumn<bool>("succeeds");
        for (bool sync : {false, true}) {
            const char *mode = sync ? "sync" : "async";
            // Unset and false must behave alike; only an explicit true lifts the check of the key.
            QTest::addRow("unset/%s", mode) << sync << QVariant() << false;
            QTest::addRow("false/%s", mode) << sync << QVariant(false) << false;
            QTest::addRow("true/%s", mode) << sync << QVariant(true) << true;
        }
    }

    void alwaysTrust()
    {
        QFETCH(bool, sync);
        QFETCH(QVariant, property);
        QFETCH(bool, succeeds);
        VESK::setProperty(QStringLiteral("pgp-always-trust"), property);
        MyMessageContext m(&provider);
        // Nobody has certified Dave's key, which verdicts() shows as ErrorUntrusted, so without
        // the property gpg refuses to encrypt to it.
        m.prepareEncrypt({publicKey(Fixture::DaveId)});
        const Outcome r = run(m, sync, VESK::MessageContext::Encrypt, 1, Plain);
        QVERIFY(r.finished);
        QCOMPARE(r.success, succeeds);
        if (succeeds) {
            QVERIFY(r.output.startsWith("-----BEGIN PGP MESSAGE-----"));
        } else {
            // An error of its own, so the host can tell an untrusted recipient from a general
            // failure.
            QCOMPARE(r.error, int(VESK::SecureMessage::ErrorEncryptUntrusted));
            QVERIFY(r.output.isEmpty());
        }
    }

    void streamOutput_data()
    {
        QTest::addColumn<VESK::MessageContext::Operation>("op");
        QTest::newRow("encrypt") << VESK::MessageContext::Encrypt;
        QTest::newRow("decrypt") << VESK::MessageContext::Decrypt;
    }

    // Output reaches the host before the end only when this context was asked for it: decrypt's
    // plaintext included, which the asking host keeps from use itself.
    void streamOutput()
    {
        QFETCH(VESK::MessageContext::Operation, op);
        // 16 bytes times 131072 make 2 MiB, large enough for output to appear while the run is
        // still going. With a short text everything might arrive at the end, and the streaming
        // case could not be told apart.
        const QByteArray plain = QByteArray("0123456789abcdef").repeated(128 * 1024);
        // The text is highly repetitive and would shrink to a small message if compressed, hence
        // --compress-algo none.
        const QByteArray cipher =
            homeGpg({QStringLiteral("--trust-model"), QStringLiteral("always"), QStringLiteral("--recipient"),
                     str(Fixture::BobId), QStringLiteral("--compress-algo"), QStringLiteral("none"),
                     QStringLiteral("--encrypt")},
                    plain);
        for (bool streams : {false, true}) {
            MyMessageContext m(&provider);
            // Prepared in both rows, though only the encrypting one needs a recipient.
            m.prepareEncrypt({publicKey(Fixture::BobId)});
            m.setStreamOutput(streams);
            // Asynchronous, because the early output is noticed in the handler of updated().
            const Outcome r = run(m, false, op, 0, op == VESK::MessageContext::Decrypt ? cipher : plain);
            QVERIFY(r.success);
            // Checks both directions: early output must appear when it was asked for, and must not
            // appear otherwise.
            QCOMPARE(r.outputBeforeEnd, streams);
        }
    }

    // reset() clears the outcome flags only.
    void resetKeepsOutput()
    {
        MyMessageContext m(&provider);
        // Bob's key needs no passphrase, so the run does not depend on the callback.
        m.prepareSign({secretKey(Fixture::BobId)}, VESK::SecureMessage::Detached, false, false);
        m.start(VESK::SecureMessage::Binary, VESK::MessageContext::Sign);
        m.update(Plain);
        m.end();
        QVERIFY(m.waitForFinished(-1));
        QVERIFY(m.success());
        m.reset();
        // After reset() a context reports no success but is still finished and still holds its
        // signature. A caller must not take reset() for a way to drop the results.
        QVERIFY(!m.success());
        QVERIFY(m.finished());
        QVERIFY(!m.signature().isEmpty());
    }

    void waitForFinishedWithoutRun()
    {
        MyMessageContext m(&provider);
        QElapsedTimer t;
        t.start();
        // With no run there is nothing to wait for, so even a wait without a limit must return
        // true at once.
        QVERIFY(m.waitForFinished(-1));
        // An operation value the context does not know starts nothing.
        m.start(VESK::SecureMessage::Binary, static_cast<VESK::MessageContext::Operation>(7));
        m.update(Plain);
        m.end();
        QVERIFY(m.waitForFinished(-1));
        // Bounds both waits together. Neither may depend on a timeout running out.
        QVERIFY(t.elapsed() < 5000);
        // Waiting successfully and being finished are different things: without a run, finished()
        // stays false.
        QVERIFY(!m.finished());
        QVERIFY(m.read().isEmpty());
    }

    void keysWithoutKeyStoreList_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::newRow("async") << false;
        QTest::newRow("sync") << true;
    }

    // Without a key store list the prompt still names the key (its primary id, though gpg asks for
    // the subkey) and the store, and a signer comes with its key: the context lists that key itself.
    void keysWithoutKeyStoreList()
    {
        QFETCH(bool, sync);
        // Leaves the context without the shared list for this run; it is set up again below.
        list.reset();
        const QByteArray cipher =
            homeGpg({QStringLiteral("--trust-model"), QStringLiteral("always"),
                     QStringLiteral("--local-user"), str(Fixture::BobId), QStringLiteral("--sign"),
                     QStringLiteral("--recipient"), str(Fixture::AliceId), QStringLiteral("--encrypt")},
                    Plain);
        MyMessageContext m(&provider);
        const Outcome r = run(m, sync, VESK::MessageContext::Decrypt, 0, cipher);
        const QList<Prompt> p = takePrompts();
        // The list is brought back before the results are checked, so that a failure below does
        // not leave the following tests without it. The prompts and the outcome were saved
        // beforehand.
        QVERIFY(startKeyStoreList());
        QVERIFY2(r.success, qPrintable(r.diagnostic));
        QCOMPARE(r.output, Plain);
        QCOMPARE(p.size(), 1);
        // The same store id and name that decrypt() sees with a list, so a host can treat the two
        // cases alike.
        QCOMPARE(p[0].info.id(), QStringLiteral("vesk-gnupg"));
        QCOMPARE(p[0].info.name(), QStringLiteral("GnuPG Keyring"));
        QCOMPARE(p[0].entry.id(), str(Fixture::AliceId));
        QCOMPARE(p[0].entry.name(), str(Fixture::AliceUid));
        QCOMPARE(p[0].entry.entryType(), VESK::KeyStoreEntry::TypePGPSecretKey);
        QCOMPARE(r.signers.size(), 1);
        const VESK::PGPKey signer = r.signers.first().key().pgpPublicKey();
        QCOMPARE(signer.keyId(), str(Fixture::BobId));
        QCOMPARE(signer.primaryUserId(), str(Fixture::BobUid));
        QCOMPARE(signer.fingerprint(), str(Fixture::BobFingerprint));
        // The signer's key is a full one from the keyring, unlike the bare key id that
        // verifyUnknownSigner() gets.
        QVERIFY(signer.inKeyring());
    }

    // Destroying a context with a run waiting for the user leaves nothing behind.
    void destroyWhileRunning()
    {
        const QByteArray cipher =
            homeGpg({QStringLiteral("--trust-model"), QStringLiteral("always"), QStringLiteral("--recipient"),
                     str(Fixture::AliceId), QStringLiteral("--encrypt")},
                    Plain);
        {
            // The block ends the context's life without waitForFinished(), so cleaning up is left
            // to its destructor.
            MyMessageContext m(&provider);
            m.start(VESK::SecureMessage::Binary, VESK::MessageContext::Decrypt);
            m.update(cipher);
            m.end();
            // Lets the event loop run for a moment so that the operation gets under way before the
            // context is destroyed.
            QTest::qWait(50);
        }
        // A process may need a little time to go away, so the check is repeated for up to 10
        // seconds. Any child left after that fails the test.
        QTRY_VERIFY_WITH_TIMEOUT(TestSupport::childProcesses().isEmpty(), 10000);
    }
};

// Creates a core application without a GUI, which supplies the event loop for the asynchronous
// runs. The moc output is included below because the class with Q_OBJECT is defined in a source
// file and not in a header.
QTEST_GUILESS_MAIN(tst_MessageContext)
#include "tst_messagecontext.moc"
