// SPDX-License-Identifier: LGPL-2.1-or-later
// The key store list learning its secret keys from the agent's keygrips, against the real gpg: the
// entries are those of gpg's own secret listing, and whenever the agent's answer cannot be trusted
// (a forwarded agent, answers the real agent cannot be made to give, given by the fake gpg as
// gpg-connect-agent) gpg's own secret listing runs instead, at start-up and for reloads.

#include "fixturekeys.h"
#include "mykeystorelist.h"
#include "providertest.h"
#include "testsupport.h"

#include <QtTest>

#include <QStandardPaths>
#include <QTemporaryDir>

using namespace gpgVESKPlugin;

namespace {

using ProviderTest::NullProvider;

const int startTimeout = 30000;

// How the store reaches the agent in a case.
enum Agent {
    RealAgent,      // the real gpg-connect-agent beside the real gpg
    ForwardedAgent, // the home's agent socket leads to another home's restricted extra socket
    FakeAnswer,     // the fake gpg as gpg-connect-agent, answering the script
};

bool startAndWait(MyKeyStoreList *list)
{
    QSignalSpy busyEnd(list, &VESK::KeyStoreListContext::busyEnd);
    list->start();
    const bool ok = busyEnd.wait(startTimeout) || busyEnd.count() == 1;
    QCoreApplication::processEvents();
    return ok;
}

// Entry ids with their types, in entry list order.
QStringList entriesOf(MyKeyStoreList *list)
{
    QStringList out;
    const QList<VESK::KeyStoreEntryContext *> entries = list->entryList(0);
    for (VESK::KeyStoreEntryContext *e : entries) {
        out << QStringLiteral("%1 %2").arg(e->id()).arg(int(e->type()));
        delete e;
    }
    return out;
}

// The same, as gpg lists the home: type 3 for every key its secret listing has.
QStringList entriesByGpg(const TestSupport::TestHome &home)
{
    QStringList secret;
    QByteArray out;
    home.gpg(QStringList() << QStringLiteral("--with-colons") << QStringLiteral("--list-secret-keys"),
             QByteArray(), &out);
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith("sec:"))
            secret << QString::fromLatin1(line.split(':').value(4));
    }
    QStringList entries;
    home.gpg(QStringList() << QStringLiteral("--with-colons") << QStringLiteral("--list-public-keys"),
             QByteArray(), &out);
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith("pub:")) {
            const QString id = QString::fromLatin1(line.split(':').value(4));
            entries << QStringLiteral("%1 %2").arg(id).arg(secret.contains(id) ? 3 : 4);
        }
    }
    return entries;
}

// The keygrip of a key's primary part, from gpg's listing of the home.
QString primaryKeygrip(const TestSupport::TestHome &home, const char *fingerprint)
{
    QByteArray out;
    home.gpg(QStringList() << QStringLiteral("--with-colons") << QStringLiteral("--with-keygrip")
                           << QStringLiteral("--list-public-keys") << QLatin1String(fingerprint),
             QByteArray(), &out);
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith("grp:"))
            return QString::fromLatin1(line.split(':').value(9));
    }
    return QString();
}

// Removes a file when the test ends, however it ends.
struct RemovedAtEnd
{
    QString path;
    ~RemovedAtEnd() { QFile::remove(path); }
};

QStringList texts(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.at(0).toString();
    return out;
}

// gpg runs the list started, as the diagnostic text names them.
int runsWith(const QString &diagnostics, const QString &argument)
{
    return diagnostics.count(QRegularExpression(
        QStringLiteral("Running: \\[[^\\]]*%1").arg(QRegularExpression::escape(argument))));
}

// While it exists, PATH starts with a folder holding the real gpg and, as gpg-connect-agent, the
// fake gpg.
class FakeAgentBesideGpg
{
public:
    FakeAgentBesideGpg() : m_oldPath(qgetenv("PATH"))
    {
        const QString gpg = QStandardPaths::findExecutable(QStringLiteral("gpg"));
        m_ok = m_dir.isValid() && !gpg.isEmpty() && QFile::link(gpg, m_dir.filePath(QStringLiteral("gpg"))) &&
               QFile::link(TestSupport::fakeGpgPath(), m_dir.filePath(QStringLiteral("gpg-connect-agent")));
        qputenv("PATH", QFile::encodeName(m_dir.path()) + ':' + m_oldPath);
    }
    ~FakeAgentBesideGpg() { qputenv("PATH", m_oldPath); }
    bool isValid() const { return m_ok; }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
    bool m_ok = false;
};

