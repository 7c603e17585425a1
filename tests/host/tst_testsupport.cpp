// SPDX-License-Identifier: LGPL-2.1-or-later
// The test infrastructure itself: the fake gpg does what its script says, the fixture home holds
// the keys fixturekeys.h names (with the validity the tests rely on), and the helpers clean up.

#include "fixturekeys.h"
#include "fixturesigners.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// Returns an empty array when the file cannot be opened, just as for an empty file, so a wrong
// path shows up in the caller's comparison and not here.
QByteArray readFixture(const QString &relative)
{
    QFile f(fixturePath() + QLatin1Char('/') + relative);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Collects standard output only and drops gpg's exit code, so a failed run shows up as a short or
// empty listing. Giving --with-fingerprint twice makes gpg print the fingerprints of subkeys as
// well as those of primary keys.
QByteArray colonListing(const TestHome &home, const QString &what)
{
    QByteArray out;
    home.gpg(QStringList() << QStringLiteral("--fixed-list-mode") << QStringLiteral("--with-colons")
                           << QStringLiteral("--with-fingerprint") << QStringLiteral("--with-fingerprint")
                           << what,
             QByteArray(), &out);
    return out;
}

// Field (1-based) of the first line of the given record type after the key's pub/sec line.
QByteArray keyField(const QByteArray &listing, const QByteArray &fingerprint, const QByteArray &type,
                    int field)
{
    // Splitting at each colon is sound because gpg writes a colon inside a user id as \x3a. A
    // field past the end of a short line reads as empty, because value() does not fail on an index
    // out of range.
    const QList<QByteArray> lines = listing.split('\n');
    // The loop stops one line early because the fingerprint is looked for on the line after the
    // pub or sec line.
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QList<QByteArray> head = lines.at(i).split(':');
        if (head.value(0) != "pub" && head.value(0) != "sec")
            continue;
        // The key is recognised by its full fingerprint in field 10 (index 9) of the record that
        // directly follows. A listing with another record in between would not match.
        if (lines.at(i + 1).split(':').value(9) != fingerprint)
            continue;
        // Fields of the key's own line are read here: field 5, the key id, is index 4.
        if (head.value(0) == type)
            return head.value(field - 1);
        // Other record types are searched from the fingerprint line onward and the first match
        // wins, so a key with several user ids or subkeys gives its first one. The next pub or sec
        // line ends the search, so that a record of the following key is never taken for this
        // one's.
        for (int j = i + 1; j < lines.size(); ++j) {
            const QList<QByteArray> f = lines.at(j).split(':');
            if (f.value(0) == "pub" || f.value(0) == "sec")
                break;
            if (f.value(0) == type)
                return f.value(field - 1);
        }
    }
    // A marker and not an empty array, because an empty field is a valid result: a key without
    // expiry has an empty field 7, while a key without a subkey has no "sub" record at all.
    return QByteArray("<missing>");
}

} // namespace

// The class has no fields: each test makes its own FakeGpg or TestHome, so a test can be run alone
// and leaves nothing behind for the next. A slot ending in _data supplies the rows for the slot of
// the same name.
class TestSupportTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fakeActions_data();
    void fakeActions();
    void fakeRecords();
    void fakeSurvivesClosedReader();
    void fakeChildHoldsPipe();
    void fixtureKeys_data();
    void fixtureKeys();
    void fixtureSecretKeys();
    void committedListingsMatchHome();
    void passphraseAskedEveryRun();
    void homeLifecycle();
    void emptyHome();
    void snapshotLeavesOutVolatileFiles();
    void childAndDescriptorCounts();
};

