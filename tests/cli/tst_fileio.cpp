// SPDX-License-Identifier: LGPL-2.1-or-later
// vesk-pgp's output files as a hostile second user meets them: what another user planted under
// the -o name in a shared folder, links at the name, kills and signals during the write, and too
// few descriptors. The built program runs as a process against a copy of the fixture home; another
// user is played by planting files as root and giving them to an unused uid.

#include "clirun.h"
#include "testsupport.h"

#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The test for __has_feature has an #if of its own, because a preprocessor that lacks it could not
// parse the call in the same condition.
#define VESK_HAS_SANITIZER 1
#endif
#endif
#ifndef VESK_HAS_SANITIZER
// Gives the macro a value in every build, so that twoSignalsLeaveNothing can use it in a plain #if
// next to the macros that GCC predefines.
#define VESK_HAS_SANITIZER 0
#endif

using namespace CliRun;

// Qt Test calls init and cleanup around every data row, so each row starts with a new home and
// folder and rows cannot affect one another. A row runs the program, directly or through a shell
// script, then compares its exit status, what it wrote to standard error and what is left in the
// folders.
class TestFileIo : public QObject
{
    Q_OBJECT

private:
    // The gpg home given to the program as --homedir; it must hold a key for bob, to whom the
    // messages are encrypted.
    QScopedPointer<TestSupport::TestHome> m_home;
    // Holds msg and plain from init, and the output. Several tests compare the exact list of names
    // in it, so another file put here makes them fail.
    QScopedPointer<QTemporaryDir> m_dir;
    // What a successful decryption of msg has to give; init also writes it to the file plain, for
    // cmp in the scripts.
    QByteArray m_plain;

    // The system's environment plus the names the scripts use. It reads m_home and m_dir, so it
    // can be called only after init.
    QProcessEnvironment environment(const QMap<QString, QString> &extra = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Inherited, this would still name the terminal of the person running the tests, although
        // the process itself has no controlling terminal.
        env.remove(QStringLiteral("GPG_TTY"));
        env.insert(QStringLiteral("VP"), QStringLiteral(VESK_PGP_PATH));
        env.insert(QStringLiteral("H"), m_home->path());
        env.insert(QStringLiteral("D"), m_dir->path());
        // Inserted last, so an entry in extra replaces the inherited or default value of the same
        // name.
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            env.insert(it.key(), it.value());
        return env;
    }

    // A shell script with $VP (the program), $H (the home) and $D (this test's folder) set.
    Run sh(const QString &script, const QMap<QString, QString> &extra = {}, int *signal = nullptr)
    {
        return runShell(script, environment(extra), signal);
    }

