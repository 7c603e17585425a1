// SPDX-License-Identifier: LGPL-2.1-or-later
// Keyring watching with real files: which changes are reported, how often, and in what order.

#include "ringwatch.h"

#include <vesk/dirwatch.h>
#include <vesk/properties.h>

#include <QtTest>

#include <QFileSystemWatcher>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace gpgVESKPlugin;

namespace {

// False when the file cannot be opened or takes fewer bytes than given. WriteOnly alone truncates
// in QFile, so by default existing contents are replaced.
bool writeFile(const QString &path, const QByteArray &data, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile f(path);
    return f.open(mode) && f.write(data) == data.size();
}

bool appendFile(const QString &path, const QByteArray &data)
{
    // Append implies writing and keeps the old bytes: a file holding "a" becomes "amore", so its
    // size grows from 1 to 5 even if the clock is too coarse to show a new time.
    return writeFile(path, data, QIODevice::Append);
}

// Long enough for the 100 ms delay and a slow notice; used only where nothing must arrive.
const int quietMs = 500;

// Takes the first argument of each recorded emission in the order of arrival, so one comparison
// checks order, count and duplicates together.
QStringList paths(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.at(0).toString();
    return out;
}

// Standard error of this process, caught in a file while it lives.
class StderrCapture
{
public:
    // Works on descriptor 2 itself, not on the stderr stream, so output that bypasses stdio is
    // caught too. The flush comes first so that text buffered earlier still goes to the real
    // standard error.
    StderrCapture()
    {
        std::fflush(stderr);
        m_file.open();
        m_saved = ::dup(2);
        ::dup2(m_file.handle(), 2);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading: whatever is written after the first call goes to the real
    // standard error again, and a second call returns the same text.
    QByteArray text()
    {
        restore();
        // Descriptor 2 was a duplicate of this file's handle and shared its offset, which now
        // stands behind the last byte written. Without the seek the read would start there.
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    // Runs from both text() and the destructor, so it must do its work once only; a negative
    // m_saved means there is nothing to put back.
    void restore()
    {
        if (m_saved < 0)
            return;
        // Flushed while descriptor 2 still points to the file, otherwise buffered text would miss
        // the capture.
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    // Destroyed after the destructor's body has run, so descriptor 2 is already back in place when
    // the temporary file goes away.
    QTemporaryFile m_file;
    int m_saved = -1;
};

} // namespace

// Every test makes its own temporary directory and its own RingWatch, so none depends on files
// left by another. Where a count must stay put, the test first waits for the expected notices and
// then for quietMs, because a surplus notice would only show up late.
class TestRingWatch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void twoFilesOneDirectory();
    void twoDirectories();
    void fileCreatedLater();
    void unchangedFileNotReported();
    void replacedWithSameSizeAndTime();
    void disappearAndReturn();
    void sameFileWatchedTwice();
    void unwatchAll();
    void folderNames_data();
    void folderNames();
    void repairForRelease0x020000_data();
    void repairForRelease0x020000();
};

void TestRingWatch::twoFilesOneDirectory()
{
    QTemporaryDir dir;
    const QString a = dir.path() + QLatin1String("/secring");
    const QString b = dir.path() + QLatin1String("/pubring");
    QVERIFY(writeFile(a, "a") && writeFile(b, "b"));

    RingWatch watch;
    watch.watchFile(a);
    watch.watchFile(b);
    // One DirWatch serves both files, since they share a directory.
    QCOMPARE(watch.findChildren<VESK::DirWatch *>(QString(), Qt::FindDirectChildrenOnly).size(), 1);

    QSignalSpy spy(&watch, &RingWatch::changed);
    // Changed in the opposite order of registration: the report follows the registration.
    QVERIFY(appendFile(b, "more"));
    QVERIFY(appendFile(a, "more"));
    QTRY_COMPARE(spy.count(), 2);
    QCOMPARE(paths(spy), QStringList() << a << b);
    QTest::qWait(quietMs);
    QCOMPARE(spy.count(), 2);
}

void TestRingWatch::twoDirectories()
{
    QTemporaryDir dir1, dir2;
    const QString a = dir1.path() + QLatin1String("/ring");
    const QString b = dir2.path() + QLatin1String("/ring");
    QVERIFY(writeFile(a, "a") && writeFile(b, "b"));

    RingWatch watch;
    watch.watchFile(a);
    watch.watchFile(b);
    // Watchers are per directory, so two directories need two, even though both files have the
    // same name.
    QCOMPARE(watch.findChildren<VESK::DirWatch *>(QString(), Qt::FindDirectChildrenOnly).size(), 2);

    QSignalSpy spy(&watch, &RingWatch::changed);
    QVERIFY(appendFile(b, "more"));
    QTRY_COMPARE(spy.count(), 1);
    // Both files are called "ring"; only the full path tells which one changed.
    QCOMPARE(spy.at(0).at(0).toString(), b);
    QTest::qWait(quietMs);
    QCOMPARE(spy.count(), 1);
}

void TestRingWatch::fileCreatedLater()
{
    QTemporaryDir dir;
    const QString a = dir.path() + QLatin1String("/pubring.kbx");
    RingWatch watch;
    // The file does not exist yet. Registering it must still work, and its first appearance counts
    // as a change.
    watch.watchFile(a);
    QSignalSpy spy(&watch, &RingWatch::changed);

    QVERIFY(writeFile(a, "first key"));
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), a);
}