// Each row is a script with the exit code and the exact bytes expected on both streams.
// fakeActions() runs them all with "input bytes" on standard input, which matters only to a script
// that reads it.
void TestSupportTest::fakeActions_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");

    // With --status-fd 1 the status lines land on standard output, in order with it.
    QTest::newRow("status") << QByteArray("status NEWSIG\nstatus GOODSIG 1234 A\\x3a B\n") << 0
                            << QByteArray("[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 1234 A: B\n") << QByteArray();
    // The expected length is given because the data holds a NUL, at which the array would
    // otherwise end. It counts 9 bytes for the prefix with its space, 3 for CUT, 2 for CR LF, 1
    // for \xff, 1 for NUL, 3 for "end" and 1 for the backslash: 20. No prefix or newline is added
    // to what statusraw is given.
    QTest::newRow("statusraw escapes") << QByteArray("statusraw [GNUPG:] CUT\\r\\n\\xff\\0end\\\\\n") << 0
                                       << QByteArray("[GNUPG:] CUT\r\n\xff\0end\\", 20) << QByteArray();
    // Comment and blank lines produce nothing. The newlines in the output come from the \n
    // escapes, since stdout and stderr add none of their own.
    QTest::newRow("streams and comments") << QByteArray("# comment\n\nstdout out\\n\r\nstderr err\\n\n") << 0
                                          << QByteArray("out\n") << QByteArray("err\n");
    // Repeated text is joined without separators, while each status line brings its own newline.
    // That is why the first [GNUPG:] directly follows "ababab".
    QTest::newRow("repeat") << QByteArray("stdoutrepeat 3 ab\nstatusrepeat 2 X\nstderrrepeat 2 e\n") << 0
                            << QByteArray("ababab[GNUPG:] X\n[GNUPG:] X\n") << QByteArray("ee");
    QTest::newRow("exit stops the script")
        << QByteArray("stdout a\nexit 7\nstdout b\n") << 7 << QByteArray("a") << QByteArray();
    // Here runProgram() gives -1 for a program ended by a signal. The "a" must already be written
    // when the signal comes, since SIGKILL leaves a process no chance to flush its buffers.
    QTest::newRow("kill") << QByteArray("stdout a\nkill 9\nstdout b\n") << -1 << QByteArray("a")
                          << QByteArray();
    // A mistake in a script ends the fake with 99 and a message naming the line, counted from 1.
    // Output of the lines before it stays.
    QTest::newRow("unknown action") << QByteArray("stdout a\nfrobnicate\n") << 99 << QByteArray("a")
                                    << QByteArray("fakegpg: line 2: unknown action 'frobnicate'\n");
    QTest::newRow("bad escape") << QByteArray("stdout \\q\n") << 99 << QByteArray()
                                << QByteArray("fakegpg: line 1: unknown escape \\q\n");
    // The "!" after the echoed bytes shows that echostdin reads to the end of input and that the
    // script then goes on.
    QTest::newRow("echostdin") << QByteArray("echostdin\nstdout !\n") << 0 << QByteArray("input bytes!")
                               << QByteArray();
}

void TestSupportTest::fakeActions()
{
    QFETCH(QByteArray, script);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    FakeGpg fake(script);
    QVERIFY(fake.isValid());
    QByteArray gotOut, gotErr;
    QCOMPARE(runProgram(fake.program(), QStringList() << QStringLiteral("--status-fd") << QStringLiteral("1"),
                        "input bytes", &gotOut, &gotErr),
             exitCode);
    QCOMPARE(gotOut, out);
    QCOMPARE(gotErr, err);
}

