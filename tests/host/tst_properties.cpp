// SPDX-License-Identifier: LGPL-2.1-or-later
#include <vesk/properties.h>

#include <QtTest>

#include <QThread>

// Exercises the global property store and the reported version through VESK's free functions. Both
// are state shared by the whole process, so setAndGet() and reportedVersion() each expect the
// defaults on entry and put them back at the end. The threaded test leaves its own names set,
// which the other tests do not read.
class TestProperties : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void setAndGet();
    void usableFromManyThreads();
    void reportedVersion();
};

void TestProperties::setAndGet()
{
    QVERIFY(!VESK::getProperty(QStringLiteral("pgp-always-trust")).isValid());
    VESK::setProperty(QStringLiteral("pgp-always-trust"), true);
    QCOMPARE(VESK::getProperty(QStringLiteral("pgp-always-trust")), QVariant(true));
    VESK::setProperty(QStringLiteral("pgp-always-trust"), false);
    QCOMPARE(VESK::getProperty(QStringLiteral("pgp-always-trust")), QVariant(false));
    // An invalid QVariant makes the name read as unset again, unlike false, which is a valid
    // stored value.
    VESK::setProperty(QStringLiteral("pgp-always-trust"), QVariant());
    QVERIFY(!VESK::getProperty(QStringLiteral("pgp-always-trust")).isValid());
}

void TestProperties::usableFromManyThreads()
{
    // Each thread writes its own name and reads every name; the map must come out whole.
    QList<QThread *> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop variable changes and is gone while the threads
        // still run.
        threads.append(QThread::create([t] {
            const QString mine = QStringLiteral("thread-%1").arg(t);
            for (int i = 0; i < 2000; ++i) {
                VESK::setProperty(mine, i);
                for (int other = 0; other < 4; ++other)
                    VESK::getProperty(QStringLiteral("thread-%1").arg(other));
            }
        }));
    }
    for (QThread *t : threads)
        t->start();
    for (QThread *t : threads) {
        // Deleting a QThread that is still running aborts the process, so wait first.
        t->wait();
        delete t;
    }
    // Each name has one writer, whose last i is 1999, so the result does not depend on scheduling.
    for (int t = 0; t < 4; ++t)
        QCOMPARE(VESK::getProperty(QStringLiteral("thread-%1").arg(t)), QVariant(1999));
}

void TestProperties::reportedVersion()
{
    QCOMPARE(VESK::veskVersion(), 0x020300);
    VESK::setReportedVeskVersion(0x020000);
    QCOMPARE(VESK::veskVersion(), 0x020000);
    // Zero drops the override instead of being reported as a version.
    VESK::setReportedVeskVersion(0);
    QCOMPARE(VESK::veskVersion(), 0x020300);
}

QTEST_GUILESS_MAIN(TestProperties)
#include "tst_properties.moc"
