// SPDX-License-Identifier: LGPL-2.1-or-later
// The key store list's reloads against the fake gpg (also as gpg-connect-agent), which can hold a
// listing or the agent's answer back while the test changes the keyring: no change may be lost, the
// reload order holds, storeUpdated(0) comes only once the listings are stored and newer than every
// change, and a failing reload is tried again a bounded number of times.

#include "mykeystorelist.h"
#include "providertest.h"
#include "testsupport.h"

#include <QtTest>

#include <QElapsedTimer>
#include <QTemporaryDir>

using namespace gpgVESKPlugin;

namespace {

using ProviderTest::NullProvider;

const int timeoutMs = 30000;

// The keygrip of the key with this id in the fake listings.
QByteArray keygrip(const QByteArray &id)
{
    return QByteArray(24, 'C') + id;
}

QByteArray keyRecord(const char *type, const QByteArray &id, const QByteArray &name)
{
    const QByteArray fpr = QByteArray(24, 'A') + id;
    return QByteArray(type) + ":u:255:22:" + id + ":1735689600:::u:::scESC::::::23::0:\nfpr:::::::::" + fpr +
           ":\ngrp:::::::::" + keygrip(id) + ":\nuid:u::::1735689600::" + QByteArray(40, 'B') + "::" + name +
           "::::::::::0:\n";
}

// The agent's answer when it holds the keys with these ids.
QByteArray agentAnswer(const QList<QByteArray> &ids)
{
    QByteArray answer("ERR 67109120 False <GPG Agent>\n");
    for (const QByteArray &id : ids)
        answer += "S KEYINFO " + keygrip(id) + " D - - - C - - -\n";
    return answer + "OK\n";
}

// A GnuPG home with a keybox and a trust database the test "changes" (by telling the list), and the
// fake gpg on PATH as gpg. Each colon listing writes its file, logs its start and end, and waits for
// its gate file to exist: removing a gate holds that listing back.
class FakeHome
{
public:
    // extra: more script lines, run first. withAgent: gpg is 2.2 and the fake is gpg-connect-agent
    // beside it too, answering agent.txt, held back by the gate agent.go.
    explicit FakeHome(const QByteArray &extra = QByteArray(), bool withAgent = false)
        : m_oldPath(qgetenv("PATH")), m_oldHome(qgetenv("GNUPGHOME"))
    {
        QByteArray script = extra;
        if (withAgent)
            script += "ifarg --version stdout gpg (GnuPG) 2.2.40\\n\n"
                      "ifarg /bye append HOME/log agent start\n"
                      "ifarg /bye stdoutfile HOME/agent.txt\n"
                      "ifarg /bye waitfile HOME/agent.go\n"
                      "ifarg /bye append HOME/log agent end\n";
        script.replace("HOME", QFile::encodeName(m_dir.path()));
        for (const char *ring : {"secret", "public"}) {
            const QByteArray when = QByteArray("ifarg --with-colons ifarg --list-") + ring + "-keys ";
            const QByteArray base = QFile::encodeName(path(QLatin1String(ring)));
            script +=
                when + "append " + QFile::encodeName(path(QStringLiteral("log"))) + " " + ring + " start\n";
            script += when + "stdoutfile " + base + ".txt\n";
            script += when + "waitfile " + base + ".go\n";
            script +=
                when + "append " + QFile::encodeName(path(QStringLiteral("log"))) + " " + ring + " end\n";
        }
        m_fake.reset(new TestSupport::FakeGpg(script));
        m_valid = m_dir.isValid() && m_fake->isValid() && QDir(m_dir.path()).mkdir(QStringLiteral("bin")) &&
                  QFile::link(TestSupport::fakeGpgPath(), path(QStringLiteral("bin/gpg"))) &&
                  write(QStringLiteral("pubring.kbx"), "kbx") &&
                  write(QStringLiteral("trustdb.gpg"), "trust") &&
                  write(QStringLiteral("secret.txt"), QByteArray()) &&
                  write(QStringLiteral("public.txt"), QByteArray()) && open(QStringLiteral("secret")) &&
                  open(QStringLiteral("public")) && write(QStringLiteral("agent.txt"), agentAnswer({})) &&
                  open(QStringLiteral("agent")) &&
                  (!withAgent ||
                   QFile::link(TestSupport::fakeGpgPath(), path(QStringLiteral("bin/gpg-connect-agent"))));
        qputenv("PATH", QFile::encodeName(path(QStringLiteral("bin"))));
        qputenv("GNUPGHOME", QFile::encodeName(m_dir.path()));
    }
    ~FakeHome()
    {
        qputenv("PATH", m_oldPath);
        qputenv("GNUPGHOME", m_oldHome);
    }

