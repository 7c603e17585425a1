// SPDX-License-Identifier: LGPL-2.1-or-later
// The streaming forms of the message application class over the real plug-in and gpg in a copy of
// the fixture home: round trips through buffers and files, blocking and not, the output of decrypt
// and verify held back until the outcome allows it, the spool's private file, progress, cancel.

#include "fixturekeys.h"
#include "plugintest.h"
#include "testsupport.h"

#include <vesk/askers.h>
#include <vesk/keyring.h>
#include <vesk/message.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <array>
#include <functional>
#include <memory>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// ClearSign and DetachedSign are the sign call with another mode, not calls of their own; run()
// does the mapping. VerifyDetached is the one operation that takes a signature beside the input
// and uses no output device.
enum Operation { Encrypt, Decrypt, Sign, ClearSign, DetachedSign, SignAndEncrypt, Verify, VerifyDetached };
enum Device { Buffer, File };

using Progress = std::array<qint64, 3>;

// Beyond the spool's memory bound (256 KiB), so that decrypt and verify keep their output in a file.
QByteArray randomData(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    // The size is the seed, so the same size gives the same bytes in every run and a failure can
    // be repeated. Random bytes also do not compress, so a message made from them stays about as
    // large as the plaintext.
    QRandomGenerator rng(size);
    for (char &c : data)
        c = char(rng.bounded(256));
    return data;
}

// The children of this process that run gpg.
QStringList gpgChildren()
{
    // Linux lists children under the thread that started them, so every thread of the process is
    // asked. A thread whose file cannot be opened, for instance because it ended after the
    // listing, counts as having no children.
    QStringList found;
    const QStringList tasks =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile f(QStringLiteral("/proc/self/task/%1/children").arg(task));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        // The kernel writes a space after each pid, so splitting "123 456 " leaves an empty last
        // piece; the isEmpty() check below drops it.
        for (const QByteArray &pid : f.readAll().split(' ')) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid.trimmed())));
            if (!pid.trimmed().isEmpty() && comm.open(QIODevice::ReadOnly) &&
                comm.readAll().startsWith("gpg"))
                found += QString::fromLatin1(pid.trimmed());
        }
    }
    return found;
}

// The open descriptors of this process whose file lies in dir, with what their link says.
QList<QPair<int, QString>> descriptorsIn(const QString &dir)
{
    // The kernel reports resolved paths, so dir must be canonical and without a trailing slash, or
    // nothing matches. The slash added in the comparison keeps "/tmp/ab" from being taken for a
    // file in "/tmp/a".
    QList<QPair<int, QString>> found;
    // A descriptor's link leads to what it has open, a deleted file included: list them all.
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd"))
                                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &fd : fds) {
        const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + fd);
        if (target.startsWith(dir + QLatin1Char('/')))
            found += qMakePair(fd.toInt(), target);
    }
    return found;
}

// An output device that runs the program's code from within a write, as a device of its own may.
class Sink : public QIODevice
{
public:
    // Called for the first write only: writeData() empties it before the call.
    std::function<void()> onWrite;
    QByteArray data;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    // The bytes are stored before the callback runs, so data is not empty even when that first
    // write cancels the run. Taking the function out of onWrite first means that a write made from
    // within the callback, or a later one, does not call it again. The full count is returned in
    // either case, so the caller never sees a short write.
    qint64 writeData(const char *d, qint64 n) override
    {
        data.append(d, int(n));
        if (onWrite)
            std::exchange(onWrite, nullptr)();
        return n;
    }
};

} // namespace

// Lets the test tables have Operation columns and QFETCH read them. Device has no such
// declaration, which is why roundTrip() passes it as an int and casts it back.
Q_DECLARE_METATYPE(Operation)

class tst_MessageStream : public QObject
{
    Q_OBJECT

private:
    // The keyring is built on this provider, as is each Message in the tests. Members are
    // destroyed in reverse order, so the provider, declared first, outlives the others.
    std::unique_ptr<VESK::Provider> provider;
    std::unique_ptr<TestSupport::TestHome> home;
    std::unique_ptr<VESK::Keyring> keyring;
    std::unique_ptr<VESK::CallbackHandler> handler;
    // Holds the files made by device() and the source file of otherInputs(); whatever is left goes
    // with the folder.
    QTemporaryDir scratch;

    VESK::PGPKey key(const char *id) { return keyring->publicKey(QString::fromLatin1(id)); }
    VESK::PGPKey secret(const char *id) { return keyring->secretKey(QString::fromLatin1(id)); }