void TestRingWatch::unchangedFileNotReported()
{
    QTemporaryDir dir;
    const QString a = dir.path() + QLatin1String("/pubring.kbx");
    QVERIFY(writeFile(a, "keys"));
    RingWatch watch;
    watch.watchFile(a);
    QSignalSpy spy(&watch, &RingWatch::changed);

    // What every gpg run does beside the keyring: lock files come and go.
    QVERIFY(writeFile(dir.path() + QLatin1String("/pubring.kbx.lock"), "1"));
    // Creating and removing the lock changes the watched directory twice, but not the registered
    // file, so a directory notice alone must not lead to a report.
    QVERIFY(QFile::remove(dir.path() + QLatin1String("/pubring.kbx.lock")));
    QTest::qWait(quietMs);
    QCOMPARE(spy.count(), 0);
}

// An import replaces the keyring by rename; the new file may have the same size and, with a coarse
// clock, the same modification time.
void TestRingWatch::replacedWithSameSizeAndTime()
{
    QTemporaryDir dir;
    const QString a = dir.path() + QLatin1String("/pubring.kbx");
    const QString tmp = a + QLatin1String(".tmp");
    QVERIFY(writeFile(a, "keys-1"));
    QFile original(a);
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QDateTime mtime = original.fileTime(QFileDevice::FileModificationTime);
    original.close();

    RingWatch watch;
    watch.watchFile(a);
    QSignalSpy spy(&watch, &RingWatch::changed);

    QTest::qWait(20);
    QVERIFY(writeFile(tmp, "keys-2"));
    QFile replacement(tmp);
    // ReadWrite keeps the six bytes just written; WriteOnly would empty the file before its time
    // is set.
    QVERIFY(replacement.open(QIODevice::ReadWrite));
    QVERIFY(replacement.setFileTime(mtime, QFileDevice::FileModificationTime));
    replacement.close();
    // POSIX rename replaces an existing target in one step, whereas QFile::rename refuses when the
    // target exists.
    QVERIFY(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(a).constData()) == 0);
    // Checks the setup itself: "keys-1" and "keys-2" are both 6 bytes long and the times agree, so
    // neither size nor modification time can reveal the replacement.
    QCOMPARE(QFileInfo(a).size(), qint64(6));
    QCOMPARE(QFileInfo(a).lastModified(), mtime);

    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), a);
}