// Whether the home's agent runs; asks without starting one.
bool agentRuns(const TestSupport::TestHome &home)
{
    QByteArray out;
    TestSupport::runProgram(QStringLiteral("gpg-connect-agent"),
                            QStringList() << QStringLiteral("--homedir") << home.path()
                                          << QStringLiteral("--no-autostart") << QStringLiteral("GETINFO pid")
                                          << QStringLiteral("/bye"),
                            QByteArray(), &out);
    return out.startsWith("D ");
}

// Appends a line to one of the home's option files.
bool appendOption(const TestSupport::TestHome &home, const QString &file, const QByteArray &line)
{
    QFile conf(home.path() + QLatin1Char('/') + file);
    return conf.open(QIODevice::Append) && conf.write(line + '\n') == line.size() + 1;
}

// Makes a secret key without a passphrase in the home; gpg's exit code.
int makeNewKey(const TestSupport::TestHome &home)
{
    return home.gpg(QStringList() << QStringLiteral("--passphrase") << QString()
                                  << QStringLiteral("--quick-gen-key")
                                  << QStringLiteral("New Key <new@example.org>") << QStringLiteral("ed25519")
                                  << QStringLiteral("sign") << QStringLiteral("never"));
}

} // namespace

class TestKeyStoreListAgent : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void secretKeysAsGpgListsThem_data();
    void secretKeysAsGpgListsThem();
    void olderGpg_data();
    void olderGpg();
    void reloadFromAgent();
    void reloadAfterUntrustedAnswer();
    void secretOnlyChanges_data();
    void secretOnlyChanges();
    void userOptionsOnStartingTheAgent_data();
    void userOptionsOnStartingTheAgent();
    void agentRefusesLoopback();

private:
    NullProvider provider;
};

void TestKeyStoreListAgent::secretKeysAsGpgListsThem_data()
{
    QTest::addColumn<int>("agent");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("primaryDeleted"); // Alice's primary secret key file removed
    QTest::addColumn<bool>("fromAgent");      // the store took the agent's keygrips

    const QByteArray none;
    QTest::newRow("agent") << int(RealAgent) << none << false << true;
    QTest::newRow("agent, primary secret deleted") << int(RealAgent) << none << true << true;
    QTest::newRow("forwarded agent") << int(ForwardedAgent) << none << false << false;
    QTest::newRow("forwarded agent, primary secret deleted") << int(ForwardedAgent) << none << true << false;
    // What the real tool answers for a forwarded agent of gpg 2.4 and 2.2, and answers it cannot be
    // made to give.
    QTest::newRow("restricted, gpg 2.4: no keys at all")
        << int(FakeAnswer) << QByteArray("stdout OK\\nOK\\n\n") << false << false;
    QTest::newRow("restricted, gpg 2.2")
        << int(FakeAnswer) << QByteArray("stdout OK\\nERR 67109115 Forbidden <GPG Agent>\\n\n") << false
        << false;
    QTest::newRow("not understood") << int(FakeAnswer)
                                    << QByteArray(
                                           "stdout ERR 67109120 False <GPG Agent>\\nS KEYINFO ?\\nOK\\n\n")
                                    << false << false;
    QTest::newRow("no agent")
        << int(FakeAnswer)
        << QByteArray(
               "stderr gpg-connect-agent: can't connect to the agent: IPC connect call failed\\n\nexit 1\n")
        << false << false;
    QTest::newRow("a good answer, but a failing tool")
        << int(FakeAnswer) << QByteArray("stdout ERR 67109120 False <GPG Agent>\\nOK\\n\nexit 2\n") << false
        << false;
    QTest::newRow("a crash") << int(FakeAnswer) << QByteArray("kill 11\n") << false << false;
}

