// SPDX-License-Identifier: LGPL-2.1-or-later
// GpgOp under faults: a gpg that cannot be run, dies mid-run, never ends, or floods its channels
// with odd bytes, and long series of runs that must give back every descriptor, process and
// temporary file they took.

#include "fixturekeys.h"
#include "gpgop.h"
#include "gpgoptest.h"
#include "testsupport.h"

#include <vesk/securearray.h>

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <memory>

#include <sys/types.h>
#include <unistd.h>

using namespace gpgVESKPlugin;

namespace {

const int RunTimeout = 20000;

// Starts an operation of this type with harmless arguments; the message operations get their input
// and its end at once unless feed is false.
void startOp(GpgOp &op, GpgOp::Type type, bool feed = true)
{
    const QString key = QStringLiteral("0011223344556677");
    const QByteArray data = type == GpgOp::ImportKey || type == GpgOp::ImportKeys ? QByteArray("key data")
                                                                                  : QByteArray("signature");
    GpgOpTest::startType(op, type, QStringList{key}, key, data);
    if (feed && type >= GpgOp::Encrypt && type <= GpgOp::DetachedVerify) {
        op.write(QByteArray("message\n"));
        op.endWrite();
    }
}

// What the caller of one asynchronous run saw.
struct Seen
{
    int finished = 0;
    QString diag;
    QByteArray output;
    QStringList prompts;
};

// Follows an asynchronous run: collects output and diagnostic text as they come, and calls onPrompt
// (when given) for every passphrase request.
class Watcher : public QObject
{
public:
    Watcher(GpgOp &op, Seen &seen, std::function<void(const QString &)> onPrompt = nullptr)
    {
        connect(&op, &GpgOp::finished, this, [&seen] { ++seen.finished; });
        connect(&op, &GpgOp::readyReadDiagnosticText, this,
                [&op, &seen] { seen.diag += op.readDiagnosticText(); });
        connect(&op, &GpgOp::readyRead, this, [&op, &seen] { seen.output += op.read(); });
        connect(&op, &GpgOp::needPassphrase, this, [&seen, onPrompt](const QString &keyId) {
            seen.prompts << keyId;
            if (onPrompt)
                onPrompt(keyId);
        });
    }
};

// Runs the operation synchronously to its end and returns the events' types in order.
QList<int> runSync(GpgOp &op, int limit = 100000)
{
    QList<int> types;
    for (int n = 0; n < limit; ++n) {
        const GpgOp::Event e = op.waitForEvent(-1);
        types << int(e.type);
        if (e.type == GpgOp::Event::ReadyRead)
            op.read();
        if (e.type == GpgOp::Event::Finished || e.type == GpgOp::Event::EventNone)
            break;
    }
    return types;
}

bool gone(qint64 pid)
{
    return pid > 0 && !TestSupport::childProcesses().contains(pid);
}

// A QString that holds only what decoding produces: no unpaired surrogate.
bool wellFormed(const QString &s)
{
    for (int i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= s.size() || !s.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

QStringList tempListing()
{
    QStringList names = QDir(QDir::tempPath())
                            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

} // namespace

Q_DECLARE_METATYPE(GpgOp::Type)

class TestFaults : public QObject
{
    Q_OBJECT

    // Every temporary file of this program and of the gpg it runs lands here, so that the listing
    // before and after a series of runs is ours alone.
    std::unique_ptr<QTemporaryDir> privateTemp;
    QByteArray oldTmpDir;
    bool hadTmpDir = false;
    QString unusableDir;

    void makeUnusablePrograms()
    {
        unusableDir = QDir::tempPath() + QStringLiteral("/unusable");
        QVERIFY(QDir().mkpath(unusableDir + QStringLiteral("/directory")));
        QFile plain(unusableDir + QStringLiteral("/not-executable"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.write("#!/bin/sh\nexit 0\n");
        plain.close();
        QVERIFY(plain.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        // Executable bits on bytes that are no program: the kernel refuses it, and no shell may
        // step in to run it as a script.
        QFile garbage(unusableDir + QStringLiteral("/not-a-program"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        static const char bytes[] = "\x7f\x45\x4c\x46\x02\x01\x01\x00 not really a program";
        garbage.write(bytes, sizeof(bytes) - 1);
        garbage.close();
        QVERIFY(
            garbage.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

private Q_SLOTS:
    void initTestCase()
    {
        hadTmpDir = qEnvironmentVariableIsSet("TMPDIR");
        oldTmpDir = qgetenv("TMPDIR");
        privateTemp.reset(new QTemporaryDir(QDir::tempPath() + QStringLiteral("/faults-XXXXXX")));
        QVERIFY(privateTemp->isValid());
        qputenv("TMPDIR", QFile::encodeName(privateTemp->path()));
        QCOMPARE(QDir::tempPath(), QDir(privateTemp->path()).canonicalPath());
        VESK::secureMemoryInit();
        makeUnusablePrograms();
    }

    void cleanupTestCase()
    {
        if (hadTmpDir)
            qputenv("TMPDIR", oldTmpDir);
        else
            qunsetenv("TMPDIR");
        privateTemp.reset();
    }

    void cleanup()
    {
        // No test may leave a gpg behind for the next one.
        QTRY_COMPARE_WITH_TIMEOUT(TestSupport::childProcesses(), QList<qint64>(), RunTimeout);
    }

    void unusableProgram_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<GpgOp::Type>("type");
        const QStringList kinds{QStringLiteral("missing"), QStringLiteral("not-executable"),
                                QStringLiteral("directory"), QStringLiteral("not-a-program")};
        for (const QString &kind : kinds) {
            for (int t = 0; t < GpgOp::TypeCount; ++t) {
                QTest::addRow("%s, type %d", qPrintable(kind), t)
                    << QStringLiteral("%1/%2").arg(unusableDir, kind) << GpgOp::Type(t);
            }
        }
    }

    // Every operation ends with its error, once, in both styles of use.
    void unusableProgram()
    {
        QFETCH(QString, program);
        QFETCH(GpgOp::Type, type);

        GpgOp op(program);
        Seen seen;
        Watcher watcher(op, seen);
        QSignalSpy finished(&op, &GpgOp::finished);
        startOp(op, type);
        QVERIFY(finished.wait(RunTimeout));
        QVERIFY(!op.isActive());
        QVERIFY(!op.success());
        QCOMPARE(op.errorCode(), GpgOp::ErrorProcess);
        seen.diag += op.readDiagnosticText();
        QVERIFY2(seen.diag.contains(QStringLiteral("GPG Process Error: FailedToStart\n")),
                 qPrintable(seen.diag));
        QVERIFY(seen.diag.endsWith(QStringLiteral("GpgAction error: ErrorProcess\n")));
        QVERIFY(seen.output.isEmpty());

        startOp(op, type);
        const QList<int> events = runSync(op);
        QCOMPARE(events.last(), int(GpgOp::Event::Finished));
        QCOMPARE(events.count(int(GpgOp::Event::Finished)), 1);
        QVERIFY(!op.success());
        QCOMPARE(op.errorCode(), GpgOp::ErrorProcess);
        QCOMPARE(seen.finished, 1);
        QCOMPARE(op.waitForEvent(-1).type, GpgOp::Event::EventNone);
    }

    // The plaintext gpg writes is held against the length it announced; text-mode data may be
    // short by one byte per line feed (the CR gpg drops), never more, and never longer. The line
    // feeds are counted across all the pieces the output arrives in.
    void plaintextLength_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<int>("announced");
        QTest::addColumn<bool>("success");
        // 3,000 lines of "ab\n": 9,000 bytes, 3,000 line feeds, in several reads.
        QTest::newRow("binary, exact") << QByteArray("62") << 9000 << true;
        QTest::newRow("binary, one byte short") << QByteArray("62") << 9001 << false;
        QTest::newRow("binary, one byte long") << QByteArray("62") << 8999 << false;
        QTest::newRow("text, every CR dropped") << QByteArray("74") << 12000 << true;
        QTest::newRow("text, one byte more missing") << QByteArray("74") << 12001 << false;
        QTest::newRow("text, longer than announced") << QByteArray("74") << 8999 << false;
    }
    void plaintextLength()
    {
        QFETCH(QByteArray, format);
        QFETCH(int, announced);
        QFETCH(bool, success);
        TestSupport::FakeGpg fake("readstdin\nstatus PLAINTEXT " + format + " 0\nstatus PLAINTEXT_LENGTH " +
                                  QByteArray::number(announced) +
                                  "\nstdoutrepeat 1000 ab\\n\nsleep 20\nstdoutrepeat 2000 ab\\n\n"
                                  "status DECRYPTION_OKAY\nexit 0\n");
        GpgOp op(fake.program());
        Seen seen;
        Watcher watcher(op, seen);
        startOp(op, GpgOp::Decrypt);
        QTRY_COMPARE_WITH_TIMEOUT(seen.finished, 1, RunTimeout);
        seen.output += op.read();
        seen.diag += op.readDiagnosticText();
        QCOMPARE(op.success(), success);
        if (success)
            QCOMPARE(seen.output, QByteArray("ab\n").repeated(3000));
        else
            QVERIFY2(seen.diag.contains(QStringLiteral("plaintext length: gpg announced")),
                     qPrintable(seen.diag));
    }

    void killedMidRun_data()
    {
        QTest::addColumn<GpgOp::Type>("type");
        QTest::addColumn<QByteArray>("script");
        // When the test kills: "input" once gpg runs and input is still unwritten, "output" at the
        // first output, "prompt" at the passphrase request, "self" never (the script kills itself).
        QTest::addColumn<QString>("when");
        QTest::addColumn<int>("signal");

        const QByteArray prompt("status USERID_HINT 0011223344556677 Some One\n"
                                "status GET_HIDDEN passphrase.enter\n"
                                "readcommand\nstatus GOOD_PASSPHRASE\nhang\n");
        QTest::newRow("during input") << GpgOp::Encrypt << QByteArray("status BEGIN_ENCRYPTION 2 9\nhang\n")
                                      << QStringLiteral("input") << int(SIGKILL);
        QTest::newRow("during output")
            << GpgOp::Encrypt
            << QByteArray(
                   "status BEGIN_ENCRYPTION 2 9\nstdoutrepeat 2000 0123456789abcdef0123456789abcdef\nhang\n")
            << QStringLiteral("output") << int(SIGKILL);
        QTest::newRow("prompt open, killed")
            << GpgOp::Sign << prompt << QStringLiteral("prompt") << int(SIGKILL);
        QTest::newRow("prompt open, terminated")
            << GpgOp::Sign << prompt << QStringLiteral("prompt") << int(SIGTERM);
        QTest::newRow("prompt open, decrypt")
            << GpgOp::Decrypt << prompt << QStringLiteral("prompt") << int(SIGKILL);
        // The signature was made but its output may be cut: a signal death is no success, even with
        // status lines still to be drained when the process notice comes.
        QTest::newRow("after SIG_CREATED")
            << GpgOp::Sign
            << QByteArray("status SIG_CREATED S 1 8 00 1700000000 ABCDEF\nstdout partial\n"
                          "statusrepeat 50 PROGRESS x\nkill 9\n")
            << QStringLiteral("self") << 0;
        QTest::newRow("after DECRYPTION_OKAY")
            << GpgOp::Decrypt
            << QByteArray("status DECRYPTION_OKAY\nstdout partial\nstatusrepeat 50 PROGRESS x\nkill 6\n")
            << QStringLiteral("self") << 0;
        QTest::newRow("after GOODSIG")
            << GpgOp::Verify
            << QByteArray("status GOODSIG 0011223344556677 Some One\nstatusrepeat 50 PROGRESS x\nkill 11\n")
            << QStringLiteral("self") << 0;
    }

    // A gpg that dies mid-run ends the run with the process error, and nothing of it is left.
    void killedMidRun()
    {
        QFETCH(GpgOp::Type, type);
        QFETCH(QByteArray, script);
        QFETCH(QString, when);
        QFETCH(int, signal);

        TestSupport::FakeGpg fake(script);
        GpgOp op(fake.program());
        Seen seen;
        int written = 0;
        connect(&op, &GpgOp::bytesWritten, this, [&written](int n) { written += n; });
        bool killed = false;
        const auto killNow = [&] {
            if (killed)
                return;
            killed = true;
            QVERIFY(::kill(pid_t(fake.pid()), signal) == 0);
        };
        Watcher watcher(op, seen, [&](const QString &) {
            if (when == QLatin1String("prompt"))
                killNow();
        });
        const QByteArray bigInput(4 * 1024 * 1024, 'i');
        if (when == QLatin1String("input")) {
            startOp(op, type, false);
            op.write(bigInput);
        } else {
            startOp(op, type);
        }
        if (when == QLatin1String("input")) {
            QTRY_VERIFY_WITH_TIMEOUT(seen.diag.contains(QStringLiteral("{BEGIN_ENCRYPTION 2 9}")),
                                     RunTimeout);
            QVERIFY(written < bigInput.size());
            killNow();
        } else if (when == QLatin1String("output")) {
            QTRY_VERIFY_WITH_TIMEOUT(!seen.output.isEmpty(), RunTimeout);
            killNow();
        }
        QTRY_COMPARE_WITH_TIMEOUT(seen.finished, 1, RunTimeout);
        const qint64 pid = fake.pid();
        QVERIFY(killed || when == QLatin1String("self"));
        seen.output += op.read();
        seen.diag += op.readDiagnosticText();
        QVERIFY2(!op.success(), qPrintable(seen.diag));
        QCOMPARE(op.errorCode(), GpgOp::ErrorProcess);
        QVERIFY(seen.diag.contains(QStringLiteral("GPG Process Error: ")));
        QVERIFY(seen.diag.contains(QStringLiteral("\nGpgAction error: ErrorProcess\n")));
        // What came before the death arrived whole and in order.
        const QByteArray unit("0123456789abcdef0123456789abcdef");
        if (when == QLatin1String("output"))
            QVERIFY(QByteArray(unit).repeated(2000).startsWith(seen.output));
        // An answer that comes too late has nothing to go to.
        op.submitPassphrase(VESK::SecureArray("late"));
        QTest::qWait(20);
        QCOMPARE(seen.finished, 1);
        QTRY_VERIFY_WITH_TIMEOUT(gone(pid), RunTimeout);
    }

    // The same through waitForEvent: the kill comes while the caller holds the prompt.
    void killedAtPromptWhileWaiting()
    {
        TestSupport::FakeGpg fake("status USERID_HINT 0011223344556677 Some One\n"
                                  "status GET_HIDDEN passphrase.enter\nreadcommand\nhang\n");
        GpgOp op(fake.program());
        startOp(op, GpgOp::Sign);
        bool prompted = false;
        QList<int> events;
        for (int n = 0; n < 1000; ++n) {
            const GpgOp::Event e = op.waitForEvent(-1);
            events << int(e.type);
            if (e.type == GpgOp::Event::NeedPassphrase) {
                prompted = true;
                QVERIFY(::kill(pid_t(fake.pid()), SIGKILL) == 0);
            }
            if (e.type == GpgOp::Event::Finished || e.type == GpgOp::Event::EventNone)
                break;
        }
        QVERIFY(prompted);
        QCOMPARE(events.last(), int(GpgOp::Event::Finished));
        QCOMPARE(op.errorCode(), GpgOp::ErrorProcess);
        QVERIFY(!op.success());
        QTRY_VERIFY_WITH_TIMEOUT(gone(fake.pid()), RunTimeout);
    }

    void neverEnds_data()
    {
        QTest::addColumn<GpgOp::Type>("type");
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("blockInput");
        QTest::addColumn<QString>("teardown");

        const QByteArray prompt("status USERID_HINT 0011223344556677 Some One\n"
                                "status GET_HIDDEN passphrase.enter\nstatus READY\nhang\n");
        const QByteArray reads("status READY\nhang\n");
        const QByteArray stuckWriting("status READY\nstderrrepeat 100000 0123456789abcdef0123456789abcdef\n"
                                      "stdoutrepeat 100000 0123456789abcdef0123456789abcdef\nhang\n");
        for (const QString &teardown :
             {QStringLiteral("destroy"), QStringLiteral("reset"), QStringLiteral("restart")}) {
            QTest::addRow("prompt open, %s", qPrintable(teardown))
                << GpgOp::Sign << prompt << false << teardown;
            QTest::addRow("input unread, %s", qPrintable(teardown))
                << GpgOp::Encrypt << reads << true << teardown;
            QTest::addRow("flooding, %s", qPrintable(teardown))
                << GpgOp::Verify << stuckWriting << false << teardown;
        }
    }

    // Giving up a gpg that never ends, whatever it is busy with, ends it at once and quietly.
    void neverEnds()
    {
        QFETCH(GpgOp::Type, type);
        QFETCH(QByteArray, script);
        QFETCH(bool, blockInput);
        QFETCH(QString, teardown);

        TestSupport::FakeGpg fake(script);
        std::unique_ptr<GpgOp> op(new GpgOp(fake.program()));
        Seen seen;
        Watcher watcher(*op, seen);
        startOp(*op, type, !blockInput);
        if (blockInput)
            op->write(QByteArray(4 * 1024 * 1024, 'i'));
        QTRY_VERIFY_WITH_TIMEOUT(seen.diag.contains(QStringLiteral("{READY}")), RunTimeout);
        const qint64 pid = fake.pid();
        QVERIFY(!gone(pid));

        QElapsedTimer clock;
        clock.start();
        if (teardown == QLatin1String("destroy")) {
            op.reset();
        } else if (teardown == QLatin1String("reset")) {
            op->reset();
            QVERIFY(!op->isActive());
        } else {
            fake.setScript("exit 0\n");
            startOp(*op, GpgOp::CheckVersion);
        }
        QTRY_VERIFY_WITH_TIMEOUT(gone(pid), RunTimeout);
        // A terminated child is waited for briefly, never for long.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        if (teardown == QLatin1String("restart")) {
            QTRY_COMPARE_WITH_TIMEOUT(seen.finished, 1, RunTimeout);
            QVERIFY(op->success());
            QCOMPARE(op->op(), GpgOp::CheckVersion);
        } else {
            QTest::qWait(50);
            QCOMPARE(seen.finished, 0);
        }
    }

    void floods_data()
    {
        QTest::addColumn<QByteArray>("script");
        // Text the diagnostic text must hold, and bounds on its size.
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("minSize");
        QTest::addColumn<int>("maxSize");
        // The run's type: a verification, which follows status lines, unless said.
        QTest::addColumn<int>("type");

        const QByteArray unit64 = QByteArray("0123456789abcdef").repeated(4);
        // Its first and last 64 KiB are kept, and what was left out is said.
        QTest::newRow("8 MB of standard error")
            << QByteArray("stderrrepeat 131072 " + unit64 + "\nstatus GOODSIG 00 x\nexit 0\n")
            << QStringLiteral("0123456789abcdef\n[... 8257536 bytes left out ...]\n0123456789abcdef")
            << 128 * 1024 << 128 * 1024 + 1000 << int(GpgOp::Verify);
        // Shown as "{line}\n", 76 characters: the first and the last 862 lines fit in 64 Ki each.
        QTest::newRow("100000 status lines")
            << QByteArray("statusrepeat 100000 PROGRESS " + unit64 + "\nexit 0\n")
            << QStringLiteral("[... 98276 status lines left out ...]\n{PROGRESS 0123456789abcdef")
            << 2 * 862 * 76 << 2 * 862 * 76 + 1000 << int(GpgOp::Verify);
        // 23 MB in all, more than the runner holds unread (16 MiB): each line taken leaves its bound.
        QTest::newRow("300000 status lines, taken as they come")
            << QByteArray("statusrepeat 300000 PROGRESS " + unit64 + "\nexit 0\n")
            << QStringLiteral("GpgAction success\n") << 2 * 862 * 76 << 2 * 862 * 76 + 1000
            << int(GpgOp::Verify);
        // Never ended by a line feed, so never a status line; just under the length limit.
        QTest::newRow("1 MB without a line end")
            << QByteArray("statusraw [GNUPG:] \nstatusrawrepeat 16383 " + unit64 + "\nexit 0\n")
            << QStringLiteral("GpgAction success\n") << 0 << 100000 << int(GpgOp::Verify);
        // Shown cut to 16 Ki characters.
        QTest::newRow("one 1 MB status line")
            << QByteArray("statusraw [GNUPG:] NOTATION_DATA \nstatusrawrepeat 16383 " + unit64 +
                          "\nstatusraw \\n\nexit 0\n")
            << QStringLiteral("{NOTATION_DATA 0123456789abcdef") << 16 * 1024 << 16 * 1024 + 1000
            << int(GpgOp::Verify);
        QTest::newRow("invalid UTF-8 in a status line")
            << QByteArray("status NOTATION_DATA a\\xff\\xfe\\xc3(b\\xed\\xa0\\x80c\nexit 0\n")
            << QStringLiteral("{NOTATION_DATA a") << 0 << 100000 << int(GpgOp::Verify);
        QTest::newRow("invalid UTF-8 on standard error")
            << QByteArray("stderr gpg: \\xff\\xfe\\xc3(\\xed\\xa0\\x80 odd\\n\nexit 0\n")
            << QStringLiteral("stderr: [gpg: \u00ff\u00fe\u00c3(\u00ed\u00a0\u0080 odd\n]") << 0 << 100000
            << int(GpgOp::Verify);
        QTest::newRow("NUL in a status line")
            << QByteArray("status NOTATION_DATA before\\0after\nexit 0\n")
            << QStringLiteral("{NOTATION_DATA before") << 0 << 100000 << int(GpgOp::Verify);
        // Standard error is shown up to its first zero byte.
        QTest::newRow("NUL on standard error")
            << QByteArray("stderr before\\0after\\n\nexit 0\n") << QStringLiteral("stderr: [before]\n") << 0
            << 100000 << int(GpgOp::Verify);
        // Standard output is echoed for the runs that collect it, as an import does.
        QTest::newRow("NUL on standard output")
            << QByteArray("stdout before\\0after\\n\nexit 0\n") << QStringLiteral("stdout: [before]\n") << 0
            << 100000 << int(GpgOp::ImportKey);
    }

    // No flood or odd byte breaks a run; the text stays well-formed and holds what gpg said.
    void floods()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, expected);
        QFETCH(int, minSize);
        QFETCH(int, maxSize);
        QFETCH(int, type);

        // The fake takes the input first: an early exit must not turn the write into a process error.
        TestSupport::FakeGpg fake("readstdin\n" + script);
        GpgOp op(fake.program());
        Seen seen;
        Watcher watcher(op, seen);
        startOp(op, GpgOp::Type(type));
        QTRY_COMPARE_WITH_TIMEOUT(seen.finished, 1, 60000);
        seen.diag += op.readDiagnosticText();
        QVERIFY(wellFormed(seen.diag));
        QVERIFY2(seen.diag.contains(expected), qPrintable(seen.diag.left(2000)));
        QVERIFY2(seen.diag.size() >= minSize && seen.diag.size() <= maxSize + 2000,
                 qPrintable(QString::number(seen.diag.size())));
        QVERIFY(seen.diag.contains(QStringLiteral("GPG Process Finished: exitStatus=0\n")));
    }

    // A question nobody here answers (gpg takes a detached signature given as the message for one
    // and asks for its data file) must not keep gpg waiting for ever: the command channel's end
    // makes it give up, and the run ends with its verdict.
    void unansweredPromptsEnd_data()
    {
        QTest::addColumn<QByteArray>("prompt");
        QTest::newRow("file name") << QByteArray("GET_LINE detached_signature.filename");
        QTest::newRow("yes or no") << QByteArray("GET_BOOL openfile.overwrite.okay");
        QTest::newRow("hidden") << QByteArray("GET_HIDDEN passphrase.other");
    }

    void unansweredPromptsEnd()
    {
        QFETCH(QByteArray, prompt);
        TestSupport::FakeGpg fake("readstdin\nstatus " + prompt +
                                  "\nreadcommand\nstatus FAILURE decrypt 1\nexit 2\n");
        GpgOp op(fake.program());
        Seen seen;
        Watcher watcher(op, seen);
        startOp(op, GpgOp::Decrypt);
        QTRY_COMPARE_WITH_TIMEOUT(seen.finished, 1, RunTimeout);
        QVERIFY(!op.success());
        QCOMPARE(fake.recorded(QStringLiteral("command")), QByteArray());
        seen.diag += op.readDiagnosticText();
        QVERIFY2(seen.diag.contains(QStringLiteral("GPG Process Finished: exitStatus=2")),
                 qPrintable(seen.diag));
    }

    // A run that ends with gpg's channels still full delivers the whole of them.
    void floodThenExit()
    {
        TestSupport::FakeGpg fake(
            "readstdin\n"
            "stdoutrepeat 65536 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
            "status SIG_CREATED S 1 8 00 1700000000 ABCDEF\nexit 0\n");
        GpgOp op(fake.program());
        Seen seen;
        Watcher watcher(op, seen);
        startOp(op, GpgOp::Sign);
        QTRY_COMPARE_WITH_TIMEOUT(seen.finished, 1, RunTimeout);
        seen.output += op.read();
        QVERIFY(op.success());
        QCOMPARE(seen.output.size(), 65536 * 64);
    }

    // Cheap runs, one after another: what they take, they give back.
    void manyRuns()
    {
        TestSupport::FakeGpg fake;
        QByteArray out;
        const auto runOne = [&](int n) {
            GpgOp op(fake.program());
            switch (n % 4) {
            case 0:
                fake.setScript("stdout gpg (GnuPG) 2.2.40\\n\nexit 0\n");
                startOp(op, GpgOp::CheckVersion);
                break;
            case 1:
                fake.setScript("readstdin\nstatus DECRYPTION_OKAY\nstdout plain\nexit 0\n");
                startOp(op, GpgOp::Decrypt);
                break;
            case 2:
                fake.setScript("readstdin\nreadaux\nstatus GOODSIG 00 x\nexit 0\n");
                startOp(op, GpgOp::DetachedVerify);
                break;
            default:
                // Every fourth run fails in one way or another.
                fake.setScript(n % 8 == 3 ? QByteArray("status NODATA 1\nexit 2\n") : QByteArray("kill 9\n"));
                startOp(op, GpgOp::Verify);
                break;
            }
            const QList<int> events = runSync(op);
            out += op.read();
            return events.last() == int(GpgOp::Event::Finished) && op.success() == (n % 4 != 3);
        };
        QVERIFY(runOne(0)); // first use sets up what Qt keeps for the process's lifetime

        const int fds = TestSupport::openDescriptorCount();
        const QStringList temp = tempListing();
        for (int n = 0; n < 1000; ++n)
            QVERIFY2(runOne(n), qPrintable(QString::number(n)));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(TestSupport::openDescriptorCount(), fds);
        QCOMPARE(TestSupport::childProcesses(), QList<qint64>());
        QCOMPARE(tempListing(), temp);
    }

    // The real gpg: version checks and a few encryptions and decryptions.
    void manyRealRuns()
    {
        TestSupport::TestHome home;
        QVERIFY(home.isValid());
        home.setAsGnupgHome();
        const auto run = [](GpgOp &op, const QByteArray &input) {
            op.write(input);
            op.endWrite();
            QByteArray out;
            for (int n = 0; n < 100000; ++n) {
                const GpgOp::Event e = op.waitForEvent(-1);
                if (e.type == GpgOp::Event::ReadyRead)
                    out += op.read();
                if (e.type == GpgOp::Event::Finished || e.type == GpgOp::Event::EventNone)
                    break;
            }
            return out + op.read();
        };
        const auto roundTrip = [&run]() {
            GpgOp op(QStringLiteral("gpg"));
            op.doEncrypt(QStringList{QLatin1String(Fixture::BobId)});
            const QByteArray cipher = run(op, QByteArray("secret message\n"));
            if (!op.success())
                return false;
            op.doDecrypt();
            return run(op, cipher) == QByteArray("secret message\n") && op.success();
        };
        QVERIFY(roundTrip()); // starts the home's agent, which stays for the rest

        const int fds = TestSupport::openDescriptorCount();
        const QStringList temp = tempListing();
        GpgOp op(QStringLiteral("gpg"));
        for (int n = 0; n < 200; ++n) {
            op.doCheckVersion();
            runSync(op);
            QVERIFY2(op.success(), qPrintable(QString::number(n)));
        }
        for (int n = 0; n < 5; ++n)
            QVERIFY(roundTrip());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(TestSupport::openDescriptorCount(), fds);
        QCOMPARE(TestSupport::childProcesses(), QList<qint64>());
        QCOMPARE(tempListing(), temp);
    }
};

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