    struct Run
    {
        VESK::MessageResult result;
        QList<Progress> progress;
        // Counts the signal rather than noting it, so that a run that ends twice is told from one
        // that ends once. A default Run, with 0 here, is what run() returns when an operation
        // could not be started or did not end in time.
        int finished = 0;
    };

    // One streamed operation, blocking or started and driven by finished(); progress recorded.
    static Run run(VESK::Message &m, bool sync, Operation op, QIODevice *in, QIODevice *out,
                   const QByteArray &sig = QByteArray())
    {
        Run r;
        // The context of both connections. It goes when run() returns, which cuts the lambdas off
        // from the local r; without it, the next run on the same Message would still call them
        // with a dangling reference.
        QObject guard;
        QObject::connect(&m, &VESK::Message::progress, &guard, [&r](qint64 a, qint64 b, qint64 t) {
            r.progress += Progress{a, b, t};
        });
        QObject::connect(&m, &VESK::Message::finished, &guard, [&r] { ++r.finished; });
        // The blocking calls hand the result back directly, but the signals are recorded here too:
        // step() expects finished() exactly once in both forms.
        if (sync) {
            switch (op) {
            case Encrypt:
                r.result = m.encrypt(in, out);
                break;
            case Decrypt:
                r.result = m.decrypt(in, out);
                break;
            case Sign:
                r.result = m.sign(in, out);
                break;
            case ClearSign:
                r.result = m.sign(in, out, VESK::SecureMessage::Clearsign);
                break;
            case DetachedSign:
                r.result = m.sign(in, out, VESK::SecureMessage::Detached);
                break;
            case SignAndEncrypt:
                r.result = m.signAndEncrypt(in, out);
                break;
            case Verify:
                r.result = m.verify(in, out);
                break;
            case VerifyDetached:
                r.result = m.verifyDetached(in, sig);
                break;
            }
            return r;
        }
        bool started = false;
        switch (op) {
        case Encrypt:
            started = m.startEncrypt(in, out);
            break;
        case Decrypt:
            started = m.startDecrypt(in, out);
            break;
        case Sign:
            started = m.startSign(in, out);
            break;
        case ClearSign:
            started = m.startSign(in, out, VESK::SecureMessage::Clearsign);
            break;
        case DetachedSign:
            started = m.startSign(in, out, VESK::SecureMessage::Detached);
            break;
        case SignAndEncrypt:
            started = m.startSignAndEncrypt(in, out);
            break;
        case Verify:
            started = m.startVerify(in, out);
            break;
        case VerifyDetached:
            started = m.startVerifyDetached(in, sig);
            break;
        }
        // finished() must not come from within the start call, since a program could not yet be
        // prepared for it; hence the check for 0 before waiting. The wait is bounded at 120000 ms,
        // two minutes, so a run that hangs fails the test instead of blocking it.
        if (!started || r.finished != 0 || !m.waitForFinished(120000))
            return Run();
        // Keeps the event loop going a little longer, so that a second finished() still on its way
        // is counted before the callers compare the count with 1.
        QTest::qWait(20);
        r.result = m.takeResult();
        return r;
    }

    // A device of the kind asked for, holding data, open for reading, or empty, open for writing.
    std::unique_ptr<QIODevice> device(Device kind, const QByteArray &data, bool forReading)
    {
        if (kind == Buffer) {
            auto b = std::make_unique<QBuffer>();
            // The data has to be set before open(), because QBuffer refuses setData() while it is
            // open.
            b->setData(data);
            b->open(forReading ? QIODevice::ReadOnly : QIODevice::WriteOnly);
            return b;
        }
        // QTemporaryFile opens for reading and writing whatever forReading says, which lets
        // contents() read an output file back through the same object. The file is removed when
        // the device is destroyed.
        auto f = std::make_unique<QTemporaryFile>(scratch.filePath(QStringLiteral("dev-XXXXXX")));
        f->open();
        f->write(data);
        f->flush();
        // Writing left the position at the end; without going back, a reader would find no input
        // at all.
        f->seek(0);
        return f;
    }

    static QByteArray contents(QIODevice *d)
    {
        // An output buffer is open for writing only and cannot be read, so its array is taken
        // directly. A file is read again from the start, which moves its position.
        if (auto *b = qobject_cast<QBuffer *>(d))
            return b->data();
        d->seek(0);
        return d->readAll();
    }