void TestSupportTest::fakeRecords()
{
    // Command and aux descriptors are both standard input here: a line goes to "command", the rest
    // to "aux", nothing is left for "stdin".
    FakeGpg fake("readcommand\nreadaux\nreadstdin\nreadcommand\n");
    // The arguments include a blank within one word and the special form "-&0", so the comparison
    // below fails if the record splits, joins or reinterprets them.
    const QStringList args = QStringList() << QStringLiteral("--no-tty") << QStringLiteral("--command-fd=0")
                                           << QStringLiteral("--verify") << QStringLiteral("-")
                                           << QStringLiteral("-&0") << QStringLiteral("two words");
    // The first readcommand stops after "yes\n" and readaux takes the remainder. The last
    // readcommand then meets the end of input and must add nothing to the "command" record.
    QCOMPARE(runProgram(fake.program(), args, "yes\nrest of it"), 0);
    QCOMPARE(fake.arguments(), args);
    QCOMPARE(fake.recorded(QStringLiteral("command")), QByteArray("yes\n"));
    QCOMPARE(fake.recorded(QStringLiteral("aux")), QByteArray("rest of it"));
    QCOMPARE(fake.recorded(QStringLiteral("stdin")), QByteArray());
    QVERIFY(fake.pid() > 0);
    // The three standard descriptors must be among those recorded; others are tolerated, because
    // the test process may itself have been started with more open.
    const QList<int> fds = fake.inheritedDescriptors();
    QVERIFY2(fds.contains(0) && fds.contains(1) && fds.contains(2), qPrintable(QString::number(fds.size())));

    // A new script starts with empty records.
    fake.setScript("readstdin\n");
    // Checked before the next run, so that it is setScript() and not the run that is shown to
    // clear the records.
    QCOMPARE(fake.recorded(QStringLiteral("command")), QByteArray());
    QCOMPARE(runProgram(fake.program(), QStringList(), "data"), 0);
    QCOMPARE(fake.recorded(QStringLiteral("stdin")), QByteArray("data"));
}

void TestSupportTest::fakeSurvivesClosedReader()
{
    // The reader goes away mid-flood: the fake must not die of SIGPIPE and must go on to the end.
    FakeGpg fake("stdoutrepeat 2000000 0123456789\nstderr done\\n\nexit 5\n");
    QProcess proc;
    proc.start(fake.program(), QStringList());
    QVERIFY(proc.waitForStarted());
    // The script writes 2000000 times 10 bytes, 20 MB, far more than a pipe buffers, so the fake
    // cannot have finished its output ahead of the reader.
    proc.closeReadChannel(QProcess::StandardOutput);
    QVERIFY(proc.waitForFinished(20000));
    // Death by SIGPIPE would be reported as a crash, and an exit code means something only after a
    // normal exit, so the status is compared first.
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.exitCode(), 5);
    QCOMPARE(proc.readAllStandardError(), QByteArray("done\n"));
}

void TestSupportTest::fakeChildHoldsPipe()
{
    // The fake exits at once, but its child keeps the pipe to "cat" open: the pipeline ends only
    // when the child does.
    FakeGpg fake("spawnchild 500\nstdout x\n");
    // Started before the shell, so the time measured covers the child's whole life.
    QElapsedTimer timer;
    timer.start();
    QByteArray out;
    // The program path is passed as $0 and quoted in the command, so blanks in it do no harm. The
    // pipeline's exit code is that of cat, not of the fake.
    QCOMPARE(
        runProgram(QStringLiteral("sh"),
                   QStringList() << QStringLiteral("-c") << QStringLiteral("\"$0\" | cat") << fake.program(),
                   QByteArray(), &out),
        0);
    QCOMPARE(out, QByteArray("x"));
    // 450 rather than 500 leaves 50 ms for coarse timers. Without the child holding the pipe, the
    // pipeline would end almost at once.
    QVERIFY2(timer.elapsed() >= 450, qPrintable(QString::number(timer.elapsed())));
}