    // vesk-pgp decrypt -o OUT started on half of a large message, so that gpg has written part of
    // the plaintext and waits for the rest; returns once that part is kept aside.
    bool startCutShortDecrypt(QProcess *p, const QStringList &globalArgs, const QMap<QString, QString> &env)
    {
        // 4 << 20 is 4 MiB of noise: since it does not compress, half of the message still carries
        // about 2 MiB of plaintext, enough for gpg to give some out before the input stops.
        QByteArray message;
        if (m_home->gpg(QStringList()
                            << QStringLiteral("--trust-model") << QStringLiteral("always")
                            << QStringLiteral("-e") << QStringLiteral("-r") << QStringLiteral("bob"),
                        noise(4 << 20), &message) != 0)
            return false;
        // The plaintext is kept aside in the temporary folder until the outcome is known: there, it
        // shows that gpg has got that far.
        QMap<QString, QString> withTemp = env;
        // Set after env is copied, so the temporary file lands in m_dir whatever the caller
        // passed. Both the wait below and the callers' lists of names look there.
        withTemp.insert(QStringLiteral("TMPDIR"), m_dir->path());
        p->setProcessEnvironment(environment(withTemp));
        p->start(QStringLiteral(VESK_PGP_PATH), QStringList() << QStringLiteral("--homedir") << m_home->path()
                                                              << globalArgs << QStringLiteral("decrypt")
                                                              << QStringLiteral("-o")
                                                              << m_dir->path() + QStringLiteral("/out"));
        if (!p->waitForStarted())
            return false;
        // The write channel stays open on purpose: closing it would give gpg an end of file, and
        // the program would finish with an error instead of waiting in mid-message.
        p->write(message.left(message.size() / 2)); // the rest never comes
        QDeadlineTimer deadline(60000);
        // writtenInto gives -1 while no file is open in the folder and 0 while the file is still
        // empty, so only a size above 0 shows that plaintext has arrived.
        while (writtenInto(p->processId(), m_dir->path()) <= 0) {
            // A program that ended early would never write anything; its state is checked so that
            // the test fails then and not after the full minute.
            if (deadline.hasExpired() || p->state() != QProcess::Running)
                return false;
            // qWait runs the event loop, through which QProcess passes the queued half message to
            // the pipe. A plain sleep would leave most of it unsent, as a pipe holds far less than
            // 2 MiB.
            QTest::qWait(50);
        }
        return true;
    }

private Q_SLOTS:
    // Runs before every data row, but after the _data function: rows are built while m_dir is
    // still null and cannot contain its path.
    void init()
    {
        m_home.reset(new TestSupport::TestHome);
        QVERIFY(m_home->isValid());
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        m_plain = "the plaintext\n";
        QByteArray message;
        // With the trust model "always" gpg takes bob's key without asking whether it belongs to
        // him, a question nobody could answer here.
        QCOMPARE(m_home->gpg(QStringList()
                                 << QStringLiteral("--trust-model") << QStringLiteral("always")
                                 << QStringLiteral("-e") << QStringLiteral("-r") << QStringLiteral("bob"),
                             m_plain, &message),
                 0);
        // Both files are closed, and so flushed, when init returns; the program reads them only
        // after that.
        QFile msg(m_dir->path() + QStringLiteral("/msg"));
        QFile plain(m_dir->path() + QStringLiteral("/plain"));
        QVERIFY(msg.open(QIODevice::WriteOnly) && msg.write(message) == message.size());
        QVERIFY(plain.open(QIODevice::WriteOnly) && plain.write(m_plain) == m_plain.size());
    }
    // Qt Test calls this after a failed or skipped row too, so nothing a row planted reaches the
    // next one.
    void cleanup()
    {
        m_home.reset();
        m_dir.reset();
    }