    bool isValid() const { return m_valid; }
    QString path(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }
    bool write(const QString &name, const QByteArray &data) const
    {
        QFile f(path(name));
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
    }
    bool hold(const QString &ring) const { return QFile::remove(path(ring + QStringLiteral(".go"))); }
    bool open(const QString &ring) const { return write(ring + QStringLiteral(".go"), QByteArray()); }
    QStringList log() const
    {
        QFile f(path(QStringLiteral("log")));
        if (!f.open(QIODevice::ReadOnly))
            return QStringList();
        return QString::fromLatin1(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir m_dir{QDir::tempPath() + QStringLiteral("/vkr-XXXXXX")};
    QScopedPointer<TestSupport::FakeGpg> m_fake;
    QByteArray m_oldPath, m_oldHome;
    bool m_valid = false;
};

QStringList entryIds(MyKeyStoreList *list)
{
    QStringList ids;
    const QList<VESK::KeyStoreEntryContext *> entries = list->entryList(0);
    for (VESK::KeyStoreEntryContext *e : entries) {
        ids << e->id() + QLatin1Char(e->type() == VESK::KeyStoreEntry::TypePGPSecretKey ? 's' : 'p');
        delete e;
    }
    return ids;
}

// Every gpg run fails while the file "fail" exists in the home.
const QByteArray failingListings("iffile HOME/fail append HOME/log failed\n"
                                 "iffile HOME/fail exit 2\n");

void tellChanged(MyKeyStoreList *list, const QString &file)
{
    QVERIFY(QMetaObject::invokeMethod(list, "ring_changed", Q_ARG(QString, file)));
}

} // namespace

class TestKeyStoreListReloads : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void startUpListsSideBySide();
    void startUpOneByOneInHomeWithoutKeyring();
    void changeDuringListingReloadsAgain();
    void secretFirstAndOneRunAtATime();
    void trustChangeReloadsPublicListing();
    void laterStartLeavesReloadRunning();
    void failedReloadIsTriedAgain();
    void secretKeyringOnlyForOldGpg_data();
    void secretKeyringOnlyForOldGpg();
    void retriesEndAfterFive();
    void changeDuringAgentReload();
    void agentFailsDuringReload();
    void firstRecordOfAnIdWins();

private:
    bool startList();
    // A new home in place of init()'s (whose destructor restores the environment the new one
    // changes), with FakeHome's arguments.
    bool useHome(const QByteArray &extra, bool withAgent = false);

