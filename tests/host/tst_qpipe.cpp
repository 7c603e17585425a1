// SPDX-License-Identifier: LGPL-2.1-or-later
#include <vesk/qpipe.h>

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>

using VESK::QPipe;
using VESK::QPipeEnd;

namespace {

// Collects everything a read end delivers and notes when end of file came.
struct Reader
{
    explicit Reader(QPipeEnd &end)
    {
        QObject::connect(&end, &QPipeEnd::readyRead, &end, [this, &end] {
            if (eofCount)
                dataAfterEof = true;
            data += end.read();
        });
        QObject::connect(&end, &QPipeEnd::error, &end, [this](QPipeEnd::Error e) {
            if (e == QPipeEnd::ErrorEOF)
                ++eofCount;
        });
    }
    QByteArray data;
    int eofCount = 0;
    bool dataAfterEof = false;
};

QByteArray pattern(int size)
{
    QByteArray a(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        a[i] = char((i * 7 + i / 251) & 0xff);
    return a;
}

bool isCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

bool sigPipePending()
{
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

} // namespace

class TestQPipe : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<VESK::QPipeEnd::Error>();
        // The broken-pipe tests prove nothing if SIGPIPE is ignored, as it may be inherited.
        signal(SIGPIPE, SIG_DFL);
    }

    void createAndReset()
    {
        QPipe pipe;
        QVERIFY(pipe.create());
        QPipeEnd &r = pipe.readEnd();
        QPipeEnd &w = pipe.writeEnd();
        QVERIFY(r.isValid());
        QVERIFY(w.isValid());
        QCOMPARE(r.type(), QPipeEnd::Read);
        QCOMPARE(w.type(), QPipeEnd::Write);
        QVERIFY(r.idAsInt() != w.idAsInt());
        QVERIFY(isCloseOnExec(r.idAsInt()));
        QVERIFY(isCloseOnExec(w.idAsInt()));
        QVERIFY(!r.isSecure());

        QVERIFY(w.setInheritable(true));
        QVERIFY(!isCloseOnExec(w.idAsInt()));
        QVERIFY(w.setInheritable(false));
        QVERIFY(isCloseOnExec(w.idAsInt()));

        QSignalSpy errors(&r, &QPipeEnd::error);
        const int fd = r.idAsInt();
        r.reset();
        QVERIFY(!r.isValid());
        QCOMPARE(r.idAsInt(), -1);
        QCOMPARE(::fcntl(fd, F_GETFD), -1); // the descriptor was closed
        QVERIFY(!r.setInheritable(true));
        QTest::qWait(20);
        QCOMPARE(errors.count(), 0);
    }

    void dataThenCloseArriveInOrder()
    {
        QPipe pipe;
        QVERIFY(pipe.create());
        Reader reader(pipe.readEnd());
        pipe.readEnd().enable();
        pipe.writeEnd().enable();

        QSignalSpy written(&pipe.writeEnd(), &QPipeEnd::bytesWritten);
        pipe.writeEnd().write("hello ");
        pipe.writeEnd().write("world");
        pipe.writeEnd().close();
        // Nothing is reported from inside the calls.
        QCOMPARE(written.count(), 0);

        QTRY_COMPARE(reader.eofCount, 1);
        QCOMPARE(reader.data, QByteArray("hello world"));
        QVERIFY(!reader.dataAfterEof);
        QVERIFY(!pipe.writeEnd().isValid());
        int total = 0;
        for (const QList<QVariant> &args : std::as_const(written))
            total += args.at(0).toInt();
        QCOMPARE(total, 11);

        // At end of file the end stops watching: no second report.
        QTest::qWait(50);
        QCOMPARE(reader.eofCount, 1);
    }

    void eofWithoutData()
    {
        QPipe pipe;
        QVERIFY(pipe.create());
        Reader reader(pipe.readEnd());
        QSignalSpy readyRead(&pipe.readEnd(), &QPipeEnd::readyRead);
        pipe.readEnd().enable();
        pipe.writeEnd().close();
        QTRY_COMPARE(reader.eofCount, 1);
        QCOMPARE(readyRead.count(), 0);
        QTest::qWait(50);
        QCOMPARE(reader.eofCount, 1);
    }

