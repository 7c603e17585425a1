// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gpgproc.h"
#include "gpgproc_p.h"
#include "processreaper.h"

#include <fixturekeys.h>
#include <testsupport.h>

#include <QAtomicInt>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMutex>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using gpgVESKPlugin::GPGProc;
using gpgVESKPlugin::QProcessSignalRelay;
using gpgVESKPlugin::SProcess;
using TestSupport::FakeGpg;

namespace {

// Everything a runner reports, in order. "lines" entries carry the lines taken at that moment.
struct Recorder
{
    // The connections use the runner as their context, so they last as long as the runner and not
    // as long as the Recorder. A Recorder therefore has to be made before start() and must not go
    // while its runner can still report. Slots run in the order they were connected, so a test
    // that connects its own handler afterwards finds events and lines already updated when that
    // handler runs.
    explicit Recorder(GPGProc &proc) : proc(proc)
    {
        QObject::connect(&proc, &GPGProc::finished, &proc,
                         [this](int code) { events += QStringLiteral("finished %1").arg(code); });
        QObject::connect(&proc, &GPGProc::error, &proc,
                         [this](GPGProc::Error e) { events += QStringLiteral("error %1").arg(int(e)); });
        // Taking the lines here empties the runner's store at each notice, so a test with a
        // Recorder reads lines from the Recorder and not from the runner. Inside this lambda the
        // plain name would mean the constructor's parameter, which is not captured, hence
        // this->proc.
        QObject::connect(&proc, &GPGProc::readyReadStatusLines, &proc, [this] {
            // Once false it stays false: a single notice that comes after the run has stopped
            // being active is enough to spoil the flag for the whole test.
            activeAtLines = activeAtLines && this->proc.isActive();
            const QStringList taken = this->proc.readStatusLines();
            lines += taken;
            // The bar shows how lines were batched: two lines taken at one notice give "lines
            // A|B", while two notices give the separate entries "lines A" and "lines B".
            events += QStringLiteral("lines ") + taken.join(QLatin1Char('|'));
        });
        QObject::connect(&proc, &GPGProc::debug, &proc, [this](const QString &s) { debug += s; });
        // The three byte counters add up the sizes of the single reports, so they can be compared
        // with the total written, however many steps the runner needed.
        QObject::connect(&proc, &GPGProc::bytesWrittenStdin, &proc, [this](int n) { stdinWritten += n; });
        QObject::connect(&proc, &GPGProc::bytesWrittenAux, &proc, [this](int n) { auxWritten += n; });
        QObject::connect(&proc, &GPGProc::bytesWrittenCommand, &proc, [this](int n) { commandWritten += n; });
    }

    // Counts finished and error reports together, because a run may end in one of these two ways
    // and only once. Tests wait until this is 1, and where a second report is conceivable they
    // wait a little longer and check that it is still 1.
    int ends() const
    {
        int n = 0;
        for (const QString &e : events)
            if (e.startsWith(QLatin1String("finished")) || e.startsWith(QLatin1String("error")))
                ++n;
        return n;
    }
    // Searches backwards, so the entries for lines that came before the end do not matter. The
    // string is null while no end has been reported, which makes a comparison with an expected end
    // fail cleanly after a timeout.
    QString lastEnd() const
    {
        for (int i = events.size() - 1; i >= 0; --i)
            if (events.at(i).startsWith(QLatin1String("finished")) ||
                events.at(i).startsWith(QLatin1String("error")))
                return events.at(i);
        return QString();
    }

    GPGProc &proc;
    QStringList events;
    QStringList lines;
    QStringList debug;
    // Starts as true because the lines handler can only clear it, so it also stays true in a run
    // that reports no lines.
    bool activeAtLines = true;
    int stdinWritten = 0;
    int auxWritten = 0;
    int commandWritten = 0;
};

// Warnings Qt prints when a QProcess object is deleted with its child still running.
QAtomicInt runningProcessDeletions;
// Set by initTestCase to the handler that was in place before watchWarnings, which passes each
// message on to it.
QtMessageHandler previousHandler = nullptr;

// Qt can call a message handler from whichever thread logs, and some tests use threads, hence the
// atomic counter. oneEndPerRun sets the counter to 0 before its run and expects it to be 0 at the
// end.
void watchWarnings(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    if (msg.contains(QLatin1String("Destroyed while process")))
        runningProcessDeletions.ref();
    // Without this call messages would vanish from the test log, since an installed handler
    // replaces the earlier one completely.
    previousHandler(type, context, msg);
}

// A descriptor counts as inheritable when FD_CLOEXEC is not set, as only such a descriptor
// survives exec in a child. The entries come sorted as text, so 0, 1, 2 and 10 are returned as 0,
// 1, 10, 2; callers that compare with a numeric order have to sort first.
QList<int> inheritableDescriptors()
{
    QList<int> fds;
    const QDir dir(QStringLiteral("/proc/self/fd"));
    // QDir::System is needed because pipes, sockets and devices do not count as plain files for
    // QDir and would be missing from the list.
    for (const QString &name : dir.entryList(QDir::Files | QDir::System)) {
        const int fd = name.toInt();
        const int flags = ::fcntl(fd, F_GETFD);
        // An entry whose descriptor has been closed since the listing makes fcntl return -1 and is
        // left out.
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fds += fd;
    }
    return fds;
}

// Meant for comparing two counts taken in the same way, such as before and after a failed start,
// and as a rough measure of how full the table is; a single count says little about which
// descriptors are open.
int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
}

// While it exists, exactly `free` descriptors can still be opened: the soft limit is lowered and
// every free number below it but the last `free` is taken.
class DescriptorLimit
{
public:
    // Works because open() hands out the lowest free number. With 0 to 19 in use and a limit of
    // 256, the loop takes 20 to 255, and a free of 3 then gives back 255, 254 and 253. On an early
    // return the object stays invalid, so the caller has to check isValid() before relying on the
    // limit.
    explicit DescriptorLimit(int free)
    {
        if (::getrlimit(RLIMIT_NOFILE, &m_old) != 0)
            return;
        struct rlimit low = m_old;
        // Only the soft limit changes. The hard limit keeps its old value, since an unprivileged
        // process could not raise it again and the destructor could not restore the former state.
        low.rlim_cur = 256;
        // With more than 200 descriptors open there would be little or no room below 256 to set up
        // the shortage, so the object stays invalid instead of giving a doubtful result.
        if (openDescriptors() > 200 || ::setrlimit(RLIMIT_NOFILE, &low) != 0)
            return;
        m_lowered = true;
        // Ends with the first open() that fails, which is the intended way out; the check of errno
        // further down tells whether it failed for the expected reason.
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            m_fillers.append(fd);
        }
        // Closing from the end of the list frees the highest numbers taken, and exactly as many as
        // asked for as long as there are that many fillers.
        for (int i = 0; i < free && !m_fillers.isEmpty(); ++i)
            ::close(m_fillers.takeLast());
        // Still holds the error of the open() that ended the loop. EMFILE means that the limit was
        // reached; any other value means something else stopped the loop and the number of free
        // descriptors is unknown.
        m_valid = errno == EMFILE;
    }
    // Runs after a half-finished constructor too: the list may be empty, and the limit is put back
    // only if it was really lowered.
    ~DescriptorLimit()
    {
        for (const int fd : std::as_const(m_fillers))
            ::close(fd);
        if (m_lowered)
            ::setrlimit(RLIMIT_NOFILE, &m_old);
    }
    bool isValid() const { return m_valid; }

private:
    struct rlimit m_old = {};
    QList<int> m_fillers;
    bool m_lowered = false;
    bool m_valid = false;
};

// The private part is a QObject child of the runner, so the object tree leads to it without an
// accessor in the public class. The result is null if there is no such child.
GPGProc::Private *privateOf(GPGProc &proc)
{
    return proc.findChild<GPGProc::Private *>();
}

// A pid that is not above 0 gives false, so a child that never recorded its number cannot pass for
// one that has ended. A zombie is still a child, so the process must have been reaped as well.
bool processGone(qint64 pid)
{
    return pid > 0 && !TestSupport::childProcesses().contains(pid);
}

// Lets the child end while the event loop is kept from seeing the status channel, so that the
// process notice is handled while status data is still unread.
bool endBehindTheEventLoop(GPGProc &proc)
{
    // The script has to begin with a wait for the end of its standard input. Up to there the event
    // loop may run; after closeStdin() only waitForFinished() blocks this thread, so the child
    // writes its status lines and ends without the runner getting a chance to read them.
    GPGProc::Private *d = privateOf(proc);
    QElapsedTimer timer;
    timer.start();
    // The start is carried out from the event loop, so the process object may be missing or not
    // running at first; qWait() lets that pass happen.
    while (d && d->process && d->process->state() != QProcess::Running && timer.elapsed() < 10000)
        QTest::qWait(5);
    // The loop also ends by its timeout, so the state has to be checked again before the child is
    // told to go on.
    if (!d || !d->process || d->process->state() != QProcess::Running)
        return false;
    proc.closeStdin();
    // Watches the process and its own channels but not the status pipe, and therefore leaves the
    // status data unread. A child that does not end in time makes this false, and the callers'
    // checks fail.
    return d->process->waitForFinished(10000);
}

} // namespace