void TestKeyStoreListAgent::secretKeysAsGpgListsThem()
{
    VESK_SKIP_ON_GPG_SQ("it ships no gpg-connect-agent, so none is beside the link named gpg that the "
                        "agent's keygrips are asked through");
    QFETCH(int, agent);
    QFETCH(QByteArray, answer);
    QFETCH(bool, primaryDeleted);
    QFETCH(bool, fromAgent);

    TestSupport::TestHome home;
    QVERIFY(home.isValid());
    if (primaryDeleted) {
        const QString grip = primaryKeygrip(home, Fixture::AliceFingerprint);
        QVERIFY(!grip.isEmpty());
        QVERIFY(QFile::remove(home.path() + QStringLiteral("/private-keys-v1.d/") + grip +
                              QStringLiteral(".key")));
    }

    // A forwarded agent: the home the store sees holds the keyring and, in place of the agent's
    // socket, libassuan's redirect to the restricted socket of the agent of the home with the keys.
    TestSupport::TestHome forwarded(true);
    QVERIFY(forwarded.isValid());
    // Before the home goes: its daemons are stopped through its agent socket, which is not its own.
    const RemovedAtEnd redirectFile{forwarded.path() + QStringLiteral("/S.gpg-agent")};
    if (agent == ForwardedAgent) {
        const QString extra = home.path() + QStringLiteral("/S.extra");
        gnupgHome::ThrowawayHome::stopDaemons(home.path());
        QFile conf(home.path() + QStringLiteral("/gpg-agent.conf"));
        QVERIFY(conf.open(QIODevice::Append));
        conf.write("extra-socket " + QFile::encodeName(extra) + '\n');
        conf.close();
        QCOMPARE(TestSupport::runProgram(QStringLiteral("gpg-connect-agent"),
                                         QStringList() << QStringLiteral("--homedir") << home.path()
                                                       << QStringLiteral("/bye")),
                 0);
        QVERIFY(QFileInfo::exists(extra));
        for (const char *name : {"/pubring.kbx", "/trustdb.gpg"})
            QVERIFY(QFile::copy(home.path() + QLatin1String(name), forwarded.path() + QLatin1String(name)));
        // A restricted agent refuses loopback pinentry, and gpg's listings then fail.
        QFile options(forwarded.path() + QStringLiteral("/gpg.conf"));
        QVERIFY(options.open(QIODevice::WriteOnly | QIODevice::Truncate));
        options.close();
        QFile redirect(redirectFile.path);
        QVERIFY(redirect.open(QIODevice::WriteOnly));
        redirect.write("%Assuan%\nsocket=" + QFile::encodeName(extra) + '\n');
    }
    TestSupport::TestHome &used = agent == ForwardedAgent ? forwarded : home;
    const QStringList expected = entriesByGpg(used);
    QVERIFY(expected.size() > 3);
    // gpg 2.2 through a forwarded agent leaves out the key whose secret is protected (Alice's).
    QVERIFY(expected.contains(QStringLiteral("%1 3").arg(QLatin1String(Fixture::BobId))));
    used.setAsGnupgHome();

    TestSupport::FakeGpg fake(answer);
    QScopedPointer<FakeAgentBesideGpg> fakeAgent(agent == FakeAnswer ? new FakeAgentBesideGpg : nullptr);
    QVERIFY(!fakeAgent || fakeAgent->isValid());

    MyKeyStoreList list(&provider);
    QSignalSpy diagnostics(&list, &VESK::KeyStoreListContext::diagnosticText);
    QVERIFY(startAndWait(&list));
    QCOMPARE(list.keyStores(), QList<int>() << 0);
    QCOMPARE(entriesOf(&list), expected);
    QVERIFY(!list.secretKeyByAnyId(QLatin1String(Fixture::BobSubkeyId)).isNull());

    const QString text = texts(diagnostics).join(QString());
    QCOMPARE(runsWith(text, QStringLiteral("KEYINFO --list")), 1);
    QCOMPARE(runsWith(text, QStringLiteral("--with-keygrip --list-public-keys")), 1);
    QCOMPARE(runsWith(text, QStringLiteral("--list-secret-keys")), fromAgent ? 0 : 1);
}