    void largeWriteArrivesWhole()
    {
        const QByteArray payload = pattern(8 * 1024 * 1024);
        QPipe pipe;
        QVERIFY(pipe.create());
        Reader reader(pipe.readEnd());
        qint64 total = 0;
        connect(&pipe.writeEnd(), &QPipeEnd::bytesWritten, this, [&total](int n) { total += n; });
        pipe.readEnd().enable();
        pipe.writeEnd().enable();

        pipe.writeEnd().write(payload);
        // Far more than a pipe holds: most of it waits in the buffer.
        QVERIFY(pipe.writeEnd().bytesToWrite() > 0);
        pipe.writeEnd().close();
        QVERIFY(pipe.writeEnd().isValid()); // closes only after the buffer drained

        QTRY_COMPARE_WITH_TIMEOUT(reader.eofCount, 1, 30000);
        QCOMPARE(reader.data.size(), payload.size());
        QVERIFY(reader.data == payload);
        QCOMPARE(total, qint64(payload.size()));
        QCOMPARE(pipe.writeEnd().bytesToWrite(), 0);
    }

    void writeGoesIntoThePipeAtOnce_data()
    {
        // A reader blocked on the pipe (gpg waiting for its answer) gets the bytes without a pass
        // of the event loop; only what the pipe cannot take waits in the buffer.
        QTest::addColumn<bool>("secure");
        QTest::addColumn<int>("size");
        QTest::newRow("plain, a few bytes") << false << 11;
        QTest::newRow("secure, a few bytes") << true << 11;
        QTest::newRow("plain, more than the pipe holds") << false << 1024 * 1024;
        QTest::newRow("secure, more than the pipe holds") << true << 1024 * 1024;
    }

    void writeGoesIntoThePipeAtOnce()
    {
        QFETCH(bool, secure);
        QFETCH(int, size);
        const QByteArray payload = pattern(size);
        QPipe pipe;
        QVERIFY(pipe.create(secure));
        pipe.writeEnd().enable();
        QSignalSpy written(&pipe.writeEnd(), &QPipeEnd::bytesWritten);
        if (secure)
            pipe.writeEnd().writeSecure(VESK::SecureArray(payload));
        else
            pipe.writeEnd().write(payload);
        // Nothing is reported from inside the call, and nothing else is written in the meantime.
        QCOMPARE(written.count(), 0);
        int inPipe = -1;
        QCOMPARE(::ioctl(pipe.readEnd().idAsInt(), FIONREAD, &inPipe), 0);
        QVERIFY(inPipe > 0);
        QCOMPARE(inPipe + pipe.writeEnd().bytesToWrite(), size);

        Reader reader(pipe.readEnd());
        pipe.readEnd().enable();
        pipe.writeEnd().close();
        QTRY_COMPARE_WITH_TIMEOUT(reader.eofCount, 1, 30000);
        QVERIFY(reader.data == payload);
        int total = 0;
        for (const QList<QVariant> &args : std::as_const(written))
            total += args.at(0).toInt();
        QCOMPARE(total, size); // every byte reported once
    }

    void writesBeforeEnableAreHeld()
    {
        QPipe pipe;
        QVERIFY(pipe.create());
        pipe.writeEnd().write("early");
        pipe.writeEnd().close();
        QTest::qWait(20);
        QCOMPARE(pipe.writeEnd().bytesToWrite(), 5);
        Reader reader(pipe.readEnd());
        pipe.readEnd().enable();
        pipe.writeEnd().enable();
        QTRY_COMPARE(reader.eofCount, 1);
        QCOMPARE(reader.data, QByteArray("early"));
    }

    void finalizeTakesWhatIsLeftWithoutBlocking()
    {
        QPipe pipe;
        QVERIFY(pipe.create());
        pipe.writeEnd().enable();
        pipe.writeEnd().write("leftover");
        QTRY_COMPARE(pipe.writeEnd().bytesToWrite(), 0);

        // The writer stays open: a blocking read would hang here.
        QSignalSpy readyRead(&pipe.readEnd(), &QPipeEnd::readyRead);
        QCOMPARE(pipe.readEnd().finalizeAndRelease(), QByteArray("leftover"));

        // It no longer watches the descriptor: later data is not announced.
        pipe.writeEnd().write("late");
        QTest::qWait(50);
        QCOMPARE(readyRead.count(), 0);
    }