// Validity is u for ultimate, f for full, - for unknown, e for expired and r for revoked. In the
// capabilities, small letters are what the primary key itself can do and capitals what the key as
// a whole can be used for. An empty expiry means that the key does not expire, and an empty subkey
// id that it has no subkey.
void TestSupportTest::fixtureKeys_data()
{
    QTest::addColumn<QByteArray>("fingerprint");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QByteArray>("subkeyId");
    QTest::addColumn<QByteArray>("uid");
    QTest::addColumn<QByteArray>("validity");
    QTest::addColumn<QByteArray>("capabilities");
    QTest::addColumn<QByteArray>("expiry");

    QTest::newRow("alice") << QByteArray(Fixture::AliceFingerprint) << QByteArray(Fixture::AliceId)
                           << QByteArray(Fixture::AliceSubkeyId) << QByteArray(Fixture::AliceUid)
                           << QByteArray("u") << QByteArray("scESC") << QByteArray();
    QTest::newRow("bob") << QByteArray(Fixture::BobFingerprint) << QByteArray(Fixture::BobId)
                         << QByteArray(Fixture::BobSubkeyId) << QByteArray(Fixture::BobUid) << QByteArray("u")
                         << QByteArray("scESC") << QByteArray();
    QTest::newRow("carol") << QByteArray(Fixture::CarolFingerprint) << QByteArray(Fixture::CarolId)
                           << QByteArray(Fixture::CarolSubkeyId) << QByteArray(Fixture::CarolUid)
                           << QByteArray("f") << QByteArray("scESC") << QByteArray();
    QTest::newRow("dave") << QByteArray(Fixture::DaveFingerprint) << QByteArray(Fixture::DaveId)
                          << QByteArray(Fixture::DaveSubkeyId) << QByteArray(Fixture::DaveUid)
                          << QByteArray("-") << QByteArray("scESC") << QByteArray();
    // An expired key keeps the small letters but loses the capitals, as nothing in it is usable
    // any more. The expiry is compared as decimal seconds since the epoch.
    QTest::newRow("eve") << QByteArray(Fixture::EveFingerprint) << QByteArray(Fixture::EveId)
                         << QByteArray(Fixture::EveSubkeyId) << QByteArray(Fixture::EveUid) << QByteArray("e")
                         << QByteArray("sc") << QByteArray::number(Fixture::EveExpiry);
    // The user id is written as the listing shows it: UTF-8 bytes unchanged, but the colon as
    // \x3a. With no encryption subkey the capitals are SC, without E.
    QTest::newRow("joerg") << QByteArray(Fixture::JoergFingerprint) << QByteArray(Fixture::JoergId)
                           << QByteArray()
                           << QByteArray("J\xc3\xb6rg M\xc3\xbcller\\x3a test <joerg@example.org>")
                           << QByteArray("u") << QByteArray("scSC") << QByteArray();
    QTest::newRow("future") << QByteArray(Fixture::FutureFingerprint) << QByteArray(Fixture::FutureId)
                            << QByteArray(Fixture::FutureSubkeyId) << QByteArray(Fixture::FutureUid)
                            << QByteArray("f") << QByteArray("scESC")
                            << QByteArray::number(Fixture::FutureExpiry);
    // Sign-only keys in the states a listing shows; the user id as gpg escapes it.
    QTest::newRow("rita revoked") << QByteArray(Fixture::RitaFingerprint) << QByteArray(Fixture::RitaId)
                                  << QByteArray(Fixture::RitaSubkeyId) << QByteArray(Fixture::RitaUid)
                                  << QByteArray("r") << QByteArray("sc") << QByteArray();
    // The capital D marks a disabled key. Its validity is still "-", so the disabled state can be
    // read from the capabilities field only.
    QTest::newRow("dora disabled") << QByteArray(Fixture::DoraFingerprint) << QByteArray(Fixture::DoraId)
                                   << QByteArray() << QByteArray(Fixture::DoraUid) << QByteArray("-")
                                   << QByteArray("scSCD") << QByteArray();
    // Tab and newline in the user id appear as \x09 and \n in text, which keeps the record on one
    // line for keyField().
    QTest::newRow("lena") << QByteArray(Fixture::LenaFingerprint) << QByteArray(Fixture::LenaId)
                          << QByteArray() << QByteArray("Lena\\x09Lines\\nsecond line <lena@example.org>")
                          << QByteArray("-") << QByteArray("scSC") << QByteArray();
}