void TestRingWatch::disappearAndReturn()
{
    QTemporaryDir dir;
    const QString a = dir.path() + QLatin1String("/pubring.kbx");
    QVERIFY(writeFile(a, "keys"));
    RingWatch watch;
    watch.watchFile(a);
    QSignalSpy spy(&watch, &RingWatch::changed);

    QVERIFY(QFile::remove(a));
    QTRY_COMPARE(spy.count(), 1);
    // Still absent while the directory changes: nothing more.
    QVERIFY(writeFile(dir.path() + QLatin1String("/other"), "x"));
    QTest::qWait(quietMs);
    QCOMPARE(spy.count(), 1);

    // The contents are the same as before the removal; the return alone makes the second report.
    QVERIFY(writeFile(a, "keys"));
    QTRY_COMPARE(spy.count(), 2);
    QCOMPARE(paths(spy), QStringList() << a << a);
}

// gpg 2.1 and later report the same keybox as public and secret keyring.
void TestRingWatch::sameFileWatchedTwice()
{
    QTemporaryDir dir;
    const QString a = dir.path() + QLatin1String("/pubring.kbx");
    QVERIFY(writeFile(a, "keys"));
    RingWatch watch;
    watch.watchFile(a);
    // The second registration of the same path must not double the reports.
    watch.watchFile(a);
    QSignalSpy spy(&watch, &RingWatch::changed);

    QVERIFY(appendFile(a, "more"));
    QTRY_COMPARE(spy.count(), 1);
    QTest::qWait(quietMs);
    QCOMPARE(spy.count(), 1);
}

void TestRingWatch::unwatchAll()
{
    QTemporaryDir dir;
    const QString a = dir.path() + QLatin1String("/pubring.kbx");
    QVERIFY(writeFile(a, "keys"));
    RingWatch watch;
    watch.watchFile(a);
    QSignalSpy spy(&watch, &RingWatch::changed);

    watch.unwatchAll();
    // Checked without returning to the event loop, so the watchers must be gone at once; an object
    // merely scheduled with deleteLater() would still be found as a child.
    QVERIFY(watch.findChildren<VESK::DirWatch *>().isEmpty());
    QVERIFY(appendFile(a, "more"));
    QTest::qWait(quietMs);
    QCOMPARE(spy.count(), 0);

    // Watching again after unwatchAll works as from new.
    watch.watchFile(a);
    QVERIFY(appendFile(a, "again"));
    // The "more" written while nothing was watched must not be reported late: the total is 1, for
    // "again" only.
    QTRY_COMPARE(spy.count(), 1);
}

// The agent's key folder: a key file that comes or goes is reported (also in a folder made after
// the watch, as a home's first secret key makes it), a file of another name or a key rewritten in
// place is not.
void TestRingWatch::folderNames_data()
{
    QTest::addColumn<bool>("madeLater");
    QTest::newRow("folder there") << false;
    QTest::newRow("folder made later") << true;
}