// A gpg older than 2.1 keeps its secret keys in a secret keyring, whatever an agent beside it
// holds: its own secret listing decides, also when its version comes last and when it does not
// know --with-keygrip. The fake plays gpg and gpg-connect-agent: the agent holds the secret of key
// 1111..., gpg's secret keyring that of 2222....
void TestKeyStoreListAgent::olderGpg_data()
{
    QTest::addColumn<QByteArray>("script");
    const QByteArray key1("pub:u:255:22:1111111111111111:1700000000:::u:::scSC:::::ed25519:::0:\\n"
                          "grp:::::::::1111111111111111111111111111111111111111:\\n");
    const QByteArray key2("pub:u:255:22:2222222222222222:1700000000:::u:::scSC:::::ed25519:::0:\\n"
                          "grp:::::::::2222222222222222222222222222222222222222:\\n");
    const QByteArray agent("ifarg /bye stdout ERR 67109120 False <GPG Agent>\\n"
                           "S KEYINFO 1111111111111111111111111111111111111111 D - - - C - - -\\nOK\\n\n");
    const QByteArray listings = "ifarg --with-colons ifarg --list-public-keys stdout " + key1 + key2 +
                                "\nifarg --with-colons ifarg --list-secret-keys stdout " +
                                QByteArray(key2).replace("pub:", "sec:") + "\n";
    QTest::newRow("version answered last")
        << QByteArray("ifarg --version sleep 300\nifarg --version stdout gpg (GnuPG) 1.4.23\\n\n") + agent +
               listings;
    QTest::newRow("no --with-keygrip") << QByteArray("ifarg --version stdout gpg (GnuPG) 1.4.23\\n\n"
                                                     "ifarg --with-keygrip stderr gpg: invalid option\\n\n"
                                                     "ifarg --with-keygrip exit 2\n") +
                                              agent + listings;
}

void TestKeyStoreListAgent::olderGpg()
{
    QFETCH(QByteArray, script);
    TestSupport::TestHome home;
    QVERIFY(home.isValid());
    home.setAsGnupgHome();
    TestSupport::FakeGpg fake(script);
    QTemporaryDir tools;
    QVERIFY(QFile::link(TestSupport::fakeGpgPath(), tools.filePath(QStringLiteral("gpg"))));
    QVERIFY(QFile::link(TestSupport::fakeGpgPath(), tools.filePath(QStringLiteral("gpg-connect-agent"))));
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(tools.path()) + ':' + oldPath);
    MyKeyStoreList list(&provider);
    const bool started = startAndWait(&list);
    qputenv("PATH", oldPath);
    QVERIFY(started);
    QCOMPARE(entriesOf(&list),
             (QStringList{QStringLiteral("1111111111111111 4"), QStringLiteral("2222222222222222 3")}));
}

// After a keyring change, one public listing and one agent question bring both listings up to date:
// a key made meanwhile shows as a secret key.
void TestKeyStoreListAgent::reloadFromAgent()
{
    VESK_SKIP_ON_GPG_SQ("it ships no gpg-connect-agent, so none is beside the link named gpg that the "
                        "agent's keygrips are asked through");
    TestSupport::TestHome home;
    QVERIFY(home.isValid());
    home.setAsGnupgHome();
    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));
    const int before = entriesOf(&list).size();

    QSignalSpy diagnostics(&list, &VESK::KeyStoreListContext::diagnosticText);
    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    QCOMPARE(makeNewKey(home), 0);
    // Making a key writes the keyring and then the trust database: one or two reloads.
    QVERIFY(updated.wait(startTimeout));
    QTest::qWait(1500);
    const QStringList entries = entriesOf(&list);
    QCOMPARE(entries.size(), before + 1);
    QCOMPARE(entries, entriesByGpg(home));

    const QString text = texts(diagnostics).join(QString());
    QVERIFY(runsWith(text, QStringLiteral("KEYINFO --list")) >= 1);
    QCOMPARE(runsWith(text, QStringLiteral("--list-secret-keys")), 0);
}

// An answer that could not be trusted at start-up is not asked for again: reloads run gpg's own
// secret listing.
void TestKeyStoreListAgent::reloadAfterUntrustedAnswer()
{
    VESK_SKIP_ON_GPG_SQ("it ships no gpg-connect-agent, so none is beside the link named gpg that the "
                        "agent's keygrips are asked through");
    TestSupport::TestHome home;
    QVERIFY(home.isValid());
    home.setAsGnupgHome();
    TestSupport::FakeGpg fake("stdout OK\\nOK\\n\n");
    FakeAgentBesideGpg fakeAgent;
    QVERIFY(fakeAgent.isValid());
    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));

    QSignalSpy diagnostics(&list, &VESK::KeyStoreListContext::diagnosticText);
    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    QCOMPARE(makeNewKey(home), 0);
    // Making a key writes the keyring and then the trust database: one or two reloads.
    QVERIFY(updated.wait(startTimeout));
    QTest::qWait(1500);
    QCOMPARE(entriesOf(&list), entriesByGpg(home));

    const QString text = texts(diagnostics).join(QString());
    QCOMPARE(runsWith(text, QStringLiteral("KEYINFO --list")), 0);
    QVERIFY(runsWith(text, QStringLiteral("--list-secret-keys")) >= 1);
}