    // decrypt -o $T, where $T (in the shared folder $S, mode 1777, ours) is what setup left.
    // Another user is uid 12345. check is a script that ends with 0 when the state afterwards is
    // right; in every case no temporary name is left in either folder.
    void targets_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message"); // part of standard error; empty: none
        QTest::addColumn<QString>("check");
        // The braces keep the & on cat alone. Without them the whole set-up would go to the
        // background, and the "|| exit 90" that follows it would be a syntax error. The script
        // later finds this cat as $!.
        const QString reader = QStringLiteral(" && { cat \"$T\" > \"$D/got\" & }");
        const QString gotPlain = QStringLiteral("cmp -s \"$D/got\" \"$D/plain\"");
        // True both when the file is empty and when the reader never got to create it.
        const QString gotNothing = QStringLiteral("[ ! -s \"$D/got\" ]");
        const QString foreign = QStringLiteral("belongs to another user; write the result elsewhere");
        // Both settings expect the same refusal: --yes allows replacing a file, not writing to
        // what another user planted.
        for (const bool yes : {false, true}) {
            QTest::addRow("another user's FIFO%s", yes ? ", --yes" : "")
                << QStringLiteral("mkfifo -m 666 \"$T\" && chown 12345 \"$T\"") + reader << yes << 1
                << foreign << gotNothing;
            // chown -h changes the link itself; without it the owner of the victim file would
            // change and the link would stay ours.
            QTest::addRow("another user's link to a file%s", yes ? ", --yes" : "")
                << QStringLiteral(
                       "echo keep > \"$D/victim\" && ln -s \"$D/victim\" \"$T\" && chown -h 12345 \"$T\"")
                << yes << 1 << QStringLiteral("is a symbolic link; name the file itself")
                << QStringLiteral("[ -L \"$T\" ] && [ \"$(cat \"$D/victim\")\" = keep ]");
        }
        // Followed, the link would give "No space left on device".
        QTest::newRow("our own link to a device")
            << QStringLiteral("ln -s /dev/full \"$T\"") << true << 1
            << QStringLiteral("is a symbolic link; name the file itself") << QStringLiteral("[ -L \"$T\" ]");
        QTest::newRow("our own FIFO")
            << QStringLiteral("mkfifo \"$T\"") + reader << false << 0 << QString() << gotPlain;
        // The program opens the FIFO about a second before anyone reads it, so it has to wait for
        // the reader and not fail.
        QTest::newRow("our own FIFO, its reader comes later")
            << QStringLiteral("mkfifo \"$T\" && { { sleep 1; cat \"$T\" > \"$D/got\"; } & }") << false << 0
            << QString() << gotPlain;
        // The result is a new file of ours: neither the owner nor the mode of the old one is kept.
        // 644 is what 666 leaves under the script's umask 022.
        QTest::newRow("another user's set-id file, --yes, in a folder of ours")
            << QStringLiteral("echo old > \"$T\" && chown 12345 \"$T\" && chmod 6777 \"$T\"") << true << 0
            << QString()
            << QStringLiteral("[ \"$(stat -c %u:%a \"$T\")\" = 0:644 ] && cmp -s \"$T\" \"$D/plain\"");
        // The new value of T lasts for the shell that runs the program. The check runs in another
        // shell, where T is $S/t again, so it spells the path out.
        QTest::newRow("another user's set-id file, --yes, in their folder")
            << QStringLiteral(
                   "T=\"$D/theirs/t\" && echo old > \"$T\" && chown 12345 \"$T\" && chmod 6777 \"$T\"")
            << true << 1 << foreign
            << QStringLiteral("[ \"$(stat -c %u:%a \"$D/theirs/t\")\" = 12345:6777 ] && "
                              "[ \"$(cat \"$D/theirs/t\")\" = old ]");
        // Here the old mode is kept except for the set-id bits: 6750 becomes 750, while another
        // user's 6777 above became the default 644.
        QTest::newRow("our own set-id file, --yes")
            << QStringLiteral("echo old > \"$T\" && chmod 6750 \"$T\"") << true << 0 << QString()
            << QStringLiteral("[ \"$(stat -c %u:%a \"$T\")\" = 0:750 ] && cmp -s \"$T\" \"$D/plain\"");
        // The exec redirects the script's own standard output, which the program inherits. Nothing
        // is replaced, so the row passes without --yes.
        QTest::newRow("/dev/stdout, written as the descriptor")
            << QStringLiteral("T=/dev/stdout && exec > \"$D/got\"") << false << 0 << QString() << gotPlain;
    }
    void targets()
    {
        QFETCH(QString, setup);
        QFETCH(bool, yes);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, check);
        if (::geteuid() != 0)
            QSKIP("playing another user takes root (chown to an unused uid)");
        // The reader of a FIFO that was refused gets its end through a writer that opens and
        // closes at once (O_RDWR never waits on Linux), again until the reader has seen it.
        const Run r = sh(
            QStringLiteral("umask 022; S=\"$D/shared\"; T=\"$S/t\"; mkdir -m 1777 \"$S\" && "
                           "mkdir -m 1777 \"$D/theirs\" && chown 12345 \"$D/theirs\" || exit 90; "
                           "%1 || exit 90; \"$VP\" --homedir \"$H\" %2 decrypt -o \"$T\" \"$D/msg\"; "
                           "rc=$?; n=0; while [ -p \"$T\" ] && kill -0 $! 2>/dev/null && [ $n -lt 100 ]; do "
                           "exec 3<>\"$T\"; exec 3>&-; sleep 0.1; n=$((n+1)); done; wait; exit $rc")
                .arg(setup, yes ? QStringLiteral("--yes") : QString()));
        // 90 is the scripts' own status for a set-up that failed, so that it is not mistaken for a
        // result of the program.
        QVERIFY2(r.code != 90, r.err.constData());
        // An empty message asks for silence: a warning on standard error fails the row even if the
        // exit status is right.
        if (message.isEmpty())
            QCOMPARE(r.err, QByteArray());
        else
            QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
        QCOMPARE(r.code, code);
        // grep gives 1 when it finds no line, 0 for a name that begins with a dot and 2 for an
        // error, so only 1 passes. The names it finds go to standard output and appear in the
        // failure message.
        const Run after =
            sh(QStringLiteral(
                   "S=\"$D/shared\"; T=\"$S/t\"; %1 || exit 1; ls -A \"$S\" \"$D/theirs\" | grep '^\\.'; "
                   "[ $? = 1 ]")
                   .arg(check));
        QVERIFY2(after.code == 0,
                 qPrintable(QStringLiteral("state afterwards: %1").arg(QString::fromUtf8(after.out))));
    }

    // Links in the folders of the path: vesk-pgp $command, after setup, in $D with the shared folder
    // $S (mode 1777, ours), the folder $V (ours, with the file f) and the link $L. Another user is
    // uid 12345; as root, our own links are also the system's. check ends with 0 when the state
    // afterwards is right.
    void linksOnThePath_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message"); // part of standard error; empty: none
        QTest::addColumn<QString>("check");
        // Appended to a set-up where $L is the planted link itself. Rows where $L is another path
        // spell out the chown, which would otherwise hit the wrong file.
        const QString theirs = QStringLiteral(" && chown -h 12345 \"$L\"");
        const QString folderRefused =
            QStringLiteral("is a symbolic link that belongs to another user; name the folder itself");
        const QString fileRefused =
            QStringLiteral("is a symbolic link that belongs to another user; name the file itself");
        const QString decrypt = QStringLiteral("decrypt -o \"$L/out\" \"$D/msg\"");
        const QString noOut = QStringLiteral("[ ! -e \"$V/out\" ]");
        // $L leads to $V, so output written through the link turns up there.
        const QString plainOut = QStringLiteral("cmp -s \"$V/out\" \"$D/plain\"");
        const QString encrypted = QStringLiteral("[ -s \"$D/out\" ]");
        const QString notEncrypted = QStringLiteral("[ ! -e \"$D/out\" ]");

        // arg replaces both %1: the text becomes "$S/l/out: $S/l is a symbolic link...", the name
        // as given and then the link that was refused.
        QTest::newRow("output through another user's link in a sticky folder")
            << QStringLiteral("L=\"$S/l\" && ln -s \"$V\" \"$L\"") + theirs << decrypt << 1
            << QStringLiteral("%1/out: %1 ").arg(QStringLiteral("$S/l")) + folderRefused << noOut;
        // Shortened as text, $L/../out would become $S/out and the link would never be met. The
        // expected refusal shows that the folders are walked in order.
        QTest::newRow("output through another user's link, then .. (the link comes first)")
            << QStringLiteral("L=\"$S/l\" && ln -s \"$V/f\" \"$L\"") + theirs
            << QStringLiteral("decrypt -o \"$L/../out\" \"$D/msg\"") << 1 << folderRefused << noOut;
        // The message must name $S/l, the link that belongs to the other user, and not our own
        // link that leads to it.
        QTest::newRow("output through our own link to their link")
            << QStringLiteral("ln -s \"$V\" \"$S/l\" && chown -h 12345 \"$S/l\" && L=\"$D/mine\" && "
                              "ln -s \"$S/l\" \"$L\"")
            << decrypt << 1 << QStringLiteral("$D/mine/out: $S/l ") + folderRefused << noOut;
        // Both names in the message stay relative, as the user typed them.
        QTest::newRow("output through another user's link, relative")
            << QStringLiteral("ln -s \"$V\" \"$S/l\" && chown -h 12345 \"$S/l\" && cd \"$S\" && L=l")
            << decrypt << 1 << QStringLiteral("l/out: l ") + folderRefused << noOut;
        // There is no sticky bit here, but everyone may create names in the folder, so a link in
        // it can come from anyone.
        QTest::newRow("output through another user's link in a world-writable folder")
            << QStringLiteral("mkdir -m 777 \"$D/open\" && L=\"$D/open/l\" && ln -s \"$V\" \"$L\"") + theirs
            << decrypt << 1 << folderRefused << noOut;
        // The folder belongs to uid 12346 and the link to 12345: the link's owner is neither us
        // nor the owner of the folder.
        QTest::newRow("output through another user's link in a folder of a third")
            << QStringLiteral("mkdir \"$D/third\" && chown 12346 \"$D/third\" && L=\"$D/third/l\" && "
                              "ln -s \"$V\" \"$L\"") +
                   theirs
            << decrypt << 1 << folderRefused << noOut;
        // Link and folder have the same owner, yet mode 1777 lets others write there, and the link
        // is refused. Linux's protected_symlinks rule would let this one pass.
        QTest::newRow("output through the link of a sticky folder's owner")
            << QStringLiteral("mkdir -m 1777 \"$D/theirs\" && chown 12345 \"$D/theirs\" && "
                              "L=\"$D/theirs/l\" && ln -s \"$V\" \"$L\"") +
                   theirs
            << decrypt << 1 << folderRefused << noOut;
        QTest::newRow("output through our own link in a sticky folder")
            << QStringLiteral("L=\"$S/l\" && ln -s \"$V\" \"$L\"") << decrypt << 0 << QString() << plainOut;
        // The counterpart that passes: under umask 022 the folder is writable by its owner alone,
        // and the link is that owner's.
        QTest::newRow("output through a folder owner's link in their own folder")
            << QStringLiteral("mkdir \"$D/theirs\" && chown 12345 \"$D/theirs\" && L=\"$D/theirs/l\" && "
                              "ln -s \"$V\" \"$L\"") +
                   theirs
            << decrypt << 0 << QString() << plainOut;
        // The path goes from abs to rel, then to shared/v/ and to $V. The relative target counts
        // from $D, the folder of the link, and not from the working directory.
        QTest::newRow("output through a chain of our links, relative and absolute")
            << QStringLiteral("ln -s \"$V\" \"$S/v\" && ln -s shared/v/ \"$D/rel\" && L=\"$D/abs\" && "
                              "ln -s \"$D/rel\" \"$L\"")
            << decrypt << 0 << QString() << plainOut;
        // Following the links must end with the system's error for too many of them and not go
        // round for ever.
        QTest::newRow("output through a loop of our links")
            << QStringLiteral("ln -s \"$D/b\" \"$D/a\" && ln -s \"$D/a\" \"$D/b\" && L=\"$D/a\"") << decrypt
            << 1 << QStringLiteral("Too many levels of symbolic links") << noOut;

        // Here $L is the input and the output goes straight to $D, so these rows test reading
        // through links alone.
        const QString encrypt = QStringLiteral("encrypt -r bob -o \"$D/out\" \"$L\"");
        QTest::newRow("input at another user's link in a sticky folder")
            << QStringLiteral("L=\"$S/l\" && ln -s \"$V/f\" \"$L\"") + theirs << encrypt << 1
            << QStringLiteral("encrypt: $S/l ") + fileRefused << notEncrypted;
        // The link is a folder on the way and f is an ordinary file, hence the wording for a
        // folder and the two different names in the message.
        QTest::newRow("input through another user's link to a folder")
            << QStringLiteral("ln -s \"$V\" \"$S/l\" && chown -h 12345 \"$S/l\" && L=\"$S/l/f\"") << encrypt
            << 1 << QStringLiteral("$S/l/f: $S/l ") + folderRefused << notEncrypted;
        QTest::newRow("input at our own link to their link")
            << QStringLiteral("ln -s \"$V/f\" \"$S/l\" && chown -h 12345 \"$S/l\" && L=\"$D/mine\" && "
                              "ln -s \"$S/l\" \"$L\"")
            << encrypt << 1 << QStringLiteral("$D/mine: $S/l ") + fileRefused << notEncrypted;
        QTest::newRow("input at our own link in a sticky folder")
            << QStringLiteral("L=\"$S/l\" && ln -s \"$V/f\" \"$L\"") << encrypt << 0 << QString()
            << encrypted;
        QTest::newRow("input named /dev/stdin, the system's link to /proc")
            << QStringLiteral("L=/dev/stdin && exec < \"$V/f\"") << encrypt << 0 << QString() << encrypted;
    }
    void linksOnThePath()
    {
        QFETCH(QString, setup);
        QFETCH(QString, command);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, check);
        if (::geteuid() != 0)
            QSKIP("playing another user takes root (chown to an unused uid)");
        // The umask makes $V writable by us alone. The word in f shows afterwards whether anything
        // wrote through a link to it.
        const QString prologue = QStringLiteral(
            "umask 022; S=\"$D/shared\"; V=\"$D/victim\"; mkdir -m 1777 \"$S\" && mkdir \"$V\" && "
            "echo keep > \"$V/f\" || exit 90; ");
        // The two-argument arg fills both places in one pass, so text in setup is never taken for
        // a place marker.
        const Run r =
            sh(prologue + QStringLiteral("%1 || exit 90; \"$VP\" --homedir \"$H\" %2").arg(setup, command));
        QVERIFY2(r.code != 90, r.err.constData());
        if (message.isEmpty()) {
            QCOMPARE(r.err, QByteArray());
        } else {
            // The rows were built before init made the folder, so they carry the shell names; the
            // program prints real paths, which are put in here.
            const QString wanted =
                message.replace(QStringLiteral("$S"), m_dir->path() + QStringLiteral("/shared"))
                    .replace(QStringLiteral("$D"), m_dir->path());
            QVERIFY2(QString::fromUtf8(r.err).contains(wanted), r.err.constData());
        }
        QCOMPARE(r.code, code);
        // The ! applies to the whole pipeline, whose status is that of grep: the check passes when
        // no name beginning with a dot is left in either folder and f still says keep.
        const Run after =
            sh(QStringLiteral("S=\"$D/shared\"; V=\"$D/victim\"; [ \"$(cat \"$V/f\")\" = keep ] && "
                              "%1 && ! ls -A \"$S\" \"$V\" | grep -q '^\\.'")
                   .arg(check));
        QVERIFY2(after.code == 0,
                 qPrintable(QStringLiteral("state afterwards: %1").arg(QString::fromUtf8(after.out))));
    }

    // A FIFO nobody reads is waited for, and a stop signal ends the wait.
    void fifoWithoutReaderStops()
    {
        const QString fifo = m_dir->path() + QStringLiteral("/fifo");
        // Mode 0600 and our own uid: this test needs no second user and so runs without root.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        NoTerminalProcess p;
        p.start(QStringLiteral(VESK_PGP_PATH),
                QStringList() << QStringLiteral("--homedir") << m_home->path() << QStringLiteral("decrypt")
                              << QStringLiteral("-o") << fifo << m_dir->path() + QStringLiteral("/msg"));
        QVERIFY(p.waitForStarted());
        // Still running after 1.5 seconds is the expected state. A program that gave up on the
        // missing reader would have finished by now.
        QVERIFY(!p.waitForFinished(1500)); // waiting for a reader
        ::kill(pid_t(p.processId()), SIGINT);
        QVERIFY(p.waitForFinished(10000));
        // CrashExit means that a signal ended the process, and exitCode then holds its number. An
        // ordinary exit with a status such as 130 would fail here.
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        QCOMPARE(p.exitCode(), int(SIGINT));
    }

    // SIGKILL in the middle of writing the plaintext leaves no name: the file had none yet.
    void killLeavesNothing_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("new name") << false;
        QTest::newRow("--yes over a file") << true;
    }
    void killLeavesNothing()
    {
        QFETCH(bool, existing);
        // Support depends on the file system, so the probe is made in the very folder the test
        // uses. The file it opens has no name and is gone once closed.
        const int probe = ::open(QFile::encodeName(m_dir->path()).constData(), O_TMPFILE | O_WRONLY, 0600);
        if (probe < 0)
            QSKIP("the file system here has no unnamed files (O_TMPFILE): the temporary file has a name");
        ::close(probe);
        const QString out = m_dir->path() + QStringLiteral("/out");
        // The message comes through standard input, so neither file is needed; without them the
        // list of names shows just the output and what was left behind.
        QFile::remove(m_dir->path() + QStringLiteral("/msg"));
        QFile::remove(m_dir->path() + QStringLiteral("/plain"));
        if (existing) {
            QFile f(out);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write("old\n") == 4);
        }
        NoTerminalProcess p;
        QVERIFY(
            startCutShortDecrypt(&p, existing ? QStringList(QStringLiteral("--yes")) : QStringList(), {}));
        ::kill(pid_t(p.processId()), SIGKILL);
        QVERIFY(p.waitForFinished(10000));
        // SIGKILL leaves the program no chance to clean up, so an empty list means that the
        // temporary file never had a name.
        QCOMPARE(namesIn(m_dir->path()), existing ? QStringList(QStringLiteral("out")) : QStringList());
        if (existing) {
            // With --yes the old file must stay whole until the new one is complete: here half of
            // the message had been sent, and the old content is still there.
            QFile f(out);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("old\n"));
        }
    }

    // Two stop signals in a row (timeout(1) sends two): the second ends the program at once, and
    // still no temporary file is left, also where it has a name (no O_TMPFILE). Two different
    // signals are both delivered before the program runs on; the same one sent twice at once may
    // arrive as one.
    void twoSignalsLeaveNothing_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::addColumn<bool>("named");
        const struct
        {
            const char *name;
            int first;
            int second;
        } pairs[] = {{"SIGINT twice", SIGINT, SIGINT},
                     {"SIGTERM twice", SIGTERM, SIGTERM},
                     {"SIGINT, SIGTERM", SIGINT, SIGTERM},
                     {"SIGHUP, SIGINT", SIGHUP, SIGINT}};
        // Each of the four pairs is run with an unnamed and with a named temporary file, which
        // makes eight rows.
        for (const auto &p : pairs) {
            QTest::addRow("%s, unnamed temporary file", p.name) << p.first << p.second << false;
            QTest::addRow("%s, named temporary file", p.name) << p.first << p.second << true;
        }
    }
    void twoSignalsLeaveNothing()
    {
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(bool, named);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || VESK_HAS_SANITIZER
        if (named)
            QSKIP("a sanitized program does not take a preloaded library that is not first");
#endif
        QFile::remove(m_dir->path() + QStringLiteral("/msg"));
        QFile::remove(m_dir->path() + QStringLiteral("/plain"));
        QMap<QString, QString> env;
        // Only the program under test, and what it starts, gets the library. The gpg call that
        // makes the message does not use this environment.
        if (named)
            env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VESK_NOTMPFILE_PATH));
        NoTerminalProcess p;
        QVERIFY(startCutShortDecrypt(&p, {}, env));
        // Shows that the row tests what it says: with the library one name is visible before the
        // signals, without it none. If the preload had no effect, the named rows would fail here.
        QCOMPARE(namesIn(m_dir->path()).size(), named ? 1 : 0);
        ::kill(pid_t(p.processId()), first);
        ::kill(pid_t(p.processId()), second);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        // Either signal may be the one that ends the program, since the order in which two pending
        // signals are delivered is not for the test to decide.
        QVERIFY2(p.exitCode() == first || p.exitCode() == second, qPrintable(QString::number(p.exitCode())));
        QCOMPARE(namesIn(m_dir->path()), QStringList());
    }

    // Too few descriptors: a clear message before anything is made, never a crash, nothing left.
    void descriptorLimit_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("enough");
        // All of these lie below the 64 free descriptors the program asks for, from hardly more
        // than the standard three up to 40, so a shortage would strike at different points.
        for (const int n : {8, 16, 22, 24, 26, 30, 33, 40})
            QTest::addRow("ulimit -n %d", n) << n << false;
        QTest::newRow("ulimit -n 256") << 256 << true;
    }
    void descriptorLimit()
    {
        QFETCH(int, limit);
        QFETCH(bool, enough);
        int signal = 0;
        // exec puts the program in the shell's place. Otherwise a crash could reach the test as an
        // ordinary exit status of the shell, and signal would stay 0.
        const Run r = sh(
            QStringLiteral("ulimit -n %1 && exec \"$VP\" --homedir \"$H\" decrypt -o \"$D/out\" \"$D/msg\"")
                .arg(limit),
            {}, &signal);
        // Checked first, so that a crash is reported as one and not as a missing message.
        QCOMPARE(signal, 0);
        if (enough) {
            QCOMPARE(r.err, QByteArray());
            QCOMPARE(r.code, 0);
            QCOMPARE(namesIn(m_dir->path()), QStringList() << QStringLiteral("msg") << QStringLiteral("out")
                                                           << QStringLiteral("plain"));
            return;
        }
        // The number that follows is not compared: it depends on how many descriptors the process
        // was started with.
        QVERIFY2(
            r.err.startsWith("vesk-pgp: too few file descriptors: it needs 64 free, the limit (ulimit -n) "
                             "leaves "),
            r.err.constData());
        QCOMPARE(r.code, 1);
        QCOMPARE(namesIn(m_dir->path()), QStringList() << QStringLiteral("msg") << QStringLiteral("plain"));
    }
};

// The guiless main gives a QCoreApplication, enough for the event loop that QProcess and qWait
// use, and needs no display.
QTEST_GUILESS_MAIN(TestFileIo)
#include "tst_fileio.moc"
