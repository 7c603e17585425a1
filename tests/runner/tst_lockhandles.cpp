// SPDX-License-Identifier: LGPL-2.1-or-later
// What is removed after a gpg died by a signal: its own lock handles and the locks linked to them,
// nothing else in the home.

#include "lockhandles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/utsname.h>
#include <unistd.h>

using namespace gpgVESKPlugin;

namespace {

// The pid each removal test passes as the dead gpg's. No process is started for it, so the tests
// rest only on names and contents built from the number; DeadPid + 1 plays another gpg.
constexpr qint64 DeadPid = 4242;

// The struct starts zeroed, so a failed uname() yields an empty name instead of stray bytes.
QByteArray node()
{
    utsname u{};
    uname(&u);
    return QByteArray(u.nodename);
}

// gpg's own text: the pid right-aligned in ten places, the node name.
QByteArray handleText(qint64 pid, const QByteArray &host)
{
    // 4242 becomes six spaces and four digits. A pid longer than ten digits would not be cut.
    return QByteArray::number(pid).rightJustified(10, ' ') + '\n' + host + '\n';
}

// For pid 4242 on host "box" the default address gives ".#lk0x000055d5e8a1cab0.box.4242". Tests
// pass another address to get a malformed name or a second distinct one.
QByteArray handleName(qint64 pid, const QByteArray &host, const QByteArray &address = "000055d5e8a1cab0")
{
    return ".#lk0x" + address + '.' + host + '.' + QByteArray::number(pid);
}

// Creates the file or empties an existing one. The QFile closes on return, so the data is on the
// file before the caller goes on.
bool write(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

} // namespace

class TestLockHandles : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The first row is the one file that must go. The others change its name, its contents or
    // both, so that each condition for removal is tested by a file that fails it.
    void removesOnlyTheDeadGpgsOwn_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<bool>("removed");
        const QByteArray n = node();
        QTest::newRow("its handle") << handleName(DeadPid, n) << handleText(DeadPid, n) << true;
        QTest::newRow("another gpg's") << handleName(DeadPid + 1, n) << handleText(DeadPid + 1, n) << false;
        // 10000 + 4242 is 14242, which ends in the same digits: comparing only the end of the
        // name, without the dot before the pid, would wrongly match it.
        QTest::newRow("a pid that only ends alike")
            << handleName(10000 + DeadPid, n) << handleText(10000 + DeadPid, n) << false;
        QTest::newRow("another machine's")
            << handleName(DeadPid, "elsewhere") << handleText(DeadPid, "elsewhere") << false;
        QTest::newRow("its name, other contents")
            << handleName(DeadPid, n) << QByteArray("keep me\n") << false;
        QTest::newRow("its name, another pid inside")
            << handleName(DeadPid, n) << handleText(DeadPid + 1, n) << false;
        QTest::newRow("its name, another machine inside")
            << handleName(DeadPid, n) << handleText(DeadPid, "elsewhere") << false;
        // The pid line is correct but no host line follows, so nothing inside ties the file to
        // this machine.
        QTest::newRow("its name, no machine inside")
            << handleName(DeadPid, n) << QByteArray::number(DeadPid).rightJustified(10, ' ') + "\n"
            << false;
        QTest::newRow("not an address") << handleName(DeadPid, n, "xyz") << handleText(DeadPid, n) << false;
        // The explicit empty string replaces the default address, leaving ".#lk0x." directly
        // before the host.
        QTest::newRow("no address") << handleName(DeadPid, n, "") << handleText(DeadPid, n) << false;
        // The contents are those of a genuine handle, so only the name can save this file.
        QTest::newRow("a user's file") << QByteArray("notes.4242") << handleText(DeadPid, n) << false;
    }

    void removesOnlyTheDeadGpgsOwn()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, contents);
        QFETCH(bool, removed);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QFile::decodeName(name));
        QVERIFY(write(path, contents));
        QVERIFY(write(dir.filePath(QStringLiteral("pubring.kbx")), "keys"));

        // The return value is the number of files removed; the checks after it make sure that the
        // count matches what happened on disk.
        QCOMPARE(removeLockHandles(dir.path(), DeadPid), removed ? 1 : 0);
        QCOMPARE(QFile::exists(path), !removed);
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("pubring.kbx"))));
    }

    void removesTheLockItHeldButNoOther()
    {
        // gpg takes a lock by linking its handle to "<file>.lock"; a lock of another gpg, even with
        // the dead gpg's pid written in it, is that gpg's business.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray n = node();
        const QString handle = dir.filePath(QFile::decodeName(handleName(DeadPid, n)));
        QVERIFY(write(handle, handleText(DeadPid, n)));
        const QString heldLock = dir.filePath(QStringLiteral("pubring.kbx.lock"));
        // This has to be a hard link, which makes both names the same inode. QFile::link() would
        // make a symbolic link here.
        QCOMPARE(::link(QFile::encodeName(handle).constData(), QFile::encodeName(heldLock).constData()), 0);
        const QString otherLock = dir.filePath(QStringLiteral("trustdb.gpg.lock"));
        // Same bytes as the held lock but a separate inode, so matching by contents would remove
        // it by mistake.
        QVERIFY(write(otherLock, handleText(DeadPid, n)));
        // A live gpg's lock is linked to its own handle: removing it would let a second gpg write
        // the keyring that gpg is writing.
        const QString liveHandle = dir.filePath(QFile::decodeName(handleName(DeadPid + 1, n)));
        QVERIFY(write(liveHandle, handleText(DeadPid + 1, n)));
        const QString liveLock = dir.filePath(QStringLiteral("random_seed.lock"));
        QCOMPARE(::link(QFile::encodeName(liveHandle).constData(), QFile::encodeName(liveLock).constData()),
                 0);

        // Two names go: the handle and pubring.kbx.lock.
        QCOMPARE(removeLockHandles(dir.path(), DeadPid), 2);
        QVERIFY(!QFile::exists(handle));
        QVERIFY(!QFile::exists(heldLock));
        QVERIFY(QFile::exists(otherLock));
        QVERIFY(QFile::exists(liveHandle));
        QVERIFY(QFile::exists(liveLock));
    }

    void neverFollowsOrRemovesAnythingButFiles()
    {
        QTemporaryDir dir, elsewhere;
        QVERIFY(dir.isValid() && elsewhere.isValid());
        const QByteArray n = node();
        // The target holds valid handle text, so code that read through the link would accept it.
        const QString target = elsewhere.filePath(QStringLiteral("target"));
        QVERIFY(write(target, handleText(DeadPid, n)));
        const QString link = dir.filePath(QFile::decodeName(handleName(DeadPid, n)));
        QVERIFY(QFile::link(target, link));
        // A different address keeps this name apart from the link's while it still looks like a
        // handle.
        const QString subdir = dir.filePath(QFile::decodeName(handleName(DeadPid, n, "1234")));
        QVERIFY(QDir().mkdir(subdir));

        QCOMPARE(removeLockHandles(dir.path(), DeadPid), 0);
        // QFile::exists() would follow the link and report on the target, so the link itself is
        // checked.
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(QFile::exists(target));
        QVERIFY(QFileInfo(subdir).isDir());
        QCOMPARE(removeLockHandles(dir.filePath(QStringLiteral("missing")), DeadPid), 0);
        // QDir takes an empty path as the current directory, so this case must end with nothing
        // removed.
        QCOMPARE(removeLockHandles(QString(), DeadPid), 0);
    }

    void homeOfARun_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("gnupgHome");
        QTest::addColumn<QString>("expected");
        const QString fallback = QDir::homePath() + QStringLiteral("/.gnupg");
        // GNUPGHOME is set as well, to show that the argument wins over it.
        QTest::newRow("--homedir DIR") << QStringList{QStringLiteral("--homedir"), QStringLiteral("/h/one"),
                                                      QStringLiteral("--list-keys")}
                                       << QByteArray("/env") << QStringLiteral("/h/one");
        QTest::newRow("--homedir=DIR") << QStringList{QStringLiteral("--homedir=/h/two")}
                                       << QByteArray("/env") << QStringLiteral("/h/two");
        QTest::newRow("GNUPGHOME") << QStringList{QStringLiteral("--list-keys")} << QByteArray("/env")
                                   << QStringLiteral("/env");
        QTest::newRow("the default") << QStringList{QStringLiteral("--list-keys")} << QByteArray()
                                     << fallback;
        // The option is the last argument, so there is no next element to read and the default
        // applies.
        QTest::newRow("--homedir without a value")
            << QStringList{QStringLiteral("--homedir")} << QByteArray() << fallback;
    }

    void homeOfARun()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, gnupgHome);
        QFETCH(QString, expected);
        const QByteArray old = qgetenv("GNUPGHOME");
        // Tells an unset variable from one set to nothing, so that the restore below brings back
        // the exact state.
        const bool had = qEnvironmentVariableIsSet("GNUPGHOME");
        // An empty value in a row means the variable is unset.
        if (gnupgHome.isEmpty())
            qunsetenv("GNUPGHOME");
        else
            qputenv("GNUPGHOME", gnupgHome);
        // The result is kept and compared only after the restore: a failing QCOMPARE returns at
        // once and would leave the changed environment to later rows.
        const QString home = gnupgHomeOf(arguments);
        if (had)
            qputenv("GNUPGHOME", old);
        else
            qunsetenv("GNUPGHOME");
        QCOMPARE(home, expected);
    }
};

QTEST_GUILESS_MAIN(TestLockHandles)
#include "tst_lockhandles.moc"