void TestKeyStoreListAgent::secretOnlyChanges_data()
{
    QTest::addColumn<bool>("fromAgent");
    QTest::newRow("agent's keygrips") << true;
    QTest::newRow("gpg's secret listing") << false;
}

// Deleting a secret key whose public key stays, and importing a secret key whose public key is
// there, change only the agent's key folder: the store follows both, with a storeUpdated(0) each.
void TestKeyStoreListAgent::secretOnlyChanges()
{
    VESK_SKIP_ON_GPG_SQ("it has no --export-secret-keys (\"not yet implemented\")");
    QFETCH(bool, fromAgent);
    TestSupport::TestHome home;
    QVERIFY(home.isValid());
    home.setAsGnupgHome();
    QScopedPointer<TestSupport::FakeGpg> fake(fromAgent ? nullptr
                                                        : new TestSupport::FakeGpg("stdout OK\\nOK\\n\n"));
    QScopedPointer<FakeAgentBesideGpg> fakeAgent(fromAgent ? nullptr : new FakeAgentBesideGpg);
    QVERIFY(!fakeAgent || fakeAgent->isValid());
    QByteArray secretKey;
    QCOMPARE(home.gpg(QStringList() << QStringLiteral("--export-secret-keys")
                                    << QLatin1String(Fixture::BobFingerprint),
                      QByteArray(), &secretKey),
             0);
    QVERIFY(!secretKey.isEmpty());
    MyKeyStoreList list(&provider);
    QVERIFY(startAndWait(&list));
    const QString bob = QLatin1String(Fixture::BobId);
    QVERIFY(entriesOf(&list).contains(bob + QStringLiteral(" 3")));

    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    QCOMPARE(home.gpg(QStringList() << QStringLiteral("--yes") << QStringLiteral("--delete-secret-keys")
                                    << QLatin1String(Fixture::BobFingerprint)),
             0);
    QVERIFY(updated.wait(startTimeout));
    QTRY_VERIFY_WITH_TIMEOUT(entriesOf(&list).contains(bob + QStringLiteral(" 4")), startTimeout);
    QCOMPARE(entriesOf(&list), entriesByGpg(home));
    QVERIFY(list.secretKeyByAnyId(QLatin1String(Fixture::BobSubkeyId)).isNull());

    updated.clear();
    QCOMPARE(home.gpg(QStringList(QStringLiteral("--import")), secretKey), 0);
    QVERIFY(updated.wait(startTimeout));
    QTRY_VERIFY_WITH_TIMEOUT(entriesOf(&list).contains(bob + QStringLiteral(" 3")), startTimeout);
    QCOMPARE(entriesOf(&list), entriesByGpg(home));
    QVERIFY(!list.secretKeyByAnyId(QLatin1String(Fixture::BobSubkeyId)).isNull());
}

void TestKeyStoreListAgent::userOptionsOnStartingTheAgent_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("option");
    QTest::addColumn<bool>("startsNone"); // gpg starts no agent (2.2 and 2.4 alike)
    QByteArray version;
    TestSupport::runProgram(QStringLiteral("gpg"), QStringList(QStringLiteral("--version")), QByteArray(),
                            &version);
    const QList<QByteArray> number = version.split('\n').value(0).split(' ').value(2).split('.');
    const QString versioned =
        QStringLiteral("gpg.conf-%1.%2")
            .arg(QString::fromLatin1(number.value(0)), QString::fromLatin1(number.value(1)));
    const QByteArray agent = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("gpg-agent")));
    QTest::newRow("gpg.conf: no-autostart")
        << QStringLiteral("gpg.conf") << QByteArray("no-autostart") << true;
    QTest::newRow("indented") << QStringLiteral("gpg.conf") << QByteArray("  no-autostart") << true;
    // gpg reads the versioned file in place of gpg.conf.
    QTest::newRow("versioned gpg.conf") << versioned << QByteArray("no-autostart") << true;
    // gpg 2.4 reads it from common.conf, 2.2 does not: the store gives gpg's answer either way.
    QTest::newRow("common.conf") << QStringLiteral("common.conf") << QByteArray("no-autostart") << false;
    QTest::newRow("agent-program") << QStringLiteral("gpg.conf") << "agent-program " + agent << false;
    QTest::newRow("commented out") << QStringLiteral("gpg.conf") << QByteArray("#no-autostart") << false;
}