    void writeAfterReaderClosedIsBroken()
    {
        QPipe pipe;
        QVERIFY(pipe.create());
        pipe.readEnd().reset();
        pipe.writeEnd().enable();

        QSignalSpy errors(&pipe.writeEnd(), &QPipeEnd::error);
        QSignalSpy written(&pipe.writeEnd(), &QPipeEnd::bytesWritten);
        pipe.writeEnd().write("nobody listens");
        QCOMPARE(errors.count(), 0); // reported from the event loop, not from inside write()
        QTRY_COMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).value<QPipeEnd::Error>(), QPipeEnd::ErrorBroken);
        QCOMPARE(written.count(), 0);
        // Still alive, and no SIGPIPE left over for the host.
        QVERIFY(!sigPipePending());

        // Broken stays broken: no further reports.
        pipe.writeEnd().write("again");
        QTest::qWait(50);
        QCOMPARE(errors.count(), 1);
    }

    void foreignPendingSigPipeIsLeftAlone()
    {
        // A SIGPIPE that was already pending (blocked by the host) is not the pipe's to consume.
        sigset_t pipeSet, oldMask;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
        pthread_kill(pthread_self(), SIGPIPE);
        QVERIFY(sigPipePending());

        QPipe pipe;
        QVERIFY(pipe.create());
        pipe.readEnd().reset();
        pipe.writeEnd().enable();
        QSignalSpy errors(&pipe.writeEnd(), &QPipeEnd::error);
        pipe.writeEnd().write("x");
        QTRY_COMPARE(errors.count(), 1);
        const bool stillPending = sigPipePending();

        const struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
        const bool leftOver = sigPipePending();
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        QVERIFY(stillPending);
        // The broken write added no second one (standard signals do not queue, so this is only
        // about the mask being restored with nothing extra left behind).
        QVERIFY(!leftOver);
    }

    void inheritance_data()
    {
        QTest::addColumn<bool>("inheritable");
        QTest::newRow("marked inheritable") << true;
        QTest::newRow("not marked") << false;
    }

    void inheritance()
    {
        QFETCH(bool, inheritable);
        QPipe pipe;
        QVERIFY(pipe.create());
        QVERIFY(pipe.writeEnd().setInheritable(inheritable));
        const int fd = pipe.writeEnd().idAsInt();

        QProcess child;
        child.start(QStringLiteral("sh"),
                    QStringList() << QStringLiteral("-c") << QStringLiteral("echo x >&%1").arg(fd));
        QVERIFY(child.waitForStarted());
        pipe.writeEnd().close();
        QVERIFY(child.waitForFinished());

        QCOMPARE(pipe.readEnd().finalizeAndRelease(), inheritable ? QByteArray("x\n") : QByteArray());
        QCOMPARE(child.exitCode() == 0, inheritable);
    }

    void secureRoundTrip()
    {
        QPipe pipe;
        QVERIFY(pipe.create(true));
        QVERIFY(pipe.readEnd().isSecure());
        QVERIFY(pipe.writeEnd().isSecure());
        Reader reader(pipe.readEnd());
        pipe.readEnd().enable();
        pipe.writeEnd().enable();

        const VESK::SecureArray secret("passphrase\n");
        pipe.writeEnd().writeSecure(secret);
        QTRY_COMPARE(reader.data, secret.toByteArray());

        // Once more, taken through readSecure().
        disconnect(&pipe.readEnd(), &QPipeEnd::readyRead, nullptr, nullptr);
        pipe.writeEnd().writeSecure(secret);
        pipe.writeEnd().close();
        QTRY_COMPARE(reader.eofCount, 1);
        QCOMPARE(pipe.readEnd().readSecure(), secret);
    }
};

QTEST_GUILESS_MAIN(TestQPipe)
#include "tst_qpipe.moc"