// QtTest calls initTestCase first and then the other private slots in the order they are declared;
// a slot whose name ends in _data supplies the rows for the slot of the same name. A typical test
// scripts a FakeGpg, attaches a Recorder to a runner, starts it and waits in the event loop until
// one end has been reported.
class TestGPGProc : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The error type has to be registered for Qt to be able to carry it through a queued
        // connection.
        qRegisterMetaType<GPGProc::Error>();
        previousHandler = qInstallMessageHandler(watchWarnings);
        // A failure here makes QtTest skip the other tests, instead of letting each of them fail
        // later because its program cannot be started.
        QVERIFY(QFile::exists(TestSupport::fakeGpgPath()));
    }

    void arguments_data()
    {
        QTest::addColumn<GPGProc::Mode>("mode");
        QTest::addColumn<QStringList>("args");
        // In the expected list "S", "C" and "A" stand for the status, command and auxiliary numbers.
        QTest::addColumn<QStringList>("expected");
        // Only an argument that equals this text exactly is a placeholder. The row that passes
        // "-&?x" checks that a longer argument with the same beginning goes through unchanged.
        const QString q = QStringLiteral("-&?");
        // Status mode puts these six arguments in front of the caller's own, in this order, while
        // plain mode adds --no-tty alone.
        const QStringList statusHead = QStringList() << QStringLiteral("--no-tty")
                                                     << QStringLiteral("--enable-special-filenames")
                                                     << QStringLiteral("--status-fd") << QStringLiteral("S")
                                                     << QStringLiteral("--command-fd") << QStringLiteral("C");

        QTest::newRow("plain") << GPGProc::PlainMode << (QStringList() << QStringLiteral("--list-keys"))
                               << (QStringList()
                                   << QStringLiteral("--no-tty") << QStringLiteral("--list-keys"));
        QTest::newRow("plain keeps the placeholder")
            << GPGProc::PlainMode << (QStringList() << QStringLiteral("--decrypt") << q)
            << (QStringList() << QStringLiteral("--no-tty") << QStringLiteral("--decrypt") << q);
        QTest::newRow("status, no placeholder")
            << GPGProc::StatusMode
            << (QStringList() << QStringLiteral("--list-keys") << QStringLiteral("-&?x"))
            << (QStringList(statusHead) << QStringLiteral("--list-keys") << QStringLiteral("-&?x"));
        QTest::newRow("status, placeholder")
            << GPGProc::StatusMode
            << (QStringList() << QStringLiteral("--verify") << q << QStringLiteral("-"))
            << (QStringList(statusHead)
                << QStringLiteral("--verify") << QStringLiteral("-&A") << QStringLiteral("-"));
        // Both places must get the same number, because a run has one auxiliary pipe, however
        // often the placeholder occurs.
        QTest::newRow("status, placeholder twice")
            << GPGProc::StatusMode << (QStringList() << q << QStringLiteral("x") << q)
            << (QStringList(statusHead)
                << QStringLiteral("-&A") << QStringLiteral("x") << QStringLiteral("-&A"));
    }

    void arguments()
    {
        QFETCH(GPGProc::Mode, mode);
        QFETCH(QStringList, args);
        QFETCH(QStringList, expected);

        FakeGpg fake;
        QVERIFY(fake.isValid());
        GPGProc proc;
        Recorder rec(proc);
        // Right before the process is started, no descriptor of the run may be inheritable in this
        // process: a child that another thread starts at that moment would get it.
        const QList<int> baseline = inheritableDescriptors();
        QList<int> atLaunch;
        // The connection is direct, so the list is taken within the emission of this text, at the
        // moment the runner announces the launch. Without that text atLaunch would stay empty and
        // the comparison with the baseline would fail, unless that is empty too.
        connect(&proc, &GPGProc::debug, this, [&atLaunch](const QString &text) {
            if (text.startsWith(QLatin1String("Running: [")))
                atLaunch = inheritableDescriptors();
        });
        proc.start(fake.program(), args, mode);
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
        // The fake itself may refuse an argument it does not know; only what it was given matters.
        QVERIFY(rec.lastEnd().startsWith(QLatin1String("finished")));

        QCOMPARE(atLaunch, baseline);

        // What was handed to the process; the fake records it too, unless it refused an argument
        // it cannot parse (a literal "-&?") before recording anything.
        const QStringList seen = privateOf(proc)->arguments;
        // Empty when the fake stopped before recording; the checks that rest on the fake's own
        // record are then left out, while those on the runner's argument list still apply.
        const QStringList recorded = fake.arguments();
        if (!recorded.isEmpty())
            QCOMPARE(recorded, seen);
        QCOMPARE(seen.size(), expected.size());
        // Real numbers differ from run to run, so the first place a letter occurs fixes its
        // number, and a later place with the same letter must show the same one for the lists to
        // match.
        QMap<QString, QString> numbers;
        QStringList resolved;
        for (int i = 0; i < expected.size(); ++i) {
            QString e = expected.at(i);
            for (const QString &key : {QStringLiteral("S"), QStringLiteral("C"), QStringLiteral("A")}) {
                if (e == key || e == QStringLiteral("-&") + key) {
                    // Drops as many characters as precede the letter: for "S" nothing, so "14"
                    // stays "14", and for "-&A" two, so "-&12" gives "12". Putting the number in
                    // place of the letter then yields "-&12" again.
                    const QString n = seen.at(i).mid(e.size() - 1);
                    if (!numbers.contains(key))
                        numbers[key] = n;
                    e.replace(e.size() - 1, 1, numbers[key]);
                }
            }
            resolved += e;
        }
        // The full comparison also catches a wrong prefix, since resolving the letters only took
        // over the numbers and left the rest of each expected argument as it was.
        QCOMPARE(seen, resolved);

        // The child holds exactly its own channels, under the numbers it was told, besides what this
        // test program itself got without close-on-exec from whoever started it.
        if (!recorded.isEmpty()) {
            QList<int> wanted = baseline;
            for (const QString &n : numbers)
                wanted += n.toInt();
            // The baseline is in text order and the map adds its numbers in the order of their
            // letters, so a sort is needed before the comparison.
            std::sort(wanted.begin(), wanted.end());
            QCOMPARE(fake.inheritedDescriptors(), wanted);
        }

        const QString running = QStringLiteral("Running: [") + fake.program() + QLatin1Char(' ') +
                                seen.join(QLatin1Char(' ')) + QLatin1Char(']');
        QVERIFY2(rec.debug.contains(running), qPrintable(rec.debug.join(QLatin1Char('\n'))));
    }

    void splitStatusData_data()
    {
        // Each entry of "reads" is one piece as it might come from the pipe, "yields" holds the
        // return value expected for each piece, and "lines" is everything that can be read
        // afterwards.
        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<QList<bool>>("yields");
        QTest::addColumn<QStringList>("lines");

        // The last line has no line feed yet, so it is held back: the piece yields true on account
        // of NEWSIG alone, and GOODSIG is not handed out.
        QTest::newRow("prefixed, unprefixed, unterminated")
            << (QList<QByteArray>() << QByteArray("[GNUPG:] NEWSIG\nnoise line\n[GNUPG:] GOODSIG 12"))
            << (QList<bool>() << true) << (QStringList() << QStringLiteral("NEWSIG"));
        // The first piece ends in the middle of a word and yields false; the second one completes
        // it, which gives "GOODSIG 12 x" with the prefix removed as if it had come whole.
        QTest::newRow("unterminated line completed later")
            << (QList<QByteArray>() << QByteArray("[GNUPG:] GOOD") << QByteArray("SIG 12 x\n"))
            << (QList<bool>() << false << true) << (QStringList() << QStringLiteral("GOODSIG 12 x"));
        QTest::newRow("carriage return stays")
            << (QList<QByteArray>() << QByteArray("[GNUPG:] PLAINTEXT 62\r\n")) << (QList<bool>() << true)
            << (QStringList() << QStringLiteral("PLAINTEXT 62\r"));
        // Lines without the prefix are dropped and do not count as something new, so no notice
        // would be due for such a piece.
        QTest::newRow("only noise") << (QList<QByteArray>() << QByteArray("gpg: something\n\n"))
                                    << (QList<bool>() << false) << QStringList();
        QTest::newRow("only a partial line") << (QList<QByteArray>() << QByteArray("[GNUPG:] BEGIN"))
                                             << (QList<bool>() << false) << QStringList();
        // The prefix is compared with its case and with the blank after the colon; neither of
        // these two lines counts as a status line.
        QTest::newRow("prefix needs its space")
            << (QList<QByteArray>() << QByteArray("[GNUPG:]X\n[gnupg:] Y\n")) << (QList<bool>() << false)
            << QStringList();
        // A prefix with nothing after it still is a status line and yields one empty string, which
        // differs from yielding no line at all.
        QTest::newRow("empty status line") << (QList<QByteArray>() << QByteArray("[GNUPG:] \n"))
                                           << (QList<bool>() << true) << (QStringList() << QString());
        QTest::newRow("several lines, UTF-8")
            << (QList<QByteArray>() << QByteArray("[GNUPG:] A\n[GNUPG:] USERID_HINT 1 J\xc3\xb6rg\n"))
            << (QList<bool>() << true)
            << (QStringList() << QStringLiteral("A") << QString::fromUtf8("USERID_HINT 1 J\xc3\xb6rg"));
    }

    // Calls the splitter directly on a runner that was never started, so the borders between
    // pieces are exactly those of the table and not those a pipe happens to produce.
    void splitStatusData()
    {
        QFETCH(QList<QByteArray>, reads);
        QFETCH(QList<bool>, yields);
        QFETCH(QStringList, lines);

        GPGProc proc;
        GPGProc::Private *d = privateOf(proc);
        QVERIFY(d);
        QList<bool> got;
        for (const QByteArray &r : reads)
            got += d->splitStatusData(r);
        QCOMPARE(got, yields);
        QCOMPARE(proc.readStatusLines(), lines);
        // Reading hands the lines over and empties the store, so a second read must give nothing.
        QCOMPARE(proc.readStatusLines(), QStringList());
    }

    void statusThroughThePipe()
    {
        // One write, so one read: a status line, a foreign line and a line the child never ends.
        FakeGpg fake("statusraw [GNUPG:] ONE a\\nnoise\\n[GNUPG:] PART\nsleep 200\nexit 0\n");
        GPGProc proc;
        Recorder rec(proc);
        proc.start(fake.program(), QStringList(), GPGProc::StatusMode);
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
        // The foreign line is dropped, and so is the unended "[GNUPG:] PART": the end of the
        // channel does not turn a partial line into a complete one.
        QCOMPARE(rec.events, QStringList() << QStringLiteral("lines ONE a") << QStringLiteral("finished 0"));
    }

    void normalRunDebugTexts()
    {
        // The status channel ends first; the process notice then ends the run at once.
        FakeGpg fake("sleep 100\nstatus A\nclosestatus\nsleep 200\nexit 0\n");
        GPGProc proc;
        Recorder rec(proc);
        proc.start(fake.program(), QStringList(), GPGProc::StatusMode);
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
        QCOMPARE(rec.events, QStringList() << QStringLiteral("lines A") << QStringLiteral("finished 0"));
        // Fixes the exact number of debug texts, so an additional or a missing one fails the test
        // even if the order of the others is right.
        QCOMPARE(rec.debug.size(), 6);
        QCOMPARE(rec.debug.at(0), QStringLiteral("Pipe setup complete"));
        QVERIFY(rec.debug.at(1).startsWith(QLatin1String("Running: [")));
        // The pause after closestatus gives the runner time to see the end of the status channel
        // before the exit, which is why the text about the closed channel stands before the one
        // about the finished process.
        QCOMPARE(rec.debug.mid(2),
                 QStringList() << QStringLiteral("Process started") << QStringLiteral("Status: Closed (EOF)")
                               << QStringLiteral("Process finished: 0") << QStringLiteral("Done"));
    }

    void drainedLinesComeBeforeTheEnd_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("end");
        // The leading readstdin holds the child until endBehindTheEventLoop() closes its input;
        // without it the lines could be read the normal way before the exit and nothing would be
        // left to drain.
        QTest::newRow("exit") << QByteArray("readstdin\nstatus LAST one\nstatus LAST two\nexit 4\n")
                              << QStringLiteral("finished 4");
        // Qt reports a crash as an error and as a finish with a crash status; the run still ends
        // once, as a failure, even though the second notice arrives while the drained lines wait.
        QTest::newRow("crash") << QByteArray("readstdin\nstatus LAST one\nstatus LAST two\nkill 9\n")
                               << QStringLiteral("error 1");
    }

    void drainedLinesComeBeforeTheEnd()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, end);
        FakeGpg fake(script);
        GPGProc proc;
        Recorder rec(proc);
        proc.start(fake.program(), QStringList(), GPGProc::StatusMode);
        // Connected after the runner's own slots, so these run once the runner has handled the
        // notice that drained the lines: the end must not have come within that handling.
        int endsWhenNoticeHandled = -1;
        // Only the first notice is recorded. It must find 0 ends, whereas a later notice may come
        // when the end has already been delivered.
        const auto noticeHandled = [&] {
            if (endsWhenNoticeHandled < 0)
                endsWhenNoticeHandled = rec.ends();
        };
        QProcessSignalRelay *relay = privateOf(proc)->relay;
        // The relay is the object that passes process notices on to the runner. Connecting here
        // and not to the runner's own signals lets the test look at the moment between the notice
        // and the reported end.
        connect(relay, &QProcessSignalRelay::finished, this, noticeHandled);
        connect(relay, &QProcessSignalRelay::error, this, noticeHandled);
        QVERIFY(endBehindTheEventLoop(proc));

        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
        // Gives a second end time to show up; waiting for a count of 1 alone would stop at the
        // first one.
        QTest::qWait(100);
        QCOMPARE(endsWhenNoticeHandled, 0);
        // Both lines come in one batch, since they were drained in a single step, and the end
        // follows as a separate event.
        QCOMPARE(rec.events, QStringList() << QStringLiteral("lines LAST one|LAST two") << end);
        // The lines were handed out while the run was still going.
        QVERIFY(rec.activeAtLines);
        // The run ended through the process notice and the draining it causes, so the end of file
        // on the status channel was never reported by itself.
        QVERIFY(!rec.debug.contains(QStringLiteral("Status: Closed (EOF)")));
        QCOMPARE(rec.debug.last(), QStringLiteral("Done"));
    }

    void writesAndClosesBeforeTheStart()
    {
        // The child finds what was written before its start in its pipes, instead of waiting for
        // this thread to come back to the event loop after starting it.
        FakeGpg fake("readstdin\nreadaux\nreadcommandall\nexit 0\n");
        GPGProc proc;
        Recorder rec(proc);
        // start() sets up the pipes but leaves the launch to the event loop. That is why data can
        // be written right away, and why the process is not running yet when that is checked
        // below.
        proc.start(fake.program(), QStringList() << QStringLiteral("-&?"), GPGProc::StatusMode);
        proc.writeStdin("in1 ");
        proc.writeStdin("in2");
        proc.closeStdin();
        proc.writeAux("aux data");
        proc.closeAux();
        proc.writeCommand(VESK::SecureArray("answer\n"));
        // An empty write must be harmless: it neither adds bytes nor ends the channel, as the
        // recorded command data and the count of 7 show.
        proc.writeCommand(VESK::SecureArray());
        proc.closeCommand();
        GPGProc::Private *d = privateOf(proc);
        QVERIFY(!d->process || d->process->state() == QProcess::NotRunning);
        int inStdin = -1;
        int inAux = -1;
        // FIONREAD asks the kernel how many bytes wait in the pipe. "in1 " and "in2" make 4 + 3 =
        // 7 and "aux data" makes 8, so these writes did not stay in a buffer of the runner.
        QCOMPARE(::ioctl(d->stdinPipe.childEnd(), FIONREAD, &inStdin), 0);
        QCOMPARE(::ioctl(d->auxPipe.readEnd().idAsInt(), FIONREAD, &inAux), 0);
        QCOMPARE(inStdin, 7);
        QCOMPARE(inAux, 8);
        QCOMPARE(rec.stdinWritten, 0); // reported from the event loop
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
        QCOMPARE(rec.lastEnd(), QStringLiteral("finished 0"));
        QCOMPARE(fake.recorded(QStringLiteral("stdin")), QByteArray("in1 in2"));
        QCOMPARE(fake.recorded(QStringLiteral("aux")), QByteArray("aux data"));
        QCOMPARE(fake.recorded(QStringLiteral("command")), QByteArray("answer\n"));
        // The byte reports are due only after a pass of the event loop, so they are complete here
        // although they were still 0 before the child started.
        QCOMPARE(rec.stdinWritten, 7);
        QCOMPARE(rec.auxWritten, 8);
        QCOMPARE(rec.commandWritten, 7);
    }

    void writesBeforeAndAfterTheStartArriveInOrder()
    {
        FakeGpg fake("readstdin\nexit 0\n");
        GPGProc proc;
        Recorder rec(proc);
        proc.start(fake.program(), QStringList(), GPGProc::PlainMode);
        proc.writeStdin("first ");
        GPGProc::Private *d = privateOf(proc);
        // Runs the event loop just until the launch has begun, and waitForStarted() then covers
        // the rest. The second write thus surely meets a started process and the first one a
        // process that was not there yet.
        QTRY_VERIFY(d->process && d->process->state() != QProcess::NotRunning);
        QVERIFY(d->process->waitForStarted(10000));
        proc.writeStdin("second");
        proc.closeStdin();
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
        QCOMPARE(rec.lastEnd(), QStringLiteral("finished 0"));
        // Data kept from before the launch and data written directly afterwards take different
        // moments to get into the pipe; the child still has to see them as one stream in the order
        // of the calls.
        QCOMPARE(fake.recorded(QStringLiteral("stdin")), QByteArray("first second"));
    }

    void failures_data()
    {
        // The numbers in the "end" column are the values of GPGProc::Error: 0 for a program that
        // could not be started, 1 for an unexpected exit and 2 for a failed write.
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<GPGProc::Mode>("mode");
        QTest::addColumn<bool>("feed");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("debug");

        const QString missing = QStringLiteral("vesk-no-such-program-for-tests");
        const QString fake = TestSupport::fakeGpgPath();
        QTest::newRow("missing program, plain")
            << missing << QByteArray() << GPGProc::PlainMode << false << QStringLiteral("error 0")
            << QStringLiteral("Process error: FailedToStart");
        QTest::newRow("missing program, status")
            << missing << QByteArray() << GPGProc::StatusMode << false << QStringLiteral("error 0")
            << QStringLiteral("Process error: FailedToStart");
        QTest::newRow("killed, plain")
            << fake << QByteArray("kill 9\n") << GPGProc::PlainMode << false << QStringLiteral("error 1")
            << QStringLiteral("Process error: Crashed");
        QTest::newRow("terminated, status")
            << fake << QByteArray("status X\nkill 15\n") << GPGProc::StatusMode << false
            << QStringLiteral("error 1") << QStringLiteral("Process error: Crashed");
        // A non-zero exit code is a result for the caller to judge and not an error of the runner,
        // so it arrives through finished().
        QTest::newRow("exit code is no failure")
            << fake << QByteArray("exit 2\n") << GPGProc::StatusMode << false << QStringLiteral("finished 2")
            << QStringLiteral("Process finished: 2");
        // A child that refuses its input (gpg rejecting a recipient before it reads the message)
        // makes our stdin write fail: its exit code still ends the run, unless it claims success.
        QTest::newRow("input refused, then a failure")
            << fake << QByteArray("closestdin\nsleep 300\nstatus FAILURE encrypt 53\nexit 2\n")
            << GPGProc::StatusMode << true << QStringLiteral("finished 2")
            << QStringLiteral("Process error: WriteError");
        // The same refusal as above, but the child reports 0 although it did not take all of its
        // input. Passing that on would present a cut-off message as done, so the write error wins.
        QTest::newRow("input refused, then success claimed")
            << fake << QByteArray("closestdin\nsleep 300\nexit 0\n") << GPGProc::StatusMode << true
            << QStringLiteral("error 2") << QStringLiteral("Process error: WriteError");
    }

    void failures()
    {
        QFETCH(QString, program);
        QFETCH(QByteArray, script);
        QFETCH(GPGProc::Mode, mode);
        QFETCH(bool, feed);
        QFETCH(QString, end);
        QFETCH(QString, debug);
        FakeGpg fake(script);
        GPGProc proc;
        Recorder rec(proc);
        proc.start(program, QStringList(), mode);
        if (feed) {
            // More than a pipe holds, so that the write is still going when the child stops reading.
            proc.writeStdin(QByteArray(4 * 1024 * 1024, 'm'));
            proc.closeStdin();
        }
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
        QTest::qWait(100);
        QCOMPARE(rec.ends(), 1);
        QCOMPARE(rec.lastEnd(), end);
        QVERIFY2(rec.debug.contains(debug), qPrintable(rec.debug.join(QLatin1Char('\n'))));
        QVERIFY(!proc.isActive());
    }

    void channelClosedEarly_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("aux");
        QTest::addColumn<QString>("debug");
        // The status line tells the test that the child has already closed its reading end.
        // Writing earlier could succeed and just fill the pipe, and no error would come.
        QTest::newRow("command") << QByteArray("closecommand\nstatus CLOSED\nhang\n") << false
                                 << QStringLiteral("Command: Pipe error");
        QTest::newRow("aux") << QByteArray("closeaux\nstatus CLOSED\nhang\n") << true
                             << QStringLiteral("Aux: Pipe error");
    }

    void channelClosedEarly()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, aux);
        QFETCH(QString, debug);
        FakeGpg fake(script);
        GPGProc proc;
        Recorder rec(proc);
        // Connected after the Recorder, which has taken the lines by then; the arrival of the
        // notice is all this handler needs to know.
        connect(&proc, &GPGProc::readyReadStatusLines, this, [&proc, aux] {
            if (aux)
                proc.writeAux("too late");
            else
                proc.writeCommand(VESK::SecureArray("too late\n"));
        });
        proc.start(fake.program(), QStringList() << QStringLiteral("-&?"), GPGProc::StatusMode);
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
        // Unlike a refused standard input, a failed write on the command or auxiliary channel ends
        // the run by itself: this child hangs, so no exit code would ever come.
        QCOMPARE(rec.lastEnd(), QStringLiteral("error 2"));
        QVERIFY(!proc.isActive());
        QCOMPARE(rec.debug.last(), debug);
        const qint64 pid = fake.pid();
        // The child that is being stopped still ends during this time, and neither a second report
        // nor a further debug text may result from it.
        QTest::qWait(300);
        QCOMPARE(rec.ends(), 1);
        QCOMPARE(rec.debug.last(), debug);
        QVERIFY(processGone(pid));
    }

    void statusFloods_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("debug"); // empty: a normal end

        // One unit is 64 bytes long. The line at the limit is made of 9 bytes of prefix, 16383
        // units of 64 bytes, which are 1048512, and 55 more, together 1048576 bytes.
        const QByteArray unit64 = QByteArray("0123456789abcdef").repeated(4);
        // "[GNUPG:] " and 16383 units leave 55 bytes to the limit of 1 MiB.
        const QByteArray atLimit = "status A\nstatusraw [GNUPG:] \nstatusrawrepeat 16383 " + unit64 +
                                   "\nstatusraw " + QByteArray(55, 'x');
        const QString tooLong = QStringLiteral("Status: Line too long (over 1048576 bytes)");
        QTest::newRow("a line of 1 MiB") << QByteArray(atLimit + "\\n\nexit 0\n")
                                         << (QStringList() << QStringLiteral("lines A") << QStringLiteral("*")
                                                           << QStringLiteral("finished 0"))
                                         << QString();
        // The child claims success after the long line: the run stays failed.
        QTest::newRow("one byte more")
            << QByteArray(atLimit + "y\\n\nstatus LATE\nexit 0\n")
            << (QStringList() << QStringLiteral("lines A") << QStringLiteral("error 1")) << tooLong;
        // No line feed ever comes and the child never ends: the run ends all the same.
        QTest::newRow("unended, child hangs")
            << QByteArray("status A\nstatusraw [GNUPG:] \nstatusrawrepeat 20000 " + unit64 + "\nhang\n")
            << (QStringList() << QStringLiteral("lines A") << QStringLiteral("error 1")) << tooLong;
        // 20000 units are 1280000 bytes, well above the limit. As the child ignores SIGTERM, it
        // goes only when it is killed, and the test allows more time for that than for the report
        // itself.
        QTest::newRow("unended, SIGTERM ignored")
            << QByteArray("ignoresignal 15\nstatusrawrepeat 20000 " + unit64 + "\nhang\n")
            << (QStringList() << QStringLiteral("error 1")) << tooLong;
        // Not even a status line: the limit is on what the channel holds unended.
        QTest::newRow("unprefixed") << QByteArray("statusrawrepeat 20000 " + unit64 + "\nexit 0\n")
                                    << (QStringList() << QStringLiteral("error 1")) << tooLong;
    }

    // Checks three things for each row: which events came, that the error text was given where one
    // is expected, and that the child is gone even if its script would hang for ever.
    void statusFloods()
    {
        QFETCH(QByteArray, script);
        QFETCH(QStringList, events);
        QFETCH(QString, debug);
        FakeGpg fake(script);
        GPGProc proc;
        Recorder rec(proc);
        proc.start(fake.program(), QStringList(), GPGProc::StatusMode);
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 20000);
        QTest::qWait(200);
        // One event per line, however the lines were batched when they came (a loaded machine
        // hands the short line and the long one over together); the long line is shortened to a mark.
        QStringList seen;
        // The batch "lines A|xxx..." becomes the two entries "lines A" and "*". This way the
        // expected list holds whether the lines came at one notice or at two, and a failure does
        // not print a megabyte of text.
        for (const QString &e : std::as_const(rec.events)) {
            if (!e.startsWith(QLatin1String("lines "))) {
                seen += e;
                continue;
            }
            // mid(6) removes "lines " with its blank. The 1000 characters only separate the short
            // test lines from the one at the limit, which is far longer.
            for (const QString &line : e.mid(6).split(QLatin1Char('|')))
                seen += line.size() > 1000 ? QStringLiteral("*") : QStringLiteral("lines ") + line;
        }
        QCOMPARE(seen, events);
        if (!debug.isEmpty()) {
            QVERIFY2(rec.debug.contains(debug), qPrintable(rec.debug.join(QLatin1Char('\n'))));
            QCOMPARE(rec.debug.last(), QStringLiteral("Done"));
        }
        QVERIFY(!proc.isActive());
        QTRY_VERIFY_WITH_TIMEOUT(processGone(fake.pid()), 5000);
        // Stricter than the check on one pid: this process must have no child left at all, be it
        // running or waiting to be reaped.
        QTRY_COMPARE(TestSupport::childProcesses(), QList<qint64>());
    }

    void statusBacklogIsBounded()
    {
        // A user that never takes the lines: the run ends instead of holding them all.
        FakeGpg fake("statusrepeat 300000 PROGRESS " + QByteArray("0123456789abcdef").repeated(4) +
                     "\nhang\n");
        // No Recorder is attached on purpose, since it would take the lines at every notice and
        // the backlog could never grow.
        GPGProc proc;
        QStringList debug;
        QList<GPGProc::Error> errors;
        connect(&proc, &GPGProc::debug, this, [&debug](const QString &t) { debug += t; });
        connect(&proc, &GPGProc::error, this, [&errors](GPGProc::Error e) { errors += e; });
        proc.start(fake.program(), QStringList(), GPGProc::StatusMode);
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 20000);
        QCOMPARE(errors.first(), GPGProc::UnexpectedExit);
        QVERIFY2(debug.contains(QStringLiteral("Status: Too many lines unread (over 16777216 bytes)")),
                 qPrintable(debug.join(QLatin1Char('\n'))));
        // What was taken in before the limit is still there to read, but no more than that.
        const QStringList held = proc.readStatusLines();
        QVERIFY(!held.isEmpty());
        // A line takes 83 bytes: 9 of prefix, 9 for "PROGRESS ", 64 of text and the line feed. The
        // allowance of 2 MiB covers what one step may add beyond the limit, so up to 227402 of the
        // 300000 lines may be held.
        QVERIFY(qint64(held.size()) * 83 <= 16 * 1024 * 1024 + 2 * 1024 * 1024);
        QTRY_VERIFY_WITH_TIMEOUT(processGone(fake.pid()), 5000);
    }

    void commandPipeIsSecure()
    {
        // It carries passphrases: its buffered bytes must live in secure memory, at both ends.
        FakeGpg fake("readcommand\nexit 0\n");
        GPGProc proc;
        Recorder rec(proc);
        proc.start(fake.program(), QStringList() << QStringLiteral("-&?"), GPGProc::StatusMode);
        GPGProc::Private *d = privateOf(proc);
        // The pipes exist as soon as start() returns, so their ends can be examined before the
        // event loop has launched the child.
        QVERIFY(d->commandPipe.writeEnd().isValid());
        QVERIFY(d->commandPipe.writeEnd().isSecure());
        QVERIFY(d->commandPipe.readEnd().isSecure());
        proc.writeCommand(VESK::SecureArray("x\n"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
        QCOMPARE(fake.recorded(QStringLiteral("command")), QByteArray("x\n"));
    }

    void pipeCreationFailures_data()
    {
        QTest::addColumn<bool>("aux");
        // Descriptors left free: each pipe takes two, in the order aux, command, status.
        QTest::addColumn<int>("free");
        QTest::addColumn<QString>("debug");
        // An odd number lets the earlier pipes succeed and leaves one descriptor for the next,
        // which needs two. With 5 free, the auxiliary and command pipes use 4 and the status pipe
        // fails; with 3 free and no placeholder, the command pipe uses 2 and the status pipe
        // fails.
        QTest::newRow("aux") << true << 1 << QStringLiteral("Error creating pipeAux");
        QTest::newRow("command after aux") << true << 3 << QStringLiteral("Error creating pipeCommand");
        QTest::newRow("command") << false << 1 << QStringLiteral("Error creating pipeCommand");
        QTest::newRow("status after aux") << true << 5 << QStringLiteral("Error creating pipeStatus");
        QTest::newRow("status") << false << 3 << QStringLiteral("Error creating pipeStatus");
    }

    void pipeCreationFailures()
    {
        QFETCH(bool, aux);
        QFETCH(int, free);
        QFETCH(QString, debug);

        GPGProc proc;
        Recorder rec(proc);
        // Counted after the runner and the Recorder have been made, so whatever these two hold
        // open is part of both counts and only what the failed start leaves behind can make a
        // difference.
        const int descriptorsBefore = openDescriptors();
        {
            // The shortage is limited to this block. It has to be over before the event loop runs
            // and descriptors are counted again, as both need free descriptors themselves.
            DescriptorLimit limit(free);
            QVERIFY(limit.isValid());
            proc.start(QStringLiteral("gpg"), aux ? QStringList(QStringLiteral("-&?")) : QStringList(),
                       GPGProc::StatusMode);
            // The error is reported later, from the event loop, not from within start().
            QCOMPARE(rec.events, QStringList());
        }
        // The single text shows that the start stopped at the pipe in question: a later step would
        // have added a text of its own.
        QCOMPARE(rec.debug, QStringList(debug));
        QVERIFY(!proc.isActive());
        QTRY_COMPARE(rec.events, QStringList(QStringLiteral("error 0")));
        // The report was put off to the event loop, so further passes are needed to show that it
        // does not come twice.
        QTest::qWait(50);
        QCOMPARE(rec.events, QStringList(QStringLiteral("error 0")));
        // The pipes that were made are closed again.
        QCOMPARE(openDescriptors(), descriptorsBefore);
    }

    void relayReportsACrashOnce()
    {
        // Qt tells of a crash twice (errorOccurred and a finished with a crash status).
        FakeGpg fake("kill 9\n");
        // Uses the relay on a bare QProcess, without a runner, so a duplicate cannot be hidden by
        // the runner's own rule of one end per run.
        QProcess process;
        gpgVESKPlugin::QProcessSignalRelay relay(&process, nullptr);
        QList<QProcess::ProcessError> errors;
        int finished = 0;
        connect(&relay, &QProcessSignalRelay::error, this,
                [&errors](QProcess::ProcessError e) { errors += e; });
        connect(&relay, &QProcessSignalRelay::finished, this, [&finished] { ++finished; });
        process.start(fake.program(), QStringList());
        QVERIFY(process.waitForFinished(10000));
        QTRY_VERIFY(!errors.isEmpty());
        QTest::qWait(100);
        QCOMPARE(errors, QList<QProcess::ProcessError>() << QProcess::Crashed);
        // The finished signal that Qt sends for a crash must be swallowed by the relay, or a
        // listener would take the crash for a normal exit.
        QCOMPARE(finished, 0);
    }

    void leftoverOutputOnce()
    {
        FakeGpg fake("stdout out\\n\nstderr err\\n\nexit 3\n");
        GPGProc proc;
        Recorder rec(proc);
        proc.start(fake.program(), QStringList(), GPGProc::StatusMode);
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
        QCOMPARE(rec.lastEnd(), QStringLiteral("finished 3"));
        // Output is still there after the run has ended, and reading it empties the store; the
        // second read of each channel checks that nothing is handed out twice.
        QCOMPARE(proc.readStdout(), QByteArray("out\n"));
        QCOMPARE(proc.readStdout(), QByteArray());
        QCOMPARE(proc.readStderr(), QByteArray("err\n"));
        QCOMPARE(proc.readStderr(), QByteArray());
    }

    void outputInPieces_data()
    {
        // Output that comes in many notices, large enough to grow the held buffer several times,
        // whether the user reads it at each notice or only once the run is over.
        QTest::addColumn<bool>("readAtEachNotice");
        QTest::newRow("read at the end") << false;
        QTest::newRow("read at each notice") << true;
    }

    void outputInPieces()
    {
        QFETCH(bool, readAtEachNotice);
        QByteArray expected = "head\n";
        QByteArray script = "stdout head\\n\n";
        for (int piece = 0; piece < 6; ++piece) {
            // The script needs the two characters backslash and n, which the fake turns into a
            // line feed, while the expected data needs the line feed itself. Hence the text is
            // built twice.
            const QByteArray text = "piece " + QByteArray::number(piece) + " 0123456789abcdef\\n";
            // A line has 25 bytes, so 4000 of them are 100000 bytes, more than the 64 KiB a Linux
            // pipe holds by default. Six such pieces with "head", its line feed and "tail" give
            // 600009 bytes in all.
            script += "sleep 20\nstdoutrepeat 4000 " + text + "\n";
            expected +=
                QByteArray("piece " + QByteArray::number(piece) + " 0123456789abcdef\n").repeated(4000);
        }
        script += "stdout tail\nexit 0\n";
        expected += "tail";
        FakeGpg fake(script);
        GPGProc proc;
        Recorder rec(proc);
        QByteArray taken;
        int notices = 0;
        QObject::connect(&proc, &GPGProc::readyReadStdout, &proc, [&] {
            ++notices;
            if (readAtEachNotice)
                taken += proc.readStdout();
        });
        proc.start(fake.program(), QStringList(), GPGProc::StatusMode);
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
        QCOMPARE(rec.lastEnd(), QStringLiteral("finished 0"));
        // With a single notice the test would not show that pieces are joined correctly, so it
        // insists on several.
        QVERIFY(notices > 1);
        // Takes everything in the row that reads at the end, and in the other row what may have
        // come in after the last notice.
        taken += proc.readStdout();
        QCOMPARE(taken.size(), expected.size());
        QCOMPARE(taken, expected);
        QCOMPARE(proc.readStdout(), QByteArray());
    }

    void dataBothWays_data()
    {
        // More than the pipes hold, through both standard channels at once, read as it comes or
        // only once the run is over.
        QTest::addColumn<bool>("readAtEachNotice");
        QTest::newRow("read at each notice") << true;
        QTest::newRow("read at the end") << false;
    }

    void dataBothWays()
    {
        QFETCH(bool, readAtEachNotice);
        // The whole input is filled by the loop below, so leaving the 8 MiB uninitialized first is
        // fine.
        QByteArray input(8 * 1024 * 1024, Qt::Uninitialized);
        // The first term repeats every 256 bytes; the second adds 1 for each 64 KiB, so the byte
        // at 65536 is 1 where the byte at 0 is 0. The 128 blocks of the input thus all differ, and
        // a lost, doubled or swapped block shows up in the comparison.
        for (int n = 0; n < input.size(); ++n)
            input[n] = char((n * 7 + n / 65536) & 0xff);
        FakeGpg fake("echostdin\nexit 0\n");
        GPGProc proc;
        Recorder rec(proc);
        QByteArray taken;
        connect(&proc, &GPGProc::readyReadStdout, this, [&] {
            if (readAtEachNotice)
                taken += proc.readStdout();
        });
        proc.start(fake.program(), QStringList(), GPGProc::StatusMode);
        // Eight writes of 1 MiB each are queued before the event loop runs. The child sends its
        // input back while it still reads, so the runner must read and write in turn; if it only
        // wrote, both sides would end up waiting on full pipes.
        for (int at = 0; at < input.size(); at += 1024 * 1024)
            proc.writeStdin(input.mid(at, 1024 * 1024));
        proc.closeStdin();
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 30000);
        QCOMPARE(rec.lastEnd(), QStringLiteral("finished 0"));
        taken += proc.readStdout();
        QCOMPARE(taken.size(), input.size());
        // Compares without printing the contents if they differ; the size check before it already
        // gives a readable message for the commoner case of missing data.
        QVERIFY(taken == input);
        QCOMPARE(rec.stdinWritten, int(input.size()));
        QCOMPARE(fake.recorded(QStringLiteral("stdin")).size(), input.size());
    }

    void smallPiecesAreTakenInSteps()
    {
        // A child that writes in small pieces, milliseconds apart: its standard error is taken in
        // steps, not at every piece, and all of it arrives, in order.
        QByteArray script;
        QByteArray expected;
        // Sixty pieces with a pause of about 2 ms after each one: close enough for several to be
        // taken together, yet too far apart to arrive as one block.
        for (int n = 0; n < 60; ++n) {
            script += "stderr piece " + QByteArray::number(n) + "\\n\nsleep 2\n";
            expected += "piece " + QByteArray::number(n) + "\n";
        }
        FakeGpg fake(script + "exit 0\n");
        GPGProc proc;
        Recorder rec(proc);
        int notices = 0;
        QByteArray taken;
        connect(&proc, &GPGProc::readyReadStderr, this, [&] {
            ++notices;
            taken += proc.readStderr();
        });
        proc.start(fake.program(), QStringList(), GPGProc::StatusMode);
        proc.closeStdin();
        // A loop that waits for notices (QTest's waits look only every few milliseconds).
        QEventLoop loop;
        // The Recorder was connected earlier, so it has noted the end by the time the loop is told
        // to quit.
        connect(&proc, &GPGProc::finished, &loop, &QEventLoop::quit);
        connect(&proc, &GPGProc::error, &loop, &QEventLoop::quit);
        // A run that never ends gets this far after 20 seconds with no end recorded, and the check
        // of lastEnd() then fails instead of the test hanging.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        QCOMPARE(rec.lastEnd(), QStringLiteral("finished 0"));
        // The last pieces may still be unread when the end is reported, so they are fetched before
        // the comparison.
        taken += proc.readStderr();
        QCOMPARE(taken, expected);
        // Taken at every piece, it would be some sixty notices.
        QVERIFY2(notices < 30, qPrintable(QString::number(notices)));
    }

    void outputEnds_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        // The child closes its output and goes on: what it wrote before stays, the run ends
        // normally.
        QTest::newRow("closed early") << QByteArray("stdout a\nclosestdout\nsleep 50\nstderr e\nexit 0\n")
                                      << QByteArray("a") << QByteArray("e");
        // A process the child left behind holds both channels open for seconds: the run ends with
        // the child, without waiting for their end of file.
        QTest::newRow("held open") << QByteArray("stdout x\nstderr y\nspawnchild 4000\nexit 0\n")
                                   << QByteArray("x") << QByteArray("y");
    }

    void outputEnds()
    {
        QFETCH(QByteArray, script);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        FakeGpg fake(script);
        GPGProc proc;
        Recorder rec(proc);
        QElapsedTimer timer;
        timer.start();
        proc.start(fake.program(), QStringList(), GPGProc::StatusMode);
        proc.closeStdin();
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
        // The process left behind keeps the channels open for 4000 ms. Ending within 2500 ms
        // therefore proves that the runner did not wait for them, with a good margin on a slow
        // machine.
        QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(rec.lastEnd(), QStringLiteral("finished 0"));
        QCOMPARE(proc.readStdout(), out);
        QCOMPARE(proc.readStderr(), err);
    }

    void childGetsOnlyItsDescriptors()
    {
        // The standard channels and the three extra pipes under the numbers its arguments name,
        // besides what this process itself leaves inheritable: no other end of those pipes.
        FakeGpg fake("exit 0\n");
        GPGProc proc;
        Recorder rec(proc);
        proc.start(fake.program(), QStringList() << QStringLiteral("-&?"), GPGProc::StatusMode);
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
        QCOMPARE(rec.lastEnd(), QStringLiteral("finished 0"));
        // The fake records one argument per line. The numbers of the extra pipes are read from
        // there, since they differ from run to run.
        const QList<QByteArray> args = fake.recorded(QStringLiteral("args")).split('\n');
        QList<int> expected{0, 1, 2};
        // Numbers up to 2 are already in the list as the child's standard channels; adding them
        // again would make the sorted lists differ.
        for (const int fd : inheritableDescriptors())
            if (fd > 2)
                expected += fd;
        for (int n = 0; n < args.size(); ++n) {
            // Both options have their number in the argument that follows, whereas the auxiliary
            // channel has it behind "-&" in the same argument, so "-&12" gives 12.
            if ((args.at(n) == "--status-fd" || args.at(n) == "--command-fd") && n + 1 < args.size())
                expected += args.at(n + 1).toInt();
            else if (args.at(n).startsWith("-&"))
                expected += args.at(n).mid(2).toInt();
        }
        std::sort(expected.begin(), expected.end());
        QList<int> seen;
        // The record ends with a line feed, so splitting it leaves an empty piece that toInt()
        // would turn into descriptor 0.
        for (const QByteArray &line : fake.recorded(QStringLiteral("fds")).split('\n'))
            if (!line.isEmpty())
                seen += line.toInt();
        QCOMPARE(seen, expected);
    }

    void everyChildEndsWithoutAnEventLoop_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("the runner is destroyed") << QStringLiteral("destroy");
        QTest::newRow("all are stopped, one running") << QStringLiteral("stopAll");
        QTest::newRow("all are stopped, one stopped by SIGSTOP") << QStringLiteral("stopAllStopped");
        QTest::newRow("all are stopped, one handed to the reaper") << QStringLiteral("stopAllReaped");
    }

    void everyChildEndsWithoutAnEventLoop()
    {
        // A child that ignores SIGTERM: only the kill after the grace period ends it. Nothing below
        // runs the event loop once the child is running: the ways out that never come back to it.
        QFETCH(QString, how);
        FakeGpg fake("ignoresignal 15\nhang\n");
        // Held by a unique_ptr so that a row can destroy the runner on the spot. Mind the two
        // calls that look alike: proc.reset() deletes the runner, while proc->reset() only
        // abandons its run.
        auto proc = std::make_unique<GPGProc>();
        Recorder rec(*proc);
        proc->start(fake.program(), QStringList(), GPGProc::StatusMode);
        QTRY_VERIFY_WITH_TIMEOUT(fake.pid() > 0, 10000);
        const qint64 pid = fake.pid();
        QCOMPARE(gpgVESKPlugin::ProcessReaper::tracked(), 1);
        // A stopped process does not act on SIGTERM until it is continued, but SIGKILL ends it all
        // the same, so the child must be gone in time in this state as well.
        if (how == QLatin1String("stopAllStopped"))
            QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        // An abandoned run passes its child to the reaper, which then has it pending; stopAll()
        // must deal with such children and not just with those that still have a runner.
        if (how == QLatin1String("stopAllReaped")) {
            proc->reset();
            QCOMPARE(gpgVESKPlugin::ProcessReaper::pending(), 1);
        }
        QElapsedTimer timer;
        timer.start();
        if (how == QLatin1String("destroy"))
            proc.reset();
        else
            gpgVESKPlugin::ProcessReaper::stopAll();
        // Checked once and without waiting: the child has to be gone when the call returns,
        // because after it there may be no event loop left to finish the job.
        QVERIFY2(processGone(pid), qPrintable(QStringLiteral("child %1 is still there").arg(pid)));
        QVERIFY(timer.elapsed() <
                gpgVESKPlugin::ProcessReaper::TerminateGraceMs + gpgVESKPlugin::ProcessReaper::KillWaitMs);
        // The sum below is 1 in every row that keeps its runner: either the run reports its one
        // end, or, where it was abandoned by reset() and reports nothing, the reaper still has the
        // child pending.
        if (proc) {
            // Its owner learns of the end as of a crash.
            QTRY_COMPARE_WITH_TIMEOUT(rec.ends() + gpgVESKPlugin::ProcessReaper::pending(), 1, 10000);
            if (how != QLatin1String("stopAllReaped"))
                QCOMPARE(rec.lastEnd(), QStringLiteral("error %1").arg(int(GPGProc::UnexpectedExit)));
        }
        // Has no effect in the row that destroyed the runner earlier, as the pointer is then null.
        proc.reset();
        QTRY_COMPARE_WITH_TIMEOUT(gpgVESKPlugin::ProcessReaper::pending(), 0, 10000);
        QCOMPARE(gpgVESKPlugin::ProcessReaper::tracked(), 0);
    }

    void aThreadThatEndsEndsItsChildren()
    {
        // The runner outlives its thread's event loop: the child ends with the thread, before
        // anything else that the end of the thread runs (here: the runner's deletion).
        FakeGpg fake("ignoresignal 15\nhang\n");
        // Written by the thread and read here only after wait() has returned, which is what makes
        // plain variables sufficient.
        qint64 pid = 0;
        bool goneAtTheEnd = false;
        QThread *thread = QThread::create([&] {
            auto *proc = new GPGProc;
            proc->start(fake.program(), QStringList(), GPGProc::StatusMode);
            QElapsedTimer waited;
            waited.start();
            // The thread has no loop of its own running, so it works off its events by hand until
            // the fake has recorded its pid, and then returns without looking at them again.
            while ((pid = fake.pid()) <= 0 && waited.elapsed() < 10000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // A direct connection runs this in the thread that is ending. There is no event loop
            // any more that could deliver a queued call, and the runner has to be deleted in the
            // thread it belongs to.
            QObject::connect(
                QThread::currentThread(), &QThread::finished, proc,
                [&, proc] {
                    // Has to come before the deletion, which would end the child itself and so
                    // hide whether the end of the thread had already done it.
                    goneAtTheEnd = processGone(pid);
                    delete proc;
                },
                Qt::DirectConnection);
        });
        thread->start();
        QVERIFY(thread->wait(30000));
        delete thread;
        QVERIFY(pid > 0);
        QVERIFY2(goneAtTheEnd, qPrintable(QStringLiteral("child %1 was still there").arg(pid)));
        QVERIFY(processGone(pid));
        QCOMPARE(gpgVESKPlugin::ProcessReaper::tracked(), 0);
    }

    void hostWithAStandardDescriptorClosed_data()
    {
        QTest::addColumn<int>("closedFd");
        QTest::newRow("standard input closed") << 0;
        QTest::newRow("standard output closed") << 1;
        QTest::newRow("standard error closed") << 2;
    }

    void hostWithAStandardDescriptorClosed()
    {
        // A free standard number is the lowest free descriptor: a pipe end the runner made would
        // get it and be overwritten in the child when its standard descriptors are put in place.
        QFETCH(int, closedFd);
        FakeGpg fake("readcommand\nreadaux\nreadstdin\nstatus DONE\nexit 0\n");
        // The copy gets a number of at least 10, so it cannot take one of the standard numbers,
        // and with close-on-exec set it does not turn up in the child.
        const int saved = ::fcntl(closedFd, F_DUPFD_CLOEXEC, 10);
        QVERIFY(saved >= 0);
        ::close(closedFd);
        // Covers an early way out of the test. On the normal path the same two steps are done by
        // hand, and the guard is dismissed first so that they do not run twice on a number that
        // may be in use again by then.
        auto restore = qScopeGuard([&] {
            ::dup2(saved, closedFd);
            ::close(saved);
        });
        GPGProc proc;
        Recorder rec(proc);
        proc.start(fake.program(), QStringList() << QStringLiteral("-&?"), GPGProc::StatusMode);
        proc.writeCommand(VESK::SecureArray("answer\n"));
        proc.writeStdin("the caller's data\n");
        proc.writeAux("aux data\n");
        proc.closeStdin();
        proc.closeAux();
        // The result is only kept here and checked once the descriptor is back, because the report
        // of a failed check needs the standard output that one of the rows closes.
        const bool ended = QTest::qWaitFor([&] { return rec.ends() == 1; }, 10000);
        restore.dismiss();
        ::dup2(saved, closedFd);
        ::close(saved);
        QVERIFY(ended);
        QCOMPARE(rec.lastEnd(), QStringLiteral("finished 0"));
        QCOMPARE(rec.lines, QStringList{QStringLiteral("DONE")});
        // If a pipe end had been overwritten in the child, the data of one channel would be
        // missing or would turn up in another, so all three are compared as well as the status
        // line.
        QCOMPARE(fake.recorded(QStringLiteral("command")), QByteArray("answer\n"));
        QCOMPARE(fake.recorded(QStringLiteral("stdin")), QByteArray("the caller's data\n"));
        QCOMPARE(fake.recorded(QStringLiteral("aux")), QByteArray("aux data\n"));
        const QStringList args = fake.arguments();
        for (const QString &name : {QStringLiteral("--status-fd"), QStringLiteral("--command-fd")}) {
            const qsizetype at = args.indexOf(name);
            QVERIFY(at >= 0 && at + 1 < args.size());
            // The child's standard descriptors are put on 0, 1 and 2, so a channel can only
            // survive under a higher number.
            QVERIFY2(args.at(at + 1).toInt() > 2, qPrintable(args.join(QLatin1Char(' '))));
        }
        for (const QString &a : args)
            if (a.startsWith(QLatin1String("-&")))
                QVERIFY2(a.mid(2).toInt() > 2, qPrintable(a));
    }

    void oneEndPerRun_data()
    {
        // The script says what the child does and the scenario what the test does to the runner,
        // and when: "now" is before the launch, "running" after the child has recorded its pid,
        // and "exited" once the child has ended but the runner has not handled that yet.
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("end"); // empty: nothing may be reported

        QTest::newRow("exit") << QByteArray("exit 0\n") << QStringLiteral("none")
                              << QStringLiteral("finished 0");
        QTest::newRow("crash") << QByteArray("kill 9\n") << QStringLiteral("none")
                               << QStringLiteral("error 1");
        QTest::newRow("reset right after start")
            << QByteArray("exit 0\n") << QStringLiteral("reset now") << QString();
        QTest::newRow("destroy right after start")
            << QByteArray("exit 0\n") << QStringLiteral("destroy now") << QString();
        QTest::newRow("reset while running")
            << QByteArray("hang\n") << QStringLiteral("reset running") << QString();
        QTest::newRow("destroy while running")
            << QByteArray("hang\n") << QStringLiteral("destroy running") << QString();
        // The child has to be killed: the teardown still returns at once.
        QTest::newRow("reset, SIGTERM ignored")
            << QByteArray("ignoresignal 15\nhang\n") << QStringLiteral("reset running") << QString();
        QTest::newRow("destroy, SIGTERM ignored")
            << QByteArray("ignoresignal 15\nhang\n") << QStringLiteral("destroy running") << QString();
        QTest::newRow("reset after exit, before its notice")
            << QByteArray("readstdin\nexit 0\n") << QStringLiteral("reset exited") << QString();
        QTest::newRow("destroy after exit, before its notice")
            << QByteArray("readstdin\nexit 0\n") << QStringLiteral("destroy exited") << QString();
        QTest::newRow("reset from the lines handler")
            << QByteArray("status X\nhang\n") << QStringLiteral("reset in lines") << QString();
        QTest::newRow("reset while drained lines wait")
            << QByteArray("readstdin\nstatus X\nexit 0\n") << QStringLiteral("reset drained") << QString();
        // The first run must vanish without a report, so the single expected end belongs to the
        // second run, whose script exits with 0.
        QTest::newRow("start again while running")
            << QByteArray("hang\n") << QStringLiteral("restart") << QStringLiteral("finished 0");
    }

    void oneEndPerRun()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, scenario);
        QFETCH(QString, end);

        FakeGpg fake(script);
        runningProcessDeletions.storeRelease(0);
        // On the heap because some scenarios delete the runner half-way; both pointers are set to
        // null then, which the guard and the later checks rely on.
        auto *proc = new GPGProc;
        auto *rec = new Recorder(*proc);
        // Also when a check fails half-way: a runner left behind would report into this frame.
        const auto cleanup = qScopeGuard([&] {
            delete rec;
            delete proc;
        });
        // Kept apart from the Recorder, which goes together with the runner in the destroy
        // scenarios, while the final check still needs to know what was reported.
        QStringList events;
        connect(proc, &GPGProc::finished, this,
                [&events](int c) { events += QStringLiteral("finished %1").arg(c); });
        connect(proc, &GPGProc::error, this,
                [&events](GPGProc::Error e) { events += QStringLiteral("error %1").arg(int(e)); });
        // Resets the runner from inside one of its own signals, so the code that emitted the
        // signal has to cope with its run being gone when the emission returns.
        if (scenario == QLatin1String("reset in lines"))
            connect(proc, &GPGProc::readyReadStatusLines, proc, [proc] { proc->reset(); });

        proc->start(fake.program(), QStringList(), GPGProc::StatusMode);
        GPGProc::Private *d = privateOf(*proc);
        // A QtTest check that fails in here returns from the lambda alone. The callers therefore
        // have to ask currentTestFailed() afterwards, or the test would go on with a child that
        // never started.
        auto waitRunning = [&] {
            QTRY_VERIFY_WITH_TIMEOUT(d->process && d->process->state() == QProcess::Running, 10000);
            QTRY_VERIFY(!fake.recorded(QStringLiteral("pid")).isEmpty());
            QVERIFY(rec->debug.contains(QStringLiteral("Process started")));
        };
        // The Recorder goes first, as it refers to the runner. The null pointers turn the deletes
        // in the guard into no-ops.
        auto destroy = [&] {
            delete rec;
            rec = nullptr;
            delete proc;
            proc = nullptr;
        };

        if (scenario == QLatin1String("reset now")) {
            proc->reset();
        } else if (scenario == QLatin1String("destroy now")) {
            destroy();
        } else if (scenario == QLatin1String("reset running") ||
                   scenario == QLatin1String("destroy running")) {
            waitRunning();
            QVERIFY(!QTest::currentTestFailed());
            QElapsedTimer teardown;
            teardown.start();
            if (scenario.startsWith(QLatin1String("reset")))
                proc->reset();
            else
                destroy();
            if (scenario.startsWith(QLatin1String("reset"))) {
                // The caller does not wait for the child to go, let alone for a kill timeout.
                QVERIFY2(teardown.elapsed() < 250, qPrintable(QString::number(teardown.elapsed())));
                QTRY_VERIFY_WITH_TIMEOUT(processGone(fake.pid()), 5000);
            } else {
                // No later pass of an event loop may come: the child is gone, reaped, when the
                // runner is, after at most the grace period and the wait for the kill.
                QVERIFY2(teardown.elapsed() < gpgVESKPlugin::ProcessReaper::TerminateGraceMs +
                                                  gpgVESKPlugin::ProcessReaper::KillWaitMs,
                         qPrintable(QString::number(teardown.elapsed())));
                QVERIFY(processGone(fake.pid()));
            }
        } else if (scenario == QLatin1String("reset exited") || scenario == QLatin1String("destroy exited")) {
            // The process object already knows that the child has ended, yet the runner has not
            // dealt with it. Abandoning the run now must keep that pending notice from being
            // reported.
            QVERIFY(endBehindTheEventLoop(*proc));
            if (scenario.startsWith(QLatin1String("reset")))
                proc->reset();
            else
                destroy();
        } else if (scenario == QLatin1String("reset drained")) {
            // Connected after the Recorder's handler, so the drained lines are taken first and the
            // reset comes next; the end that waits behind those lines must then be dropped.
            connect(proc, &GPGProc::readyReadStatusLines, proc, [proc] { proc->reset(); });
            QVERIFY(endBehindTheEventLoop(*proc));
        } else if (scenario == QLatin1String("restart")) {
            waitRunning();
            QVERIFY(!QTest::currentTestFailed());
            // Has to be read before the second run starts, since that run records its own pid in
            // the same place.
            const qint64 firstPid = fake.pid();
            fake.setScript("exit 0\n");
            proc->start(fake.program(), QStringList(), GPGProc::StatusMode);
            QTRY_VERIFY_WITH_TIMEOUT(processGone(firstPid), 5000);
        }

        if (!end.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(events.size(), 1, 10000);
        // In the rows that expect nothing this is the only wait, so it is what gives an unwanted
        // report the chance to arrive.
        QTest::qWait(300);
        QCOMPARE(events, end.isEmpty() ? QStringList() : QStringList(end));
        if (proc)
            QVERIFY(!proc->isActive());
        // A run that was abandoned before its launch has recorded no pid, and there is nothing to
        // wait for.
        if (fake.pid() > 0)
            QTRY_VERIFY_WITH_TIMEOUT(processGone(fake.pid()), 5000);
        // No zombie either: every abandoned child was reaped.
        QTRY_COMPARE(TestSupport::childProcesses(), QList<qint64>());
        QTRY_COMPARE(gpgVESKPlugin::ProcessReaper::pending(), 0);
        // The child was stopped before its process object went, not killed by its destructor.
        QCOMPARE(runningProcessDeletions.loadAcquire(), 0);
    }

    void childDescriptorsStayWithTheirRun()
    {
        // Another thread starts a program at the last moment before this run's child is created
        // (the process object entering its starting state): that program must get none of the
        // run's pipe ends, whatever is done to them for the run's own child.
        FakeGpg fake("exit 0\n");
        // The second fake would otherwise write its record over that of the run under test; the
        // environment variable sends it to this directory.
        QTemporaryDir otherRecord;
        QVERIFY(otherRecord.isValid());
        // Returns the list of descriptors that a program started from another thread finds open.
        // It is empty if that program did not finish or left no record, which the check on the
        // first call rules out for the reference.
        const auto startElsewhere = [&]() {
            QByteArray fds;
            QThread *thread = QThread::create([&] {
                QProcess other;
                QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
                env.insert(QStringLiteral("FAKEGPG_RECORD"), otherRecord.path());
                other.setProcessEnvironment(env);
                other.start(fake.program(), QStringList());
                if (other.waitForFinished(10000)) {
                    QFile f(otherRecord.filePath(QStringLiteral("fds")));
                    if (f.open(QIODevice::ReadOnly))
                        fds = f.readAll();
                }
            });
            thread->start();
            // Holds up the calling thread until the other program has come and gone, so its whole
            // life falls within the moment at which this was called.
            thread->wait();
            delete thread;
            return fds;
        };
        // Taken before the runner has made any pipe, so it shows what a program inherits from this
        // process alone.
        const QByteArray alone = startElsewhere();
        QVERIFY(!alone.isEmpty());

        GPGProc proc;
        Recorder rec(proc);
        proc.start(fake.program(), QStringList() << QStringLiteral("-&?"), GPGProc::StatusMode);
        QByteArray during;
        bool beforeTheChild = false;
        // The process object is there once start() has returned, although the launch is still to
        // come; that leaves time to connect to its change of state.
        SProcess *process = privateOf(proc)->process;
        connect(
            process, &QProcess::stateChanged, this,
            [&](QProcess::ProcessState state) {
                if (state != QProcess::Starting)
                    return;
                // No process id yet means that the child has not been created, so the test really
                // hits the moment it is about and not a later one.
                beforeTheChild = process->processId() == 0;
                during = startElsewhere();
            },
            Qt::DirectConnection);
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
        QCOMPARE(rec.lastEnd(), QStringLiteral("finished 0"));
        QVERIFY(beforeTheChild);
        QCOMPARE(during, alone);
    }

    void realGpgVersion()
    {
        VESK_SKIP_ON_GPG_SQ("its --version names the Sequoia Chameleon, not GnuPG");
        TestSupport::TestHome home(true);
        QVERIFY(home.isValid());
        GPGProc proc;
        Recorder rec(proc);
        proc.start(QStringLiteral("gpg"),
                   QStringList() << QStringLiteral("--homedir") << home.path() << QStringLiteral("--version"),
                   GPGProc::PlainMode);
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 30000);
        QCOMPARE(rec.lastEnd(), QStringLiteral("finished 0"));
        // Plain mode leaves standard output untouched, so the text of --version is available in
        // full. Only its fixed beginning is compared, to suit whatever version is installed.
        QVERIFY(proc.readStdout().startsWith("gpg (GnuPG) "));
    }

    void emptyMessageUnderLoad()
    {
        // gpg given an empty message, a few hundred times, from several threads at once, while
        // other threads keep every core busy and the end of the input comes at different moments
        // (before the process exists, right after it started, a little later): every run ends on
        // its own, with gpg's verdict, and nothing is left running.
        TestSupport::TestHome home(true);
        QVERIFY(home.isValid());
        // The home is made once, so that the runs do not race to create its keyring.
        QCOMPARE(home.gpg(QStringList() << QStringLiteral("--list-keys")), 0);

        // Four workers with 75 runs each make 300 runs, a number that is checked at the end so
        // that a worker that stops early does not go unnoticed.
        constexpr int Workers = 4;
        constexpr int RunsEach = 75;
        QAtomicInt stop;
        std::vector<std::thread> burners;
        // hardware_concurrency() may return 0 when the number is not known, so at least two
        // threads are started.
        for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
            burners.emplace_back([&stop] {
                // Volatile keeps the compiler from removing a computation whose result nobody
                // uses.
                volatile unsigned long spin = 0;
                while (!stop.loadRelaxed())
                    spin = spin + 1;
            });

        QMutex mutex;
        // Workers collect their findings here under the mutex and the main thread checks them
        // after the join, as a QtTest check that fails in a worker would not end the test
        // function.
        QStringList problems;
        int runs = 0;
        QList<QThread *> workers;
        for (int w = 0; w < Workers; ++w) {
            // The worker number is copied because the loop goes on changing w; the rest is shared
            // by reference and outlives the threads, which are waited for below.
            workers += QThread::create([&, w] {
                for (int i = 0; i < RunsEach; ++i) {
                    GPGProc proc;
                    // Runner, loop and watchdog all belong to the worker's own thread, so each run
                    // is driven by a separate event loop.
                    QEventLoop loop;
                    QString end;
                    bool nodata = false;
                    QObject::connect(&proc, &GPGProc::finished, &loop, [&](int code) {
                        end = QStringLiteral("finished %1").arg(code);
                        loop.quit();
                    });
                    QObject::connect(&proc, &GPGProc::error, &loop, [&](GPGProc::Error e) {
                        end = QStringLiteral("error %1").arg(int(e));
                        loop.quit();
                    });
                    QObject::connect(&proc, &GPGProc::readyReadStatusLines, &loop, [&] {
                        for (const QString &l : proc.readStatusLines())
                            nodata = nodata || l.startsWith(QLatin1String("NODATA"));
                    });
                    // Quits the loop without setting an end, which the entry in the list of
                    // problems then shows as "no end after 60 s".
                    QTimer watchdog;
                    watchdog.setSingleShot(true);
                    QObject::connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);
                    proc.start(QStringLiteral("gpg"),
                               QStringList() << QStringLiteral("--homedir") << home.path()
                                             << QStringLiteral("--decrypt"),
                               GPGProc::StatusMode);
                    // Spreads the three moments evenly: worker 0 takes them in the order 0, 1, 2
                    // and worker 1 begins with 1. A value of 0 closes the input at once, 1 on the
                    // next pass of the event loop and 2 after 5 ms.
                    const int when = (w + i) % 3;
                    if (when == 0)
                        proc.closeStdin();
                    else
                        QTimer::singleShot(when == 1 ? 0 : 5, &proc, [&proc] { proc.closeStdin(); });
                    watchdog.start(60000);
                    // The runner reports from the event loop, so no end can come before this line
                    // and make quit() run too early, when it would have no effect.
                    loop.exec();
                    QMutexLocker lock(&mutex);
                    ++runs;
                    // For an empty message gpg has to say NODATA on the status channel and exit
                    // with 2; either one missing means that the run did not get a proper verdict.
                    if (end != QLatin1String("finished 2") || !nodata)
                        problems += QStringLiteral("worker %1 run %2: %3%4")
                                        .arg(w)
                                        .arg(i)
                                        .arg(end.isEmpty() ? QStringLiteral("no end after 60 s") : end,
                                             nodata ? QString() : QStringLiteral(", no NODATA"));
                }
            });
            workers.last()->start();
        }
        for (QThread *t : std::as_const(workers)) {
            t->wait();
            delete t;
        }
        // The load goes on until the last worker is done. The threads have to be joined before the
        // vector goes, since destroying a joinable std::thread terminates the program.
        stop.storeRelaxed(1);
        for (std::thread &t : burners)
            t.join();

        QCOMPARE(runs, Workers * RunsEach);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        QTRY_COMPARE(TestSupport::childProcesses(), QList<qint64>());
    }

    void realGpgSignsAnsweringOnTheCommandPipe()
    {
        VESK_SKIP_ON_GPG_SQ("it asks for no passphrase on the command channel (the provider hands it over up "
                            "front; passphraseOnPipe runs that path)");
        TestSupport::TestHome home;
        QVERIFY(home.isValid());
        GPGProc proc;
        Recorder rec(proc);
        connect(&proc, &GPGProc::readyReadStatusLines, this, [&proc, &rec] {
            // The Recorder keeps all lines of the run, so the request is still found at later
            // notices. The mark put into the debug list makes sure that it is answered only once.
            if (rec.lines.contains(QStringLiteral("GET_HIDDEN passphrase.enter")) &&
                !rec.debug.contains(QStringLiteral("answered"))) {
                rec.debug += QStringLiteral("answered");
                VESK::SecureArray answer(Fixture::AlicePassphrase);
                // gpg reads an answer up to the line feed, so without it the process would go on
                // waiting.
                answer.append('\n');
                proc.writeCommand(answer);
            }
        });
        proc.start(QStringLiteral("gpg"),
                   QStringList() << QStringLiteral("--homedir") << home.path() << QStringLiteral("--armor")
                                 << QStringLiteral("--default-key")
                                 << QStringLiteral("0x") + QLatin1String(Fixture::AliceId)
                                 << QStringLiteral("--sign"),
                   GPGProc::StatusMode);
        proc.writeStdin("hello world\n");
        proc.closeStdin();
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 60000);
        QCOMPARE(rec.lastEnd(), QStringLiteral("finished 0"));
        // Makes sure that the passphrase was really asked for on the command channel; a signature
        // made without a request would not have tested that path.
        QVERIFY(rec.debug.contains(QStringLiteral("answered")));
        bool signedIt = false;
        for (const QString &l : std::as_const(rec.lines))
            signedIt = signedIt || l.startsWith(QLatin1String("SIG_CREATED "));
        QVERIFY2(signedIt, qPrintable(rec.lines.join(QLatin1Char('\n'))));
        QVERIFY(proc.readStdout().startsWith("-----BEGIN PGP MESSAGE-----"));
    }

    void stoppedGpgLeavesNoLockHandles_data()
    {
        QTest::addColumn<bool>("byReset");
        QTest::newRow("the run is reset, the reaper stops gpg") << true;
        QTest::newRow("gpg is killed from outside") << false;
    }

    void stoppedGpgLeavesNoLockHandles()
    {
        VESK_SKIP_ON_GPG_SQ("it makes no GnuPG lock files in the home");
        // gpg (2.2 and 2.4 alike) writes a lock handle for its keyring into the home at start-up
        // and removes it only at a normal exit: one stopped by a signal left one behind per run.
        QFETCH(bool, byReset);
        TestSupport::TestHome home;
        QVERIFY(home.isValid());
        const QDir dir(home.path());
        // The names begin with a dot, so the listings need QDir::Hidden to see them.
        const QStringList handlePattern{QStringLiteral(".#lk0x*")};
        // The home must be free of handles at the start, or one from earlier would be taken for
        // that of the run below.
        QCOMPARE(dir.entryList(handlePattern, QDir::Files | QDir::Hidden), QStringList());

        GPGProc proc;
        Recorder rec(proc);
        // gpg waits for the message on its standard input, which stays open.
        proc.start(QStringLiteral("gpg"),
                   QStringList() << QStringLiteral("--homedir") << home.path() << QStringLiteral("--verify"),
                   GPGProc::StatusMode);
        QStringList handles;
        QVERIFY(QTest::qWaitFor(
            [&] {
                handles = dir.entryList(handlePattern, QDir::Files | QDir::Hidden);
                return !handles.isEmpty();
            },
            30000));
        // The last part of the name between dots is the pid of the process that made the handle,
        // so a name ending in ".4321" gives 4321. Counting from the end keeps dots in the host
        // name from mattering.
        const qint64 pid = handles.first().section(QLatin1Char('.'), -1).toLongLong();
        // A name that ends in something else gives 0, and kill() with 0 would signal the whole
        // process group of this test.
        QVERIFY(pid > 0);
        if (byReset) {
            proc.reset();
            QTRY_COMPARE_WITH_TIMEOUT(gpgVESKPlugin::ProcessReaper::pending(), 0, 10000);
        } else {
            QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
            QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 10000);
            // A gpg ended by a signal from outside is an unexpected exit and must be reported as
            // an error, while the reset in the other row reports nothing.
            QVERIFY(rec.lastEnd().startsWith(QLatin1String("error")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 5000);
        // Checked only after the process has gone, since until then its handle is in rightful use.
        // The lock files themselves must not stay behind either, as the next check shows.
        QCOMPARE(dir.entryList(handlePattern, QDir::Files | QDir::Hidden), QStringList());
        QCOMPARE(dir.entryList(QStringList{QStringLiteral("*.lock")}, QDir::Files | QDir::Hidden),
                 QStringList());
    }

    void realGpgReadsTheAuxChannel()
    {
        // Symmetric encryption of data given on the auxiliary channel, then decryption on stdin.
        TestSupport::TestHome home(true);
        QVERIFY(home.isValid());
        const QByteArray plain("through the auxiliary pipe\n");
        // Carries its own line feed, which ends the answer on the command channel.
        const VESK::SecureArray passphrase("aux test passphrase\n");

        // Makes one complete gpg run and returns its end as text. " (not asked)" is added when no
        // passphrase was requested, so that such a run fails the comparison even though gpg
        // finished with 0.
        auto run = [&](const QStringList &args, bool viaAux, const QByteArray &input, QByteArray *out) {
            GPGProc proc;
            Recorder rec(proc);
            bool answered = false;
            connect(&proc, &GPGProc::readyReadStatusLines, &proc, [&] {
                // One answer per run: if gpg asked again it would get nothing more, and the run
                // would end by the timeout.
                if (!answered && rec.lines.contains(QStringLiteral("GET_HIDDEN passphrase.enter"))) {
                    answered = true;
                    proc.writeCommand(passphrase);
                }
            });
            proc.start(QStringLiteral("gpg"),
                       QStringList() << QStringLiteral("--homedir") << home.path() << args,
                       GPGProc::StatusMode);
            if (viaAux) {
                proc.writeAux(input);
                proc.closeAux();
            } else {
                proc.writeStdin(input);
            }
            proc.closeStdin();
            // The QtTest macros leave a function with a plain return, which does not fit a lambda
            // that returns a string, so the wait is done by hand and a timeout becomes "no end".
            if (!QTest::qWaitFor([&rec] { return rec.ends() == 1; }, 60000))
                return QStringLiteral("no end");
            *out = proc.readStdout();
            return rec.lastEnd() + (answered ? QString() : QStringLiteral(" (not asked)"));
        };

        QByteArray cipher;
        // The placeholder stands where gpg expects a file name; with special file names enabled,
        // gpg reads the data from the descriptor that the runner puts there.
        QCOMPARE(run(QStringList() << QStringLiteral("--armor") << QStringLiteral("--symmetric")
                                   << QStringLiteral("--output") << QStringLiteral("-")
                                   << QStringLiteral("--") << QStringLiteral("-&?"),
                     true, plain, &cipher),
                 QStringLiteral("finished 0"));
        QVERIFY(cipher.startsWith("-----BEGIN PGP MESSAGE-----"));
        QByteArray back;
        // Takes the other way in, standard input, so the result does not depend on the auxiliary
        // channel making the same mistake twice.
        QCOMPARE(run(QStringList() << QStringLiteral("--decrypt"), false, cipher, &back),
                 QStringLiteral("finished 0"));
        QCOMPARE(back, plain);
    }
};

// Runs the tests under a QCoreApplication, without a display. The event loop that comes with it is
// what launches the children and delivers the notices in the tests above.
QTEST_GUILESS_MAIN(TestGPGProc)
#include "tst_gpgproc.moc"