    QScopedPointer<FakeHome> home;
    QScopedPointer<MyKeyStoreList> list;
    // Entry ids (with 's' or 'p' for the type) as they were when each storeUpdated(0) came.
    QList<QStringList> seenAtUpdate;
    NullProvider provider;
};

void TestKeyStoreListReloads::init()
{
    home.reset(new FakeHome);
    QVERIFY(home->isValid());
    seenAtUpdate.clear();
}

void TestKeyStoreListReloads::cleanup()
{
    list.reset();
    home.reset();
}

bool TestKeyStoreListReloads::useHome(const QByteArray &extra, bool withAgent)
{
    home.reset();
    home.reset(new FakeHome(extra, withAgent));
    return home->isValid();
}

bool TestKeyStoreListReloads::startList()
{
    list.reset(new MyKeyStoreList(&provider));
    connect(list.data(), &VESK::KeyStoreListContext::storeUpdated, this,
            [this](int) { seenAtUpdate << entryIds(list.data()); });
    QSignalSpy busyEnd(list.data(), &VESK::KeyStoreListContext::busyEnd);
    list->start();
    if (!busyEnd.wait(timeoutMs))
        return false;
    return !list->keyStores().isEmpty();
}

// Start-up starts both listings at once (neither needs the other's answer, nor the version's) and is
// over only once both are stored; a change seen while they run is listed right after.
void TestKeyStoreListReloads::startUpListsSideBySide()
{
    QVERIFY(home->write(QStringLiteral("public.txt"), keyRecord("pub", "1111111111111111", "A")));
    QVERIFY(home->hold(QStringLiteral("secret")));
    QVERIFY(home->hold(QStringLiteral("public")));
    list.reset(new MyKeyStoreList(&provider));
    connect(list.data(), &VESK::KeyStoreListContext::storeUpdated, this,
            [this](int) { seenAtUpdate << entryIds(list.data()); });
    QSignalSpy busyEnd(list.data(), &VESK::KeyStoreListContext::busyEnd);
    list->start();
    QTRY_COMPARE_WITH_TIMEOUT(home->log().size(), 2, timeoutMs);
    QCOMPARE(home->log().count(QStringLiteral("secret start")), 1);
    QCOMPARE(home->log().count(QStringLiteral("public start")), 1);

    QVERIFY(home->write(QStringLiteral("secret.txt"), keyRecord("sec", "1111111111111111", "A")));
    tellChanged(list.data(), home->path(QStringLiteral("pubring.kbx")));
    QVERIFY(home->open(QStringLiteral("public")));
    QTRY_COMPARE_WITH_TIMEOUT(home->log().count(QStringLiteral("public end")), 1, timeoutMs);
    QTest::qWait(300);
    QCOMPARE(busyEnd.size(), 0);
    QVERIFY(list->keyStores().isEmpty());
    QVERIFY(entryIds(list.data()).isEmpty());

    QVERIFY(home->open(QStringLiteral("secret")));
    QVERIFY(busyEnd.wait(timeoutMs));
    QCOMPARE(busyEnd.size(), 1);
    QCOMPARE(list->keyStores(), QList<int>() << 0);
    // Both listings were started before the change: each is made once more, secret first.
    QTRY_COMPARE_WITH_TIMEOUT(seenAtUpdate.size(), 1, timeoutMs);
    QCOMPARE(home->log().mid(4), QStringList()
                                     << QStringLiteral("secret start") << QStringLiteral("secret end")
                                     << QStringLiteral("public start") << QStringLiteral("public end"));
    QCOMPARE(seenAtUpdate.first(), QStringList() << QStringLiteral("1111111111111111s"));
}

// A home without a keyring yet: the first gpg run makes its files, so the runs go one after the
// other instead of racing to make them.
void TestKeyStoreListReloads::startUpOneByOneInHomeWithoutKeyring()
{
    QVERIFY(QFile::remove(home->path(QStringLiteral("pubring.kbx"))));
    QVERIFY(home->hold(QStringLiteral("secret")));
    list.reset(new MyKeyStoreList(&provider));
    QSignalSpy busyEnd(list.data(), &VESK::KeyStoreListContext::busyEnd);
    list->start();
    QTRY_COMPARE_WITH_TIMEOUT(home->log().size(), 1, timeoutMs);
    QTest::qWait(300);
    QCOMPARE(home->log(), QStringList() << QStringLiteral("secret start"));

    QVERIFY(home->open(QStringLiteral("secret")));
    QVERIFY(busyEnd.wait(timeoutMs));
    QCOMPARE(busyEnd.size(), 1);
    QCOMPARE(list->keyStores(), QList<int>() << 0);
    QCOMPARE(home->log().mid(0, 4), QStringList()
                                        << QStringLiteral("secret start") << QStringLiteral("secret end")
                                        << QStringLiteral("public start") << QStringLiteral("public end"));
}

// The public listing answers late, after the test has added a key and changed the keyring: the
// listing in hand is then older than the change, so the store reloads once more, and the one
// storeUpdated(0) comes with the new key already stored.
void TestKeyStoreListReloads::changeDuringListingReloadsAgain()
{
    QVERIFY(home->write(QStringLiteral("public.txt"), keyRecord("pub", "1111111111111111", "A")));
    QVERIFY(startList());
    QCOMPARE(entryIds(list.data()), QStringList() << QStringLiteral("1111111111111111p"));

    QVERIFY(home->hold(QStringLiteral("public")));
    tellChanged(list.data(), home->path(QStringLiteral("trustdb.gpg")));
    QTRY_COMPARE_WITH_TIMEOUT(home->log().count(QStringLiteral("public start")), 2, timeoutMs);
    QVERIFY(home->write(QStringLiteral("public.txt"), keyRecord("pub", "1111111111111111", "A") +
                                                          keyRecord("pub", "2222222222222222", "B")));
    QVERIFY(home->write(QStringLiteral("secret.txt"), keyRecord("sec", "2222222222222222", "B")));
    tellChanged(list.data(), home->path(QStringLiteral("pubring.kbx")));
    QVERIFY(home->open(QStringLiteral("public")));

    const QStringList both = QStringList()
                             << QStringLiteral("1111111111111111p") << QStringLiteral("2222222222222222s");
    QTRY_COMPARE_WITH_TIMEOUT(seenAtUpdate.size(), 1, timeoutMs);
    QCOMPARE(seenAtUpdate.first(), both);
    QTest::qWait(500);
    QCOMPARE(seenAtUpdate.size(), 1);
    QCOMPARE(entryIds(list.data()), both);
}

// A change of the keybox concerns both listings: the secret one is reloaded first. A change seen
// while a listing runs waits for that run: gpg runs one listing at a time.
void TestKeyStoreListReloads::secretFirstAndOneRunAtATime()
{
    QVERIFY(startList());
    const int startUp = home->log().size();

    QVERIFY(home->hold(QStringLiteral("public")));
    tellChanged(list.data(), home->path(QStringLiteral("trustdb.gpg")));
    QTRY_COMPARE_WITH_TIMEOUT(home->log().size(), startUp + 1, timeoutMs);
    tellChanged(list.data(), home->path(QStringLiteral("pubring.kbx")));
    QTest::qWait(300);
    QCOMPARE(home->log().mid(startUp), QStringList() << QStringLiteral("public start"));
    QVERIFY(home->open(QStringLiteral("public")));

    QTRY_COMPARE_WITH_TIMEOUT(seenAtUpdate.size(), 1, timeoutMs);
    QCOMPARE(home->log().mid(startUp), QStringList()
                                           << QStringLiteral("public start") << QStringLiteral("public end")
                                           << QStringLiteral("secret start") << QStringLiteral("secret end")
                                           << QStringLiteral("public start") << QStringLiteral("public end"));
}

// The version check of a later start() runs beside a reload: the listing is neither dropped nor
// started again, and the store is announced once, when it is done.
void TestKeyStoreListReloads::laterStartLeavesReloadRunning()
{
    QVERIFY(startList());
    const int startUp = home->log().size();
    QVERIFY(home->hold(QStringLiteral("public")));
    tellChanged(list.data(), home->path(QStringLiteral("trustdb.gpg")));
    QTRY_COMPARE_WITH_TIMEOUT(home->log().size(), startUp + 1, timeoutMs);
    QSignalSpy busyEnd(list.data(), &VESK::KeyStoreListContext::busyEnd);
    list->start();
    QTest::qWait(300);
    QVERIFY(home->open(QStringLiteral("public")));

    QTRY_COMPARE_WITH_TIMEOUT(seenAtUpdate.size(), 1, timeoutMs);
    QTest::qWait(300);
    QCOMPARE(home->log().mid(startUp), QStringList()
                                           << QStringLiteral("public start") << QStringLiteral("public end"));
    QCOMPARE(seenAtUpdate.size(), 1);
    QCOMPARE(busyEnd.size(), 0);
}

// Trust comes with the public listing: a change of the trust database reloads that listing only.
void TestKeyStoreListReloads::trustChangeReloadsPublicListing()
{
    QVERIFY(startList());
    const int startUp = home->log().size();
    tellChanged(list.data(), home->path(QStringLiteral("trustdb.gpg")));
    QTRY_COMPARE_WITH_TIMEOUT(seenAtUpdate.size(), 1, timeoutMs);
    QCOMPARE(home->log().mid(startUp), QStringList()
                                           << QStringLiteral("public start") << QStringLiteral("public end"));
}

// A reload whose gpg fails (the keyring busy, say) is tried again without waiting for another change:
// the change it was for must not stay unlisted.
void TestKeyStoreListReloads::failedReloadIsTriedAgain()
{
    QVERIFY(useHome(failingListings));
    QVERIFY(startList());
    QVERIFY(home->write(QStringLiteral("public.txt"), keyRecord("pub", "1111111111111111", "A")));
    QVERIFY(home->write(QStringLiteral("fail"), QByteArray()));
    tellChanged(list.data(), home->path(QStringLiteral("trustdb.gpg")));
    QTRY_COMPARE_WITH_TIMEOUT(home->log().count(QStringLiteral("failed")), 2, timeoutMs);
    QCOMPARE(seenAtUpdate.size(), 0);

    QVERIFY(QFile::remove(home->path(QStringLiteral("fail"))));
    QTRY_COMPARE_WITH_TIMEOUT(seenAtUpdate.size(), 1, timeoutMs);
    QCOMPARE(seenAtUpdate.first(), QStringList() << QStringLiteral("1111111111111111p"));
}

void TestKeyStoreListReloads::secretKeyringOnlyForOldGpg_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<int>("secretRingRuns");
    QTest::addColumn<QString>("secretRing");
    QTest::newRow("2.2") << QByteArray("2.2.40") << 0 << QStringLiteral("pubring.kbx");
    QTest::newRow("2.4") << QByteArray("2.4.7") << 0 << QStringLiteral("pubring.kbx");
    QTest::newRow("1.4") << QByteArray("1.4.23") << 1 << QStringLiteral("secring.gpg");
    QTest::newRow("unreadable version") << QByteArray("x") << 1 << QStringLiteral("secring.gpg");
}