void TestSupportTest::fixtureKeys()
{
    // Stands before the home is made, so a skipped row costs no setup.
    VESK_SKIP_ON_GPG_SQ("it shows other validities than gpg 2.2 for the fixture's certified keys");
    QFETCH(QByteArray, fingerprint);
    QFETCH(QByteArray, id);
    QFETCH(QByteArray, subkeyId);
    QFETCH(QByteArray, uid);
    QFETCH(QByteArray, validity);
    QFETCH(QByteArray, capabilities);
    QFETCH(QByteArray, expiry);
    TestHome home;
    QVERIFY(home.isValid());
    const QByteArray listing = colonListing(home, QStringLiteral("--list-public-keys"));
    // A fingerprint is 40 hex digits and the long key id is its last 16. Checking both catches a
    // constant that was updated without its partner.
    QCOMPARE(fingerprint.size(), 40);
    QCOMPARE(keyField(listing, fingerprint, "pub", 5), id);
    QCOMPARE(fingerprint.right(16), id);
    QCOMPARE(keyField(listing, fingerprint, "pub", 2), validity);
    QCOMPARE(keyField(listing, fingerprint, "pub", 12), capabilities);
    QCOMPARE(keyField(listing, fingerprint, "pub", 7), expiry);
    QCOMPARE(keyField(listing, fingerprint, "uid", 10), uid);
    // A key without a subkey must have no "sub" record, so the empty id of the row is turned into
    // keyField()'s marker for an absent record.
    QCOMPARE(keyField(listing, fingerprint, "sub", 5),
             subkeyId.isEmpty() ? QByteArray("<missing>") : subkeyId);
}

void TestSupportTest::fixtureSecretKeys()
{
    VESK_SKIP_ON_GPG_SQ("it lists the keys in another order than gpg 2.2's committed listings");
    TestHome home;
    const QByteArray listing = colonListing(home, QStringLiteral("--list-secret-keys"));
    QStringList secret;
    for (const QByteArray &line : listing.split('\n')) {
        // The colon in the prefix restricts this to primary key records; secret subkeys are listed
        // as "ssb".
        if (line.startsWith("sec:"))
            secret << QString::fromLatin1(line.split(':').value(4));
    }
    // The lists are compared in order, so a further secret key or a changed order in the keyring
    // fails as well.
    QCOMPARE(secret, QStringList() << QLatin1String(Fixture::AliceId) << QLatin1String(Fixture::BobId)
                                   << QLatin1String(Fixture::JoergId));
}

void TestSupportTest::committedListingsMatchHome()
{
    VESK_SKIP_ON_GPG_SQ(
        "its listing differs from gpg 2.2's committed listings (order, validity, keyring header)");
    TestHome home;
    QCOMPARE(colonListing(home, QStringLiteral("--list-secret-keys")),
             readFixture(QStringLiteral("listings/secret-keys.txt")));
    QCOMPARE(colonListing(home, QStringLiteral("--list-public-keys")),
             readFixture(QStringLiteral("listings/public-keys.txt")));
    QByteArray human;
    QCOMPARE(home.gpg(QStringList() << QStringLiteral("--list-secret-keys"), QByteArray(), &human), 0);
    // The human listing starts with the keyring's path, which differs for each temporary home. The
    // committed file has HOME in its place, so the two headers are checked apart and then cut off.
    const QByteArray committed = readFixture(QStringLiteral("listings/secret-keys-human.txt"));
    QVERIFY(committed.startsWith("HOME/pubring.kbx\n----------------\n"));
    const QByteArray kbx = QFile::encodeName(home.path()) + "/pubring.kbx";
    // gpg underlines the path with as many dashes as it has characters, so the expected header is
    // built from the real path.
    QVERIFY2(human.startsWith(kbx + '\n' + QByteArray(kbx.size(), '-') + '\n'), human.constData());
    // The header is two lines of equal length, each with a newline. "HOME/pubring.kbx" has 16
    // characters, so the committed header takes 2 * (16 + 1) = 34 bytes; the real one is cut by
    // the same formula.
    QCOMPARE(human.mid(2 * (kbx.size() + 1)), committed.mid(34));
}