void TestRingWatch::folderNames()
{
    QFETCH(bool, madeLater);
    QTemporaryDir home;
    const QString folder = home.path() + QLatin1String("/private-keys-v1.d");
    const QString key = folder + QLatin1String("/0844C5AE758EC02AF281BCA05B58FB49BAE321E6.key");
    if (!madeLater)
        QVERIFY(QDir().mkdir(folder) && writeFile(key, "key"));
    RingWatch watch;
    // This keyring is never created here. It puts a file watch on the home directory beside the
    // folder watch, and must add no reports of its own when the folder appears.
    watch.watchFile(home.path() + QLatin1String("/pubring.kbx"));
    watch.watchFolder(folder, QStringLiteral("*.key"));
    QSignalSpy spy(&watch, &RingWatch::changed);

    if (madeLater) {
        QVERIFY(QDir().mkdir(folder));
        QTRY_COMPARE(spy.count(), 1);
        // Lets the report of the new folder settle, so that the key written next gives a second
        // report instead of merging with the first.
        QTest::qWait(quietMs);
        QVERIFY(writeFile(key, "key"));
        QTRY_COMPARE(spy.count(), 2);
        // From here both rows are in the same state: folder and key exist, and no report is
        // counted.
        spy.clear();
    }
    // The name ends in ".key.tmp", which the pattern "*.key" does not match.
    QVERIFY(writeFile(folder + QLatin1String("/0844C5AE758EC02AF281BCA05B58FB49BAE321E6.key.tmp"), "t"));
    QVERIFY(writeFile(key, "rewritten in place", QIODevice::WriteOnly | QIODevice::Truncate));
    QTest::qWait(quietMs);
    QCOMPARE(spy.count(), 0);

    QVERIFY(QFile::remove(key));
    QTRY_COMPARE(spy.count(), 1);
    // The report names the watched folder, not the key file that went away.
    QCOMPARE(spy.at(0).at(0).toString(), folder);
    QVERIFY(writeFile(folder + QLatin1String("/C8D2F0167CC45DE63627926896F06D0AE5581248.key"), "key"));
    QTRY_COMPARE(spy.count(), 2);
    QCOMPARE(paths(spy), QStringList() << folder << folder);
    QTest::qWait(quietMs);
    QCOMPARE(spy.count(), 2);
}

void TestRingWatch::repairForRelease0x020000_data()
{
    QTest::addColumn<int>("release");
    QTest::addColumn<bool>("repaired");
    // Only this exact release is repaired; the rows below take one release after it and one before
    // it.
    QTest::newRow("0x020000") << 0x020000 << true;
    QTest::newRow("0x020001") << 0x020001 << false;
    QTest::newRow("0x010000") << 0x010000 << false;
}

void TestRingWatch::repairForRelease0x020000()
{
    QFETCH(int, release);
    QFETCH(bool, repaired);

    QTemporaryDir dir;
    // Has to be set before watchFile(), during which the repair and its message are expected.
    VESK::setReportedVeskVersion(release);
    RingWatch watch;
    QByteArray err;
    {
        StderrCapture capture;
        watch.watchFile(dir.path() + QLatin1String("/pubring.kbx"));
        err = capture.text();
    }
    // Reset ahead of the checks, because a failing check returns from the function at once and
    // would leave the release set for whatever runs next.
    VESK::setReportedVeskVersion(0);

    const QByteArray message("vesk-gnupg: patching DirWatch to fix failed connect\n");
    QCOMPARE(err.contains(message), repaired);

    VESK::DirWatch *dirWatch = watch.findChild<VESK::DirWatch *>();
    QVERIFY(dirWatch);
    QObject *priv = nullptr;
    // The private object is recognised by its meta-object's class name, so the test needs no
    // declaration of that type.
    for (QObject *child : dirWatch->children()) {
        if (qstrcmp(child->metaObject()->className(), "VESK::DirWatchPrivate") == 0)
            priv = child;
    }
    QVERIFY(priv);
    QFileSystemWatcher *fsWatcher = priv->findChild<QFileSystemWatcher *>();
    QVERIFY(fsWatcher);

    // One notice of the file system watcher reaches the private object once through the host's own
    // connection, and once more through the repair.
    QSignalSpy spy(dirWatch, &VESK::DirWatch::changed);
    // Emits the watcher's signal by hand. The direct call runs before invokeMethod returns, so the
    // count below can be compared without waiting, and no file has to change.
    QVERIFY(QMetaObject::invokeMethod(fsWatcher, "directoryChanged", Qt::DirectConnection,
                                      Q_ARG(QString, dir.path())));
    QCOMPARE(spy.count(), repaired ? 2 : 1);
}

// Creates a QCoreApplication without a GUI, which provides the event loop that the waits above run
// on.
QTEST_GUILESS_MAIN(TestRingWatch)
#include "tst_ringwatch.moc"