// gpg 2.1 and later name the public keyring at the head of the secret listing, so the text listing
// that only serves to learn it (and waits on the agent for every key) is left out; an older or
// unknown gpg is asked, and its secret keyring is watched for the secret listing alone.
void TestKeyStoreListReloads::secretKeyringOnlyForOldGpg()
{
    QFETCH(QByteArray, version);
    QFETCH(int, secretRingRuns);
    QFETCH(QString, secretRing);
    QVERIFY(useHome("ifarg --version stdout gpg (GnuPG) " + version +
                    "\\n\n"
                    "ifarg --list-secret-keys append HOME/log secret run\n"
                    "ifarg --list-secret-keys stdout HOME/secring.gpg\\n----\\n\n"));
    QVERIFY(startList());
    // A secret keyring other than the one assumed may have changed before it was watched: its
    // listing is made once more.
    QTRY_COMPARE_WITH_TIMEOUT(seenAtUpdate.size(), secretRingRuns, timeoutMs);
    seenAtUpdate.clear();
    const QStringList log = home->log();
    QCOMPARE(log.count(QStringLiteral("secret run")) - log.count(QStringLiteral("secret start")),
             secretRingRuns);

    const int startUp = home->log().size();
    tellChanged(list.data(), home->path(secretRing));
    QTRY_COMPARE_WITH_TIMEOUT(seenAtUpdate.size(), 1, timeoutMs);
    const QStringList secretOnly = QStringList()
                                   << QStringLiteral("secret run") << QStringLiteral("secret start")
                                   << QStringLiteral("secret end");
    if (secretRing == QLatin1String("secring.gpg"))
        QCOMPARE(home->log().mid(startUp), secretOnly);
    else
        QCOMPARE(home->log().mid(startUp), secretOnly + (QStringList() << QStringLiteral("public start")
                                                                       << QStringLiteral("public end")));
}