    // Progress never goes back, and its last value counts all of the input and the output.
    static void checkProgress(const Run &r, qint64 inSize, qint64 outSize, qint64 total)
    {
        // A failed check here returns from this function only, not from the test, so a caller that
        // goes on has to ask QTest::currentTestFailed(), as step() does. In each entry, index 0 is
        // the input consumed, 1 the output made and 2 the total.
        QVERIFY(!r.progress.isEmpty());
        for (int i = 1; i < r.progress.size(); ++i) {
            QVERIFY(r.progress[i][0] >= r.progress[i - 1][0]);
            QVERIFY(r.progress[i][1] >= r.progress[i - 1][1]);
        }
        // The total must be the same in every report, from the first to the last: the input's
        // size, or -1 where it is not known.
        for (const Progress &p : r.progress)
            QCOMPARE(p[2], total);
        QCOMPARE(r.progress.last()[0], inSize);
        QCOMPARE(r.progress.last()[1], outSize);
    }

    // One step of a round trip: in through op, out compared or handed back.
    QByteArray step(VESK::Message &m, bool sync, Device kind, Operation op, const QByteArray &input,
                    const QByteArray &sig = QByteArray(), VESK::MessageResult *result = nullptr)
    {
        // Each step gets fresh devices, so nothing carries over between steps but the settings of
        // m. An empty return stands for failure, so callers must expect something that is not
        // empty, or look at the result instead.
        const auto in = device(kind, input, true);
        const auto out = device(kind, QByteArray(), false);
        const Run r = run(m, sync, op, in.get(), out.get(), sig);
        // Filled in before the outcome is checked, so the caller has the result of a failed run as
        // well.
        if (result)
            *result = r.result;
        if (!r.result.ok()) {
            qWarning("%s", qPrintable(r.result.errorText));
            return QByteArray();
        }
        const QByteArray made = contents(out.get());
        // With an output device the bytes go there alone; a result that also carried them would
        // mean the whole message was kept in memory.
        if (!r.result.output.isEmpty() || r.finished != 1)
            return QByteArray();
        // A detached signature comes back in the result and does not count as output. Signing 1000
        // bytes this way must therefore end with progress 1000, 0 and a total of 1000.
        const qint64 outSize = op == DetachedSign ? 0 : made.size();
        checkProgress(r, input.size(), outSize, input.size());
        // Needed because a failure inside checkProgress() does not leave this function by itself.
        if (QTest::currentTestFailed())
            return QByteArray();
        return op == DetachedSign ? r.result.signature : made;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        QString error;
        provider = PluginTest::loadProvider(&error);
        QVERIFY2(provider, qPrintable(error));
        home = std::make_unique<TestSupport::TestHome>();
        QVERIFY(home->isValid());
        // Comes before the keyring is created, so that the keyring is filled from the fixture
        // home; key() and secret() look up their keys there. If a check in this function fails, Qt
        // Test runs none of the tests.
        home->setAsGnupgHome();
        keyring = std::make_unique<VESK::Keyring>(provider.get());
        QVERIFY2(keyring->waitForReady(), qPrintable(keyring->errorText()));
        handler = std::make_unique<VESK::CallbackHandler>();
        // The event is not looked at: any question for a password gets Alice's passphrase. The
        // tests below sign and decrypt with Bob's key, which needs none.
        handler->setPasswordCallback([](const VESK::Event &, VESK::SecureArray *password) {
            *password = VESK::SecureArray(Fixture::AlicePassphrase);
            return true;
        });
        handler->start();
    }

    void cleanupTestCase()
    {
        // The handler and the keyring go before the home they worked with is removed. The provider
        // stays until the test object itself is destroyed.
        handler.reset();
        keyring.reset();
        home.reset();
    }