// The user's options on starting the agent, with no agent running: the store lists the secret keys
// gpg lists and leaves an agent running only where gpg would have started one; once an agent runs,
// a reload learns the secret keys from it.
void TestKeyStoreListAgent::userOptionsOnStartingTheAgent()
{
    VESK_SKIP_ON_GPG_SQ("it ships no gpg-connect-agent, so none is beside the link named gpg that the "
                        "agent's keygrips are asked through");
    QFETCH(QString, file);
    QFETCH(QByteArray, option);
    QFETCH(bool, startsNone);
    TestSupport::TestHome home;
    QVERIFY(home.isValid());
    if (file.startsWith(QLatin1String("gpg.conf-")))
        QVERIFY(
            QFile::copy(home.path() + QStringLiteral("/gpg.conf"), home.path() + QLatin1Char('/') + file));
    QVERIFY(appendOption(home, file, option));
    home.setAsGnupgHome();

    // gpg's own answer, from a home that is the same but for the agent it may leave running.
    gnupgHome::ThrowawayHome::stopDaemons(home.path());
    QVERIFY(!agentRuns(home));
    const QStringList byGpg = entriesByGpg(home);
    const bool gpgStartedOne = agentRuns(home);
    if (startsNone)
        QVERIFY(!gpgStartedOne);
    gnupgHome::ThrowawayHome::stopDaemons(home.path());
    QVERIFY(!agentRuns(home));

    MyKeyStoreList list(&provider);
    QSignalSpy diagnostics(&list, &VESK::KeyStoreListContext::diagnosticText);
    QVERIFY(startAndWait(&list));
    QCOMPARE(entriesOf(&list), byGpg);
    QCOMPARE(agentRuns(home), gpgStartedOne);
    if (gpgStartedOne)
        return;
    QVERIFY(!entriesOf(&list).join(QLatin1Char(',')).contains(QLatin1String(" 3")));

    // The user starts the agent (gpg-connect-agent of gpg 2.4 honours common.conf and would not):
    // the next change is listed from it.
    QCOMPARE(TestSupport::runProgram(QStringLiteral("gpg-agent"),
                                     QStringList() << QStringLiteral("--homedir") << home.path()
                                                   << QStringLiteral("--daemon")),
             0);
    QVERIFY(agentRuns(home));
    diagnostics.clear();
    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    QCOMPARE(makeNewKey(home), 0);
    QVERIFY(updated.wait(startTimeout));
    QTest::qWait(1500);
    QCOMPARE(entriesOf(&list), entriesByGpg(home));
    QVERIFY(entriesOf(&list).contains(QStringLiteral("%1 3").arg(QLatin1String(Fixture::BobId))));
    const QString text = texts(diagnostics).join(QString());
    QVERIFY(runsWith(text, QStringLiteral("KEYINFO --list")) >= 1);
    QCOMPARE(runsWith(text, QStringLiteral("--list-secret-keys")), 0);
}

// The fixture's options ask for loopback pinentry; an agent that refuses it makes gpg's secret
// listing fail (gpg 2.2 leaves out the key with a passphrase and exits with 2) while the agent names
// every key: gpg's own listing decides.
void TestKeyStoreListAgent::agentRefusesLoopback()
{
    TestSupport::TestHome home;
    QVERIFY(home.isValid());
    gnupgHome::ThrowawayHome::stopDaemons(home.path());
    QVERIFY(appendOption(home, QStringLiteral("gpg-agent.conf"), "no-allow-loopback-pinentry"));
    home.setAsGnupgHome();
    const int gpgExit =
        home.gpg(QStringList() << QStringLiteral("--with-colons") << QStringLiteral("--list-secret-keys"));

    MyKeyStoreList list(&provider);
    QSignalSpy diagnostics(&list, &VESK::KeyStoreListContext::diagnosticText);
    QVERIFY(startAndWait(&list));
    QCOMPARE(list.keyStores().isEmpty(), gpgExit != 0);
    if (gpgExit == 0)
        QCOMPARE(entriesOf(&list), entriesByGpg(home));
    const QString text = texts(diagnostics).join(QString());
    QCOMPARE(runsWith(text, QStringLiteral("KEYINFO --list")), 0);
    QCOMPARE(runsWith(text, QStringLiteral("--list-secret-keys")), 1);
}

QTEST_GUILESS_MAIN(TestKeyStoreListAgent)
#include "tst_keystorelist_agent.moc"