void TestSupportTest::passphraseAskedEveryRun()
{
    // Tests that drive the passphrase prompt rely on the agent never caching: a run right after a
    // successful one must still fail without the passphrase.
    TestHome home;
    // Adding "0x" binds tighter than <<, so the prefix and the id become one argument. The options
    // have to come before --sign.
    const QStringList sign = QStringList() << QStringLiteral("--default-key")
                                           << QLatin1String("0x") + QLatin1String(Fixture::AliceId)
                                           << QStringLiteral("--sign");
    // Repeating the pair also covers the other order: a run with the passphrase must succeed right
    // after one that failed.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(home.gpg(QStringList() << QStringLiteral("--passphrase")
                                        << QLatin1String(Fixture::AlicePassphrase) << sign,
                          "hello"),
                 0);
        QByteArray err;
        QCOMPARE(home.gpg(sign, "hello", nullptr, &err), 2);
    }
}

void TestSupportTest::homeLifecycle()
{
    // Whether the variable was set is kept apart from its value, because qgetenv() gives an empty
    // array both for an unset and for an empty variable.
    const bool hadHome = qEnvironmentVariableIsSet("GNUPGHOME");
    const QByteArray oldHome = qgetenv("GNUPGHOME");
    QString path;
    {
        // The inner block ends the home's life before the checks below it, which are about what
        // its destructor leaves behind. A failed check inside returns early and still runs the
        // destructor.
        TestHome home;
        QVERIFY(home.isValid());
        path = home.path();
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // gpg warns about a home that others can access, and that warning would mix with the error
        // output of the tests.
        QCOMPARE(int(st.st_mode & 0777), 0700);
        QVERIFY(QFileInfo::exists(path + QStringLiteral("/pubring.kbx")));
        home.setAsGnupgHome();
        QCOMPARE(qgetenv("GNUPGHOME"), QFile::encodeName(path));
        // Start the agent: decrypting needs it.
        QByteArray ciphertext;
        // Encrypting uses the public key alone. The "always" trust model keeps gpg from
        // questioning the recipient's validity.
        QCOMPARE(home.gpg(QStringList() << QStringLiteral("--trust-model") << QStringLiteral("always")
                                        << QStringLiteral("--recipient")
                                        << QLatin1String("0x") + QLatin1String(Fixture::BobId)
                                        << QStringLiteral("--encrypt"),
                          "x", &ciphertext),
                 0);
        QCOMPARE(home.gpg(QStringList() << QStringLiteral("--decrypt"), ciphertext), 0);
        // The socket shows that an agent was started for this home; without one, the search for
        // leftover processes below would prove nothing.
        QVERIFY(QFileInfo::exists(path + QStringLiteral("/S.gpg-agent")));
    }
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(qEnvironmentVariableIsSet("GNUPGHOME"), hadHome);
    QCOMPARE(qgetenv("GNUPGHOME"), oldHome);
    // The agent of that home is gone: no process still names it.
    QByteArray ps;
    // The state comes first in the output so that it can be tested at the start of each line, and
    // the full arguments show the home an agent was started with.
    runProgram(QStringLiteral("ps"), QStringList() << QStringLiteral("-eo") << QStringLiteral("stat=,args="),
               QByteArray(), &ps);
    for (const QByteArray &line : ps.split('\n')) {
        // A line starting with Z is a process that has ended but was not yet collected by its
        // parent, so it does not count as running.
        if (line.contains(QFile::encodeName(path).constData()) && !line.startsWith('Z'))
            QFAIL(line.constData());
    }
}