    void roundTrip_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("size");
        // Eight rows: two ways of running, two kinds of device and two sizes. 1000 bytes is far
        // below the spool's bound of 256 KiB, and 3 MiB is twelve times that bound.
        for (bool sync : {true, false}) {
            for (Device kind : {Buffer, File}) {
                const char *k = kind == Buffer ? "buffer" : "file";
                const char *s = sync ? "sync" : "async";
                QTest::addRow("%s/%s/small", s, k) << sync << int(kind) << 1000;
                QTest::addRow("%s/%s/3 MiB", s, k) << sync << int(kind) << 3 * 1024 * 1024;
            }
        }
    }

    // Every operation, each checked by its counterpart, with Bob's key (no passphrase); a small
    // message stays in the spool's memory, a large one goes through its file.
    void roundTrip()
    {
        QFETCH(bool, sync);
        QFETCH(int, kind);
        QFETCH(int, size);
        const Device k = Device(kind);
        const QByteArray plain = randomData(size);
        VESK::Message m(provider.get());
        // Recipients and signer are set once and serve all ten steps. Using one Message throughout
        // also checks that each run leaves the object fit for the next.
        m.setRecipients({key(Fixture::BobId)});
        m.setSigner(secret(Fixture::BobId));

        const QByteArray cipher = step(m, sync, k, Encrypt, plain);
        QVERIFY(!cipher.isEmpty());
        QCOMPARE(step(m, sync, k, Decrypt, cipher), plain);

        // A signed message is undone by verify, a signed and encrypted one by decrypt, which
        // reports on the signature as well. Both must give back the plaintext and a verified
        // result.
        for (Operation op : {Sign, SignAndEncrypt}) {
            const QByteArray signedMsg = step(m, sync, k, op, plain);
            QVERIFY(!signedMsg.isEmpty());
            VESK::MessageResult v;
            QCOMPARE(step(m, sync, k, op == Sign ? Verify : Decrypt, signedMsg, QByteArray(), &v), plain);
            QVERIFY(v.verified());
        }

        // The line is 13 bytes long, and the extra one makes up for the rounding: for 1000 that is
        // 76 + 1 = 77 lines or 1001 bytes, so the text is never shorter than size and left(1000)
        // below is always full.
        const QByteArray text = QByteArray("line of text\n").repeated(size / 13 + 1);
        // Stays in force for the detached signature further down, which is why that one is
        // expected to begin with an armor header too.
        m.setFormat(VESK::SecureMessage::Ascii);
        const QByteArray clear = step(m, sync, k, ClearSign, text);
        QVERIFY(clear.startsWith("-----BEGIN PGP SIGNED MESSAGE-----"));
        VESK::MessageResult v;
        // Only the first 1000 bytes are looked for, so the check does not depend on how the end of
        // the text comes back from a clear-signed message.
        QVERIFY(step(m, sync, k, Verify, clear, QByteArray(), &v).contains(text.left(1000)));
        QVERIFY(v.verified());

        const QByteArray sig = step(m, sync, k, DetachedSign, plain);
        QVERIFY(sig.startsWith("-----BEGIN PGP SIGNATURE-----"));
        // Verifying a detached signature makes no output, so step() returns an empty array on
        // success as well as on failure. The outcome is read from v, which step() overwrites in
        // either case.
        step(m, sync, k, VerifyDetached, plain, sig, &v);
        QVERIFY(v.verified());
    }

    void heldOutput_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<Operation>("op");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("ok"); // -1: as the byte-array form has it
        const QByteArray plain = randomData(2 * 1024 * 1024);
        QByteArray toBob;
        // Without compression the ciphertext keeps pace with the plaintext, so a byte changed 100
        // from its end is met only after nearly all of the 2 MiB has been decrypted.
        home->gpg({QStringLiteral("--compress-algo"), QStringLiteral("none"), QStringLiteral("--recipient"),
                   QString::fromLatin1(Fixture::BobId), QStringLiteral("--encrypt")},
                  plain, &toBob);
        // gpg writes the plaintext before it meets the changed byte near the end.
        QByteArray tampered = toBob;
        // Flipping one bit makes the byte differ whatever it was, and the length stays the same.
        tampered[tampered.size() - 100] = char(tampered.at(tampered.size() - 100) ^ 0x01);
        QByteArray toCarol; // only Carol's public key is here
        // The trust model is set because gpg, run without a user to ask, refuses to encrypt to a
        // key it does not consider valid.
        home->gpg({QStringLiteral("--trust-model"), QStringLiteral("always"), QStringLiteral("--recipient"),
                   QString::fromLatin1(Fixture::CarolId), QStringLiteral("--encrypt")},
                  plain, &toCarol);
        QByteArray signedData;
        home->gpg({QStringLiteral("--local-user"), QString::fromLatin1(Fixture::BobId),
                   QStringLiteral("--compress-algo"), QStringLiteral("none"), QStringLiteral("--sign")},
                  plain, &signedData);
        QByteArray badSigned = signedData;
        // The middle lies within the 2 MiB of signed data, well away from the packets at both
        // ends, so the message can still be read but no longer matches its signature.
        badSigned[badSigned.size() / 2] = char(badSigned.at(badSigned.size() / 2) ^ 0x01);
        // Signed by a key the keyring does not have, encrypted to Bob.
        QByteArray stranger;
        {
            // A second home, so that the new key exists only there. Bob's public key is carried
            // over for the encryption and nothing is carried back: the main home can decrypt the
            // message but cannot check who signed it.
            TestSupport::TestHome other(true);
            QByteArray bob;
            home->gpg({QStringLiteral("--export"), QString::fromLatin1(Fixture::BobId)}, QByteArray(), &bob);
            other.gpg({QStringLiteral("--import")}, bob);
            other.gpg({QStringLiteral("--passphrase"), QString(), QStringLiteral("--quick-gen-key"),
                       QStringLiteral("Stranger <stranger@example.org>"), QStringLiteral("ed25519"),
                       QStringLiteral("sign"), QStringLiteral("never")});
            other.gpg({QStringLiteral("--trust-model"), QStringLiteral("always"),
                       QStringLiteral("--compress-algo"), QStringLiteral("none"),
                       QStringLiteral("--recipient"), QString::fromLatin1(Fixture::BobId),
                       QStringLiteral("--sign"), QStringLiteral("--encrypt")},
                      plain, &stranger);
        }
        QVERIFY(!stranger.isEmpty());
        QFile f(TestSupport::fixturePath() + QStringLiteral("/messages/carol-clearsigned.asc"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray changed = f.readAll();
        // Alters the text after it was signed and leaves the signature as it was.
        changed.replace("quick", "QUICK");
        for (bool sync : {true, false}) {
            const char *s = sync ? "sync" : "async";
            QTest::addRow("%s/decrypt, good", s) << sync << Decrypt << toBob << 1;
            QTest::addRow("%s/decrypt, tampered", s) << sync << Decrypt << tampered << 0;
            QTest::addRow("%s/decrypt, no secret key", s) << sync << Decrypt << toCarol << 0;
            QTest::addRow("%s/decrypt, not OpenPGP", s) << sync << Decrypt << plain << 0;
            QTest::addRow("%s/decrypt, signed by an unknown key", s) << sync << Decrypt << stranger << -1;
            QTest::addRow("%s/verify, bad signature", s) << sync << Verify << badSigned << -1;
            QTest::addRow("%s/verify, changed clear text", s) << sync << Verify << changed << -1;
        }
    }

    // The output device gets exactly what the byte-array form hands back, and nothing at all when
    // the outcome does not allow it, even when gpg wrote the plaintext before it failed.
    void heldOutput()
    {
        QFETCH(bool, sync);
        QFETCH(Operation, op);
        QFETCH(QByteArray, input);
        QFETCH(int, ok);
        VESK::Message m(provider.get());
        // The byte-array form runs first, on the same input, and sets the standard for the
        // streamed run. Rows with -1 make no claim of their own about the outcome; they only
        // require that both forms agree.
        const VESK::MessageResult whole = op == Decrypt ? m.decrypt(input) : m.verify(input);
        if (ok >= 0)
            QCOMPARE(whole.ok(), ok == 1);
        QBuffer in(&input);
        in.open(QIODevice::ReadOnly);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        const Run r = run(m, sync, op, &in, &out);
        QCOMPARE(r.result.ok(), whole.ok());
        QCOMPARE(r.result.error, whole.error);
        QCOMPARE(r.result.verified(), whole.verified());
        // Comparing the sizes first gives a readable message when they differ. The contents are
        // compared with QVERIFY, which does not try to print megabytes of binary data.
        QCOMPARE(out.data().size(), whole.output.size());
        QVERIFY(out.data() == whole.output);
        if (!r.result.ok())
            QVERIFY(out.data().isEmpty());
    }

    void heldOutputLimit_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("ok");
        // Zero turns the limit off. The limit itself is still allowed: 33554432 bytes pass with a
        // limit of 33554432 and fail with 33554431.
        QTest::newRow("no limit") << qint64(0) << true;
        QTest::newRow("the plaintext's size") << qint64(32 * 1024 * 1024) << true;
        QTest::newRow("one byte less") << qint64(32 * 1024 * 1024 - 1) << false;
        QTest::newRow("1 MiB") << qint64(1024 * 1024) << false;
    }

    // A small message that unpacks to much more (32 MiB of zeros, compressed) is kept aside only up
    // to the limit: beyond it gpg is stopped and nothing is written.
    void heldOutputLimit()
    {
        VESK_SKIP_ON_GPG_SQ(
            "it compresses nothing, and the test needs a large plaintext that makes a small message");
        QFETCH(qint64, limit);
        QFETCH(bool, ok);
        const QByteArray zeros(32 * 1024 * 1024, '\0');
        QByteArray cipher;
        home->gpg(
            {QStringLiteral("--recipient"), QString::fromLatin1(Fixture::BobId), QStringLiteral("--encrypt")},
            zeros, &cipher);
        // Makes sure the premise holds: the message is smaller than even the lowest limit in the
        // table, so only the size of the plaintext can be what exceeds it.
        QVERIFY(cipher.size() < 1024 * 1024);
        VESK::Message m(provider.get());
        m.setHeldOutputLimit(limit);
        QBuffer in(&cipher);
        in.open(QIODevice::ReadOnly);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        const Run r = run(m, false, Decrypt, &in, &out);
        QCOMPARE(r.finished, 1);
        QCOMPARE(r.result.ok(), ok);
        // All or nothing: no part of the plaintext, not even what fitted under the limit, may have
        // reached the device.
        QCOMPARE(out.data().size(), ok ? zeros.size() : 0);
        if (!ok) {
            QCOMPARE(r.result.error, std::optional(VESK::SecureMessage::ErrorOutputTooLarge));
            // Ending a process takes a moment, so its absence is awaited for up to ten seconds
            // instead of being checked once.
            QTRY_VERIFY_WITH_TIMEOUT(gpgChildren().isEmpty(), 10000);
        }
    }

    // Beyond its memory bound the spool keeps the plaintext in a file of mode 600 that has no name
    // in the temporary folder, and the file is gone when the run has ended.
    void spoolFileHasNoName()
    {
        // A folder of its own, so that whatever turns up in it comes from this run.
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QByteArray oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        // Puts the variable back even when a check returns early. Being declared after tmp, the
        // guard acts before the folder is removed, so TMPDIR does not name a folder that is gone.
        const auto restore = qScopeGuard([&] { qputenv("TMPDIR", oldTmp); });
        // descriptorsIn() compares with resolved paths; if the temporary folder were reached
        // through a symbolic link, the plain path would never match.
        const QString dir = QDir(tmp.path()).canonicalPath();

        const QByteArray plain = randomData(4 * 1024 * 1024);
        QByteArray cipher;
        home->gpg(
            {QStringLiteral("--recipient"), QString::fromLatin1(Fixture::BobId), QStringLiteral("--encrypt")},
            plain, &cipher);
        VESK::Message m(provider.get());
        QBuffer in(&cipher);
        in.open(QIODevice::ReadOnly);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        QList<QPair<int, QString>> seen;
        bool checked = false;
        // The descriptor can only be seen while the operation is under way, and the slot runs from
        // within the blocking decrypt below. At 1 MiB of output the 256 KiB bound is well behind,
        // with up to 3 MiB still to come.
        connect(&m, &VESK::Message::progress, this, [&](qint64, qint64 made, qint64) {
            if (checked || made < 1024 * 1024)
                return;
            // Set before the checks, because a failing one leaves the lambda at once and the next
            // report would otherwise start them again.
            checked = true;
            seen = descriptorsIn(dir);
            for (const auto &fd : seen) {
                // The file has no name left to look up, so it is examined through its descriptor.
                // A link count of 0 shows that it was removed from the folder while open. The mask
                // drops the file type and keeps the permission bits: 0100600 becomes 0600.
                struct stat st;
                QCOMPARE(::fstat(fd.first, &st), 0);
                QVERIFY(S_ISREG(st.st_mode));
                QCOMPARE(st.st_mode & 07777, mode_t(0600));
                QCOMPARE(st.st_nlink, nlink_t(0));
            }
            // Over 1 MiB has been decrypted by now, yet the device must have nothing until the
            // outcome is known.
            QVERIFY(out.data().isEmpty());
        });
        const VESK::MessageResult r = m.decrypt(&in, &out);
        QVERIFY2(r.ok(), qPrintable(r.errorText));
        QVERIFY(checked);
        QCOMPARE(seen.size(), 1);
        // Linux adds this ending to the link of an open file that has been deleted.
        QVERIFY2(seen[0].second.endsWith(QLatin1String(" (deleted)")), qPrintable(seen[0].second));
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(out.data() == plain);
        // The Message still exists here, so the descriptor must be closed by the end of the run
        // and not only by its destructor.
        QVERIFY(descriptorsIn(dir).isEmpty());
    }

    void cancel_data()
    {
        QTest::addColumn<Operation>("op");
        QTest::newRow("decrypt") << Decrypt;
        QTest::newRow("encrypt") << Encrypt;
    }

    // Cancelled from a progress slot in the middle: gpg is stopped, decrypt writes nothing.
    void cancel()
    {
        QFETCH(Operation, op);
        // The first report past 1 MiB leaves most of the 8 MiB to do, so the cancel falls in the
        // middle of the run.
        const QByteArray plain = randomData(8 * 1024 * 1024);
        QByteArray input = plain;
        if (op == Decrypt)
            home->gpg({QStringLiteral("--compress-algo"), QStringLiteral("none"),
                       QStringLiteral("--recipient"), QString::fromLatin1(Fixture::BobId),
                       QStringLiteral("--encrypt")},
                      plain, &input);
        VESK::Message m(provider.get());
        m.setRecipients({key(Fixture::BobId)});
        QBuffer in(&input);
        in.open(QIODevice::ReadOnly);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        QStringList running;
        // The list doubles as the mark that the cancel has been made. It has to be taken before
        // cancel(), which stops gpg; a list taken afterwards could be empty, and the check for
        // exactly one child would fail.
        connect(&m, &VESK::Message::progress, this, [&](qint64, qint64 made, qint64) {
            if (made < 1024 * 1024 || !running.isEmpty())
                return;
            running = gpgChildren();
            m.cancel();
        });
        const Run r = run(m, false, op, &in, &out);
        QCOMPARE(r.finished, 1);
        QCOMPARE(r.result.errorText, QStringLiteral("the operation was cancelled"));
        QCOMPARE(running.size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(gpgChildren().isEmpty(), 10000);
        // Encrypt does not hold its output back, so a part may have been written. Encrypted random
        // data is larger than its input, so anything shorter than the input cannot be the whole
        // message.
        if (op == Decrypt)
            QVERIFY(out.data().isEmpty());
        else
            QVERIFY(out.data().size() < input.size());
    }

    // Cancelled from within a write to the output device: for encrypt while output comes, for
    // decrypt while the spool is released. The run ends once, as cancelled, and gpg stops.
    void cancelFromDevice()
    {
        const QByteArray plain = randomData(2 * 1024 * 1024);
        // Serves twice: as the input for decrypt, and by its size as the measure of a complete
        // output for encrypt.
        QByteArray cipher;
        home->gpg(
            {QStringLiteral("--recipient"), QString::fromLatin1(Fixture::BobId), QStringLiteral("--encrypt")},
            plain, &cipher);
        for (Operation op : {Encrypt, Decrypt}) {
            VESK::Message m(provider.get());
            m.setRecipients({key(Fixture::BobId)});
            QByteArray input = op == Decrypt ? cipher : plain;
            QBuffer in(&input);
            in.open(QIODevice::ReadOnly);
            Sink out;
            out.open(QIODevice::WriteOnly);
            // cancel() is called while the library is still inside its own write to the device, so
            // the run has to cope with ending at that point.
            out.onWrite = [&m] { m.cancel(); };
            const Run r = run(m, false, op, &in, &out);
            QCOMPARE(r.finished, 1);
            QCOMPARE(r.result.errorText, QStringLiteral("the operation was cancelled"));
            // Sink keeps the first piece before it cancels, so something is always there. That it
            // is less than the whole shows that writing stopped, also for decrypt, whose plaintext
            // was already complete in the spool.
            QVERIFY(!out.data.isEmpty());
            QVERIFY(out.data.size() < (op == Decrypt ? plain.size() : cipher.size()));
            QTRY_VERIFY_WITH_TIMEOUT(gpgChildren().isEmpty(), 10000);
        }
    }

    void otherInputs_data()
    {
        QTest::addColumn<bool>("pushed");
        QTest::newRow("pushed") << true;
        QTest::newRow("process") << false;
    }

    // Input without a known size: pushed by the program, or read from a process until its output
    // ends. Progress then has no total.
    void otherInputs()
    {
        QFETCH(bool, pushed);
        // The odd 17 bytes keep the size from being a round number: 1048593 bytes are pushed as
        // ten pieces of 100000 and a last one of 48593, which mid() cuts short by itself.
        const QByteArray plain = randomData(1024 * 1024 + 17);
        QTemporaryFile source(scratch.filePath(QStringLiteral("src-XXXXXX")));
        QVERIFY(source.open());
        source.write(plain);
        // Closing writes the buffered bytes out, so cat sees the whole file; the file stays until
        // source is destroyed.
        source.close();
        VESK::Message m(provider.get());
        m.setRecipients({key(Fixture::BobId)});
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        QProcess cat;
        Run r;
        connect(&m, &VESK::Message::progress, this, [&r](qint64 a, qint64 b, qint64 t) {
            r.progress += Progress{a, b, t};
        });
        if (pushed) {
            // A null input device means that the program supplies the data through writeInput()
            // and marks its end with closeInput(). After that, a further write must be refused.
            QVERIFY(m.startEncrypt(nullptr, &out));
            for (int at = 0; at < plain.size(); at += 100000)
                QVERIFY(m.writeInput(plain.mid(at, 100000)));
            QVERIFY(m.closeInput());
            QVERIFY(!m.writeInput("more"));
        } else {
            cat.start(QStringLiteral("cat"), {source.fileName()}, QIODevice::ReadOnly);
            QVERIFY(cat.waitForStarted());
            QVERIFY(m.startEncrypt(&cat, &out));
        }
        QVERIFY(m.waitForFinished(60000));
        r.result = m.takeResult();
        QVERIFY2(r.result.ok(), qPrintable(r.result.errorText));
        // Has to come before the decrypt below: the lambda stays connected to m, so the reports of
        // that second run are added to r.progress too and would break the order and the total of
        // -1.
        checkProgress(r, plain.size(), out.data().size(), -1);
        QBuffer back;
        back.open(QIODevice::WriteOnly);
        QByteArray cipher = out.data();
        QBuffer cin(&cipher);
        cin.open(QIODevice::ReadOnly);
        QVERIFY(m.decrypt(&cin, &back).ok());
        QVERIFY(back.data() == plain);
        // In the pushed row cat was never started, and this returns at once.
        cat.waitForFinished();
    }

    void failingDevices_data()
    {
        QTest::addColumn<Operation>("op");
        QTest::addColumn<bool>("badInput");
        QTest::addColumn<bool>("fullDisk"); // the output goes to /dev/full
        QTest::addColumn<QString>("errorStart");
        const QString cannotWrite = QStringLiteral("cannot write the output");
        QTest::newRow("encrypt, output not writable") << Encrypt << false << false << cannotWrite;
        QTest::newRow("decrypt, output not writable") << Decrypt << false << false << cannotWrite;
        QTest::newRow("encrypt, disk full") << Encrypt << false << true << cannotWrite;
        QTest::newRow("decrypt, disk full") << Decrypt << false << true << cannotWrite;
        QTest::newRow("encrypt, input not readable")
            << Encrypt << true << false << QStringLiteral("cannot read the input");
    }

    // A device that fails ends the run with the reason, and gpg with it.
    void failingDevices()
    {
        QFETCH(Operation, op);
        QFETCH(bool, badInput);
        QFETCH(bool, fullDisk);
        QFETCH(QString, errorStart);
        // Small enough for a file to keep all of the output in its buffer until it is flushed.
        QByteArray input = randomData(fullDisk ? 1000 : 100000);
        // The same variable is both source and target here, so gpg is given a separate QByteArray
        // that keeps the plaintext while input is replaced by the ciphertext.
        if (op == Decrypt)
            home->gpg({QStringLiteral("--recipient"), QString::fromLatin1(Fixture::BobId),
                       QStringLiteral("--encrypt")},
                      QByteArray(input), &input);
        VESK::Message m(provider.get());
        m.setRecipients({key(Fixture::BobId)});
        QBuffer in(&input);
        // A buffer open for writing only takes the part of an input that fails on reading;
        // readOnly below is its counterpart for the output.
        in.open(badInput ? QIODevice::WriteOnly : QIODevice::ReadOnly);
        QByteArray made;
        QBuffer readOnly(&made);
        readOnly.open(QIODevice::ReadOnly);
        // Linux lets this device be opened for writing but fails each write as if no space were
        // left.
        QFile full(QStringLiteral("/dev/full"));
        if (fullDisk)
            QVERIFY(full.open(QIODevice::WriteOnly));
        const Run r = run(m, false, op, &in, fullDisk ? static_cast<QIODevice *>(&full) : &readOnly);
        QCOMPARE(r.finished, 1);
        QVERIFY(r.result.error.has_value());
        // Only the start of the text is fixed, so a more exact reason may follow it.
        QVERIFY2(r.result.errorText.startsWith(errorStart), qPrintable(r.result.errorText));
        QTRY_VERIFY_WITH_TIMEOUT(gpgChildren().isEmpty(), 10000);
    }
};

// Sets up a QCoreApplication, which gives the started operations an event loop without needing a
// display.
QTEST_GUILESS_MAIN(tst_MessageStream)
#include "tst_messagestream.moc"