// A reload that keeps failing is tried five times more, after 250 ms, 500 ms, 1 s, 2 s and 4 s; then
// only the next change starts one (a sixth try would come 8 s after the fifth).
void TestKeyStoreListReloads::retriesEndAfterFive()
{
    QVERIFY(useHome(failingListings));
    QVERIFY(startList());
    QVERIFY(home->write(QStringLiteral("fail"), QByteArray()));
    QElapsedTimer sinceChange;
    sinceChange.start();
    tellChanged(list.data(), home->path(QStringLiteral("trustdb.gpg")));
    QTRY_COMPARE_WITH_TIMEOUT(home->log().count(QStringLiteral("failed")), 6, timeoutMs);
    QTest::qWait(int(qMax<qint64>(0, 17000 - sinceChange.elapsed())));
    QCOMPARE(home->log().count(QStringLiteral("failed")), 6);
    QCOMPARE(seenAtUpdate.size(), 0);

    // A new change earns the reload its tries again.
    QVERIFY(QFile::remove(home->path(QStringLiteral("fail"))));
    tellChanged(list.data(), home->path(QStringLiteral("trustdb.gpg")));
    QTRY_COMPARE_WITH_TIMEOUT(seenAtUpdate.size(), 1, timeoutMs);
}

// Reloads from the agent: the public listing with keygrips and the agent's question run side by
// side. A change seen while the agent has not yet answered starts nothing until it has, and is not
// lost: the answer in hand is older than the change, so both are asked again, and the one
// storeUpdated(0) comes with the key the agent holds by then.
void TestKeyStoreListReloads::changeDuringAgentReload()
{
    QVERIFY(useHome(QByteArray(), true));
    QVERIFY(home->write(QStringLiteral("public.txt"), keyRecord("pub", "1111111111111111", "A")));
    QVERIFY(startList());
    QCOMPARE(entryIds(list.data()), QStringList() << QStringLiteral("1111111111111111p"));
    QCOMPARE(home->log().count(QStringLiteral("secret start")), 0);
    const int startUp = home->log().size();

    QVERIFY(home->hold(QStringLiteral("agent")));
    tellChanged(list.data(), home->path(QStringLiteral("pubring.kbx")));
    QTRY_COMPARE_WITH_TIMEOUT(home->log().count(QStringLiteral("public end")), 2, timeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(home->log().count(QStringLiteral("agent start")), 2, timeoutMs);
    // The agent, asked already, gets the key; then the change is seen.
    QVERIFY(home->write(QStringLiteral("agent.txt"), agentAnswer({"1111111111111111"})));
    tellChanged(list.data(), home->path(QStringLiteral("pubring.kbx")));
    QTest::qWait(300);
    QCOMPARE(home->log().mid(startUp).count(QStringLiteral("public start")), 1);
    QCOMPARE(seenAtUpdate.size(), 0);

    QVERIFY(home->open(QStringLiteral("agent")));
    QTRY_COMPARE_WITH_TIMEOUT(seenAtUpdate.size(), 1, timeoutMs);
    QCOMPARE(seenAtUpdate.first(), QStringList() << QStringLiteral("1111111111111111s"));
    QCOMPARE(home->log().mid(startUp).count(QStringLiteral("public start")), 2);
    QCOMPARE(home->log().mid(startUp).count(QStringLiteral("agent start")), 2);
    QCOMPARE(home->log().count(QStringLiteral("secret start")), 0);
    QTest::qWait(500);
    QCOMPARE(seenAtUpdate.size(), 1);
}

// An agent answer that cannot be trusted during a reload: gpg's own secret listing gives the secret
// keys for that reload and every later one, and the agent is not asked again.
void TestKeyStoreListReloads::agentFailsDuringReload()
{
    QVERIFY(useHome(QByteArray(), true));
    QVERIFY(home->write(QStringLiteral("public.txt"), keyRecord("pub", "1111111111111111", "A")));
    QVERIFY(home->write(QStringLiteral("agent.txt"), agentAnswer({"1111111111111111"})));
    QVERIFY(startList());
    QCOMPARE(entryIds(list.data()), QStringList() << QStringLiteral("1111111111111111s"));

    // A restricted connection: the agent hides its keys.
    QVERIFY(home->write(QStringLiteral("agent.txt"), "OK\nOK\n"));
    QVERIFY(home->write(QStringLiteral("public.txt"), keyRecord("pub", "1111111111111111", "A") +
                                                          keyRecord("pub", "2222222222222222", "B")));
    QVERIFY(home->write(QStringLiteral("secret.txt"), keyRecord("sec", "1111111111111111", "A") +
                                                          keyRecord("sec", "2222222222222222", "B")));
    const int agentRuns = home->log().count(QStringLiteral("agent start"));
    tellChanged(list.data(), home->path(QStringLiteral("pubring.kbx")));
    QTRY_COMPARE_WITH_TIMEOUT(seenAtUpdate.size(), 1, timeoutMs);
    const QStringList both = QStringList()
                             << QStringLiteral("1111111111111111s") << QStringLiteral("2222222222222222s");
    QCOMPARE(seenAtUpdate.first(), both);
    QCOMPARE(home->log().count(QStringLiteral("agent start")), agentRuns + 1);
    QCOMPARE(home->log().count(QStringLiteral("secret start")), 1);

    QVERIFY(home->write(QStringLiteral("secret.txt"), keyRecord("sec", "2222222222222222", "B")));
    tellChanged(list.data(), home->path(QStringLiteral("pubring.kbx")));
    QTRY_COMPARE_WITH_TIMEOUT(seenAtUpdate.size(), 2, timeoutMs);
    QCOMPARE(seenAtUpdate.at(1),
             QStringList() << QStringLiteral("1111111111111111p") << QStringLiteral("2222222222222222s"));
    QCOMPARE(home->log().count(QStringLiteral("agent start")), agentRuns + 1);
    QCOMPARE(home->log().count(QStringLiteral("secret start")), 2);
}

// A key listed twice (gpg lists a key once per keyring that holds it): a lookup by its primary id
// or a subkey id, and its entry, give the first record, as a scan in listing order would.
void TestKeyStoreListReloads::firstRecordOfAnIdWins()
{
    const QByteArray subkey = "sub:u:255:18:3333333333333333:1735689600::::::e::::::23:\n";
    QByteArray first = keyRecord("pub", "1111111111111111", "First") + subkey;
    QByteArray second = keyRecord("pub", "1111111111111111", "Second") + subkey;
    QVERIFY(home->write(QStringLiteral("public.txt"), first + second));
    QVERIFY(home->write(QStringLiteral("secret.txt"),
                        first.replace("pub:", "sec:").replace("sub:", "ssb:") +
                            second.replace("pub:", "sec:").replace("sub:", "ssb:")));
    QVERIFY(startList());
    for (const char *id : {"1111111111111111", "3333333333333333"}) {
        QCOMPARE(list->publicKeyByAnyId(QLatin1String(id)).userIds(), QStringList(QStringLiteral("First")));
        QCOMPARE(list->secretKeyByAnyId(QLatin1String(id)).userIds(), QStringList(QStringLiteral("First")));
    }
    QScopedPointer<VESK::KeyStoreEntryContext> entry(list->entry(0, QStringLiteral("1111111111111111")));
    QVERIFY(entry);
    QCOMPARE(entry->pgpPublicKey().userIds(), QStringList(QStringLiteral("First")));
    QCOMPARE(entry->pgpSecretKey().userIds(), QStringList(QStringLiteral("First")));
}

QTEST_GUILESS_MAIN(TestKeyStoreListReloads)
#include "tst_keystorelist_reloads.moc"