void TestSupportTest::emptyHome()
{
    TestHome home(true);
    QVERIFY(home.isValid());
    // Hidden entries are included so that stray dot files show too. The expected names are in the
    // order entryList() sorts them, and the check comes before the first gpg run, which may create
    // files.
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList() << QStringLiteral("gpg-agent.conf") << QStringLiteral("gpg.conf")
                           << QStringLiteral("owner"));
    QByteArray out;
    QCOMPARE(
        home.gpg(QStringList() << QStringLiteral("--with-colons") << QStringLiteral("--list-secret-keys"),
                 QByteArray(), &out),
        0);
    QCOMPARE(out, QByteArray());
}

void TestSupportTest::snapshotLeavesOutVolatileFiles()
{
    VESK_SKIP_ON_GPG_SQ("it writes files of its own into the home (its certificate store)");
    TestHome home;
    // Maps each path relative to the home to the file's contents, so two snapshots can be compared
    // as a whole.
    const QMap<QString, QByteArray> before = home.snapshot();
    QVERIFY(before.contains(QStringLiteral("pubring.kbx")));
    QVERIFY(before.contains(QStringLiteral("gpg.conf")));
    QCOMPARE(before.value(QStringLiteral("gpg.conf")), readFixture(QStringLiteral("home/gpg.conf")));
    int keys = 0;
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        keys += it.key().startsWith(QLatin1String("private-keys-v1.d/")) &&
                it.key().endsWith(QLatin1String(".key"));
    // One file per secret key part: Alice and Bob each have a primary key and a subkey, Joerg a
    // primary key alone, so 2 + 2 + 1 = 5.
    QCOMPARE(keys, 5);

    // An encryption writes random_seed and leaves the agent's sockets; neither counts as a change.
    QCOMPARE(home.gpg(QStringList() << QStringLiteral("--trust-model") << QStringLiteral("always")
                                    << QStringLiteral("--recipient")
                                    << QLatin1String("0x") + QLatin1String(Fixture::BobId)
                                    << QStringLiteral("--encrypt"),
                      "x"),
             0);
    // A lock file made by hand, so that its exclusion is tested without depending on the moment at
    // which gpg holds one.
    QFile lock(home.path() + QStringLiteral("/pubring.kbx.lock"));
    QVERIFY(lock.open(QIODevice::WriteOnly));
    lock.close();
    QCOMPARE(home.snapshot(), before);
    QVERIFY(lock.remove()); // gpg would take it for a held lock

    // gpg refuses --delete-key while the secret key is present; Dave's key is public only.
    QCOMPARE(
        home.gpg(QStringList() << QStringLiteral("--delete-key") << QLatin1String(Fixture::DaveFingerprint)),
        0);
    // The counterpart to the comparison above: a real change to the keyring must show, or an equal
    // snapshot would mean nothing.
    QVERIFY(home.snapshot().value(QStringLiteral("pubring.kbx")) !=
            before.value(QStringLiteral("pubring.kbx")));
}

void TestSupportTest::childAndDescriptorCounts()
{
    // Taken as a baseline because the process may already have children; the end of the test
    // compares with this list, not with an empty one.
    const QList<qint64> before = childProcesses();
    const int fds = openDescriptorCount();
    QVERIFY(fds >= 3);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // The difference must be exactly one, so a descriptor that the count opens for its own use
    // must not make the result vary between calls.
    QCOMPARE(openDescriptorCount(), fds + 1);
    ::close(fd);
    QCOMPARE(openDescriptorCount(), fds);

    // The sleep is far longer than the checks take, so the child is certain to be alive when it is
    // looked for; it is killed, not waited out.
    FakeGpg fake("sleep 5000\n");
    QProcess proc;
    proc.start(fake.program(), QStringList());
    QVERIFY(proc.waitForStarted());
    QVERIFY(childProcesses().contains(proc.processId()));
    proc.kill();
    // Waiting also collects the ended child. Until then it would remain in the process table as a
    // zombie and could still be listed.
    QVERIFY(proc.waitForFinished());
    QCOMPARE(childProcesses(), before);
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc file is included after
// it because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSupportTest)
#include "tst_testsupport.moc"
