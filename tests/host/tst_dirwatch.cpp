// SPDX-License-Identifier: LGPL-2.1-or-later
#include <vesk/dirwatch.h>

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QTemporaryDir>

#include <cstdio>

using VESK::DirWatch;

namespace {

// Checks that DirWatch emits changed() for each way a file in its directory can change, and stays
// silent about directories it no longer watches. Every test works in a temporary directory of its
// own, alters it through writeFile() or a rename or removal, and counts signals with a QSignalSpy.
// Between steps settle() lets outstanding notices arrive before the spy is cleared or read.
// writeFile() succeeds only if the file opens and takes all the bytes, and closes it on return, so
// the data has left Qt's buffer before a test starts waiting.
bool writeFile(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile f(path);
    return f.open(mode) && f.write(bytes) == bytes.size();
}

// Lets notices of earlier steps arrive, so that a later check sees only its own step.
void settle()
{
    // qWait() runs the event loop, so notices are delivered meanwhile; a plain sleep would only
    // postpone them. The same pause serves to show that nothing arrives.
    QTest::qWait(200);
}

// The private class is found by its meta-object name among the direct children, since its type is
// not needed here. The result is null if there is no such child.
QObject *privateObject(DirWatch *w)
{
    for (QObject *child : w->children()) {
        if (qstrcmp(child->metaObject()->className(), "VESK::DirWatchPrivate") == 0)
            return child;
    }
    return nullptr;
}

} // namespace

class TestDirWatch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void reportsChange_data();
    void reportsChange();
    void privateObjectTakesNoticesByName();
    void setDirNameMovesTheWatch();
};

void TestDirWatch::reportsChange_data()
{
    // Each step changes the directory "home" that already holds "pubring.kbx"; every step must be
    // reported on its own.
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("create") << QStringList{QStringLiteral("create")};
    QTest::newRow("rename over") << QStringList{QStringLiteral("rename over")};
    QTest::newRow("append in place") << QStringList{QStringLiteral("append")};
    QTest::newRow("rewrite in place") << QStringList{QStringLiteral("truncate")};
    QTest::newRow("delete") << QStringList{QStringLiteral("delete")};
    // After the rename the path names a different file, so a watch tied to the old one would miss
    // the append. The second append shows that watching goes on after a report.
    QTest::newRow("rename over, then append")
        << QStringList{QStringLiteral("rename over"), QStringLiteral("append"), QStringLiteral("append")};
    QTest::newRow("create, then append")
        << QStringList{QStringLiteral("create"), QStringLiteral("append new")};
    QTest::newRow("delete, create, append")
        << QStringList{QStringLiteral("delete"), QStringLiteral("recreate"), QStringLiteral("append")};
}

void TestDirWatch::reportsChange()
{
    QFETCH(QStringList, steps);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.path();
    const QString ring = dir + QLatin1String("/pubring.kbx");
    const QString fresh = dir + QLatin1String("/trustdb.gpg");
    QVERIFY(writeFile(ring, "keybox v1"));

    DirWatch watch(dir);
    QCOMPARE(watch.dirName(), dir);
    QSignalSpy spy(&watch, &DirWatch::changed);
    // Setting up the watch, or writing the file just before, must not count as a change.
    settle();
    QCOMPARE(spy.count(), 0);

    for (const QString &step : steps) {
        spy.clear();
        if (step == QLatin1String("create")) {
            QVERIFY(writeFile(fresh, "new"));
        } else if (step == QLatin1String("rename over")) {
            const QString tmpFile = dir + QLatin1String("/pubring.kbx.tmp");
            QVERIFY(writeFile(tmpFile, "keybox v2"));
            // Creating the temporary file is a change of the directory in itself. Its notices are
            // awaited and dropped so that only the rename can satisfy the check.
            settle();
            spy.clear();
            // std::rename() replaces an existing target on POSIX systems, while QFile::rename()
            // refuses to.
            QVERIFY(std::rename(QFile::encodeName(tmpFile).constData(),
                                QFile::encodeName(ring).constData()) == 0);
        } else if (step == QLatin1String("append")) {
            // Appending adds or removes no directory entry, so this step depends on changes to the
            // file itself being noticed.
            QVERIFY(writeFile(ring, "+", QIODevice::Append));
        } else if (step == QLatin1String("append new")) {
            QVERIFY(writeFile(fresh, "+", QIODevice::Append));
        } else if (step == QLatin1String("truncate")) {
            QVERIFY(writeFile(ring, "rewritten", QIODevice::WriteOnly | QIODevice::Truncate));
        } else if (step == QLatin1String("delete")) {
            QVERIFY(QFile::remove(ring));
        } else if (step == QLatin1String("recreate")) {
            QVERIFY(writeFile(ring, "keybox v3"));
        }
        // One step may cause several notices, so at least one is required and not an exact number.
        QTRY_VERIFY_WITH_TIMEOUT(spy.count() > 0, 5000);
        settle();
    }
}

void TestDirWatch::privateObjectTakesNoticesByName()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    DirWatch watch(tmp.path());
    QObject *priv = privateObject(&watch);
    QVERIFY(priv);
    auto *watcher = priv->findChild<QFileSystemWatcher *>();
    QVERIFY(watcher);
    QVERIFY(watcher->directories().contains(tmp.path()));

    QSignalSpy spy(&watch, &DirWatch::changed);
    // Calling by name fails if the slot is renamed or hidden from the meta-object. The call is
    // queued so that the signal comes while spy.wait() is running, as wait() does not count
    // earlier ones.
    QVERIFY(
        QMetaObject::invokeMethod(priv, "watcher_changed", Qt::QueuedConnection, Q_ARG(QString, tmp.path())));
    QVERIFY(spy.wait(5000));

    // A caller may connect the watcher to the slot by name; that takes and is harmless.
    QVERIFY(connect(watcher, SIGNAL(directoryChanged(QString)), priv, SLOT(watcher_changed(QString))));
    spy.clear();
    QVERIFY(writeFile(tmp.path() + QLatin1String("/a"), "a"));
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() > 0, 5000);
}

void TestDirWatch::setDirNameMovesTheWatch()
{
    QTemporaryDir first;
    QTemporaryDir second;
    QVERIFY(first.isValid());
    QVERIFY(second.isValid());
    QVERIFY(writeFile(first.path() + QLatin1String("/f"), "1"));

    DirWatch watch;
    QCOMPARE(watch.dirName(), QString());
    watch.setDirName(first.path());
    watch.setDirName(second.path());
    QCOMPARE(watch.dirName(), second.path());
    QSignalSpy spy(&watch, &DirWatch::changed);

    // The old directory gets both a change to an existing file and a new file, so neither a
    // leftover file watch nor a leftover directory watch would go unnoticed.
    QVERIFY(writeFile(first.path() + QLatin1String("/f"), "+", QIODevice::Append));
    QVERIFY(writeFile(first.path() + QLatin1String("/g"), "new"));
    settle();
    QCOMPARE(spy.count(), 0);

    QVERIFY(writeFile(second.path() + QLatin1String("/g"), "new"));
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() > 0, 5000);

    watch.setDirName(QString());
    // Notices of the file written to the second directory may still be under way; they are let in
    // and cleared so that only the next write is judged.
    settle();
    spy.clear();
    QVERIFY(writeFile(second.path() + QLatin1String("/h"), "new"));
    settle();
    QCOMPARE(spy.count(), 0);
}

QTEST_GUILESS_MAIN(TestDirWatch)
#include "tst_dirwatch.moc"
