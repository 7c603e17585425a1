// SPDX-License-Identifier: LGPL-2.1-or-later
// The spool that keeps decrypted output aside until its outcome is known: memory up to its bound,
// then a file nobody else can open, made unnamed or unlinked at once, and gone with the spool.

#include "spool_p.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

class tst_Spool : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    QByteArray oldTmp;

    // The descriptors of this process open on a file in the temporary folder, with their links.
    QStringList openFiles() const
    {
        QStringList found;
        const QString dir = QDir(tmp.path()).canonicalPath() + QLatin1Char('/');
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            const QString target = QFile::symLinkTarget(fds.filePath(fd));
            if (target.startsWith(dir))
                found += fd + QLatin1Char(' ') + target;
        }
        return found;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    }

    void cleanupTestCase() { qputenv("TMPDIR", oldTmp); }

    void spool_data()
    {
        QTest::addColumn<bool>("unnamedFirst");
        QTest::addColumn<int>("pieces"); // of 1000 bytes, with a bound of 4000
        QTest::newRow("in memory") << true << 4;
        QTest::newRow("in an unnamed file") << true << 50;
        QTest::newRow("in a file unlinked at once") << false << 50;
    }

    // What went in comes out whole and in order; a file holds it only beyond the bound, has mode
    // 600, no link and no name in the folder, and closes with the spool's release.
    void spool()
    {
        QFETCH(bool, unnamedFirst);
        QFETCH(int, pieces);
        QByteArray all;
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        {
            VESK::Spool s(4000, unnamedFirst);
            for (int i = 0; i < pieces; ++i) {
                const QByteArray piece(1000, char('a' + i % 26));
                QVERIFY2(s.append(piece), qPrintable(s.errorString()));
                all += piece;
            }
            QCOMPARE(s.size(), all.size());
            QCOMPARE(s.inFile(), pieces > 4);
            const QStringList files = openFiles();
            QCOMPARE(files.size(), pieces > 4 ? 1 : 0);
            if (s.inFile()) {
                QVERIFY2(files[0].endsWith(QLatin1String(" (deleted)")), qPrintable(files[0]));
                struct stat st;
                QCOMPARE(::fstat(files[0].section(QLatin1Char(' '), 0, 0).toInt(), &st), 0);
                QVERIFY(S_ISREG(st.st_mode));
                QCOMPARE(st.st_mode & 07777, mode_t(0600));
                QCOMPARE(st.st_nlink, nlink_t(0));
                QCOMPARE(st.st_uid, ::geteuid());
            }
            QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
            QVERIFY(out.data().isEmpty());
            QVERIFY2(s.releaseTo(&out), qPrintable(s.errorString()));
            QCOMPARE(s.size(), 0);
            QVERIFY(openFiles().isEmpty());
        }
        QVERIFY(out.data() == all);
    }

    // A discarded spool writes nothing anywhere, and a spool dropped unreleased leaves nothing open.
    void discard()
    {
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        {
            VESK::Spool s(100);
            QVERIFY(s.append(QByteArray(1000, 'x')));
            QVERIFY(s.inFile());
            s.discard();
            QCOMPARE(s.size(), 0);
            QVERIFY(openFiles().isEmpty());
            QVERIFY(s.releaseTo(&out));
            QVERIFY(s.append(QByteArray(1000, 'y')));
        }
        QVERIFY(out.data().isEmpty());
        QVERIFY(openFiles().isEmpty());
    }

    // A temporary folder the spool cannot write to fails the append, with the reason.
    void noFolder()
    {
        qputenv("TMPDIR", QFile::encodeName(tmp.filePath(QStringLiteral("missing"))));
        const auto restore = qScopeGuard([this] { qputenv("TMPDIR", QFile::encodeName(tmp.path())); });
        VESK::Spool s(10);
        QVERIFY(s.append(QByteArray(10, 'x')));
        QVERIFY(!s.append(QByteArray(10, 'x')));
        QVERIFY2(s.errorString().startsWith(QLatin1String("cannot make a private file")),
                 qPrintable(s.errorString()));
    }
};

QTEST_GUILESS_MAIN(tst_Spool)
#include "tst_spool.moc"
