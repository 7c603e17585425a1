// SPDX-License-Identifier: LGPL-2.1-or-later
// The contexts under faults: a gpg that cannot be run, crashes, hangs or dies at a prompt, seen
// through the key store list and the message context; and key imports, over and over, that must
// leave no temporary file, descriptor or process behind.

#include "fixturekeys.h"
#include "mykeystorelist.h"
#include "mymessagecontext.h"
#include "mypgpkeycontext.h"
#include "providertest.h"
#include "testsupport.h"

#include <vesk/askers.h>

#include <QtTest>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

#include <sys/types.h>
#include <unistd.h>

using namespace gpgVESKPlugin;

namespace {

using ProviderTest::NullProvider;

const int RunTimeout = 30000;

// The "gpg" the contexts find on PATH for as long as this object lives: none, one that cannot be
// run, or the fake.
class GpgOnPath
{
public:
    explicit GpgOnPath(const QString &kind) : m_oldPath(qgetenv("PATH"))
    {
        const QString gpg = m_dir.path() + QStringLiteral("/gpg");
        if (kind == QLatin1String("not-executable")) {
            QFile f(gpg);
            m_valid = f.open(QIODevice::WriteOnly) && f.write("#!/bin/sh\nexit 0\n") > 0;
            f.close();
            m_valid = m_valid && f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        } else if (kind == QLatin1String("directory")) {
            m_valid = QDir().mkdir(gpg);
        } else if (kind == QLatin1String("not-a-program")) {
            QFile f(gpg);
            static const char bytes[] = "\x7f\x45\x4c\x46\x02\x01\x01\x00 not really a program";
            m_valid = f.open(QIODevice::WriteOnly) && f.write(bytes, sizeof(bytes) - 1) > 0;
            f.close();
            m_valid = m_valid && f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner);
        } else if (kind == QLatin1String("fake")) {
            m_valid = QFile::link(TestSupport::fakeGpgPath(), gpg);
        } else {
            m_valid = m_dir.isValid(); // missing
        }
        qputenv("PATH", QFile::encodeName(m_dir.path()));
    }
    ~GpgOnPath() { qputenv("PATH", m_oldPath); }
    GpgOnPath(const GpgOnPath &) = delete;
    GpgOnPath &operator=(const GpgOnPath &) = delete;

    bool isValid() const { return m_valid; }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
    bool m_valid = false;
};

bool gone(qint64 pid)
{
    return pid > 0 && !TestSupport::childProcesses().contains(pid);
}

QStringList tempListing()
{
    QStringList names = QDir(QDir::tempPath())
                            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// The entries of the temporary directory that are not in before, with what lies below them.
QString leftovers(const QStringList &before)
{
    QStringList out;
    for (const QString &name : tempListing()) {
        if (before.contains(name))
            continue;
        out << name;
        QDirIterator it(QDir::tempPath() + QLatin1Char('/') + name,
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QStringLiteral("  ") + it.next();
    }
    return out.join(QLatin1Char('\n'));
}

bool finish(MyMessageContext &m, bool sync)
{
    return ProviderTest::finishMessage(m, sync, RunTimeout);
}

void startDecrypt(MyMessageContext &m)
{
    m.start(VESK::SecureMessage::Binary, VESK::MessageContext::Decrypt);
    m.update(QByteArray("not really a message"));
    m.end();
}

} // namespace

class TestFaultsContexts : public QObject
{
    Q_OBJECT

    NullProvider provider;
    std::unique_ptr<QTemporaryDir> privateTemp;
    QByteArray oldTmpDir;
    bool hadTmpDir = false;

private Q_SLOTS:
    void initTestCase()
    {
        // Every temporary file of this program and of its gpg runs lands here, so that a listing
        // before and after shows ours alone.
        hadTmpDir = qEnvironmentVariableIsSet("TMPDIR");
        oldTmpDir = qgetenv("TMPDIR");
        privateTemp.reset(new QTemporaryDir(QDir::tempPath() + QStringLiteral("/faultsctx-XXXXXX")));
        QVERIFY(privateTemp->isValid());
        qputenv("TMPDIR", QFile::encodeName(privateTemp->path()));
    }

    void cleanupTestCase()
    {
        if (hadTmpDir)
            qputenv("TMPDIR", oldTmpDir);
        else
            qunsetenv("TMPDIR");
        privateTemp.reset();
    }

    void cleanup() { QTRY_COMPARE_WITH_TIMEOUT(TestSupport::childProcesses(), QList<qint64>(), RunTimeout); }

    void keyStoreListWithoutUsableGpg_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("storeOffered");
        QTest::newRow("missing") << QStringLiteral("missing") << QByteArray() << false;
        QTest::newRow("not executable") << QStringLiteral("not-executable") << QByteArray() << false;
        QTest::newRow("directory") << QStringLiteral("directory") << QByteArray() << false;
        QTest::newRow("not a program") << QStringLiteral("not-a-program") << QByteArray() << false;
        QTest::newRow("crashes") << QStringLiteral("fake") << QByteArray("kill 9\n") << false;
        QTest::newRow("fails") << QStringLiteral("fake") << QByteArray("stderr gpg: broken\\n\nexit 2\n")
                               << false;
        // A gpg that exits with 0 is believed: its first output line is the keyring path, and a
        // listing without records is an empty keyring.
        QTest::newRow("speaks nonsense")
            << QStringLiteral("fake")
            << QByteArray("stdout \\xff\\xfe\\0nonsense\\n\nstderr \\0\\xff\nexit 0\n") << true;
    }

    // Start-up ends, once, with no store on offer (or none with keys) and the reason in the
    // diagnostic text.
    void keyStoreListWithoutUsableGpg()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, script);
        QFETCH(bool, storeOffered);
        TestSupport::FakeGpg fake(script);
        GpgOnPath gpg(kind);
        QVERIFY(gpg.isValid());

        MyKeyStoreList list(&provider);
        QSignalSpy busyEnd(&list, &VESK::KeyStoreListContext::busyEnd);
        QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
        QSignalSpy diagnostics(&list, &VESK::KeyStoreListContext::diagnosticText);
        list.start();
        QVERIFY(busyEnd.wait(RunTimeout));
        QTest::qWait(100);
        QCOMPARE(busyEnd.count(), 1);
        QCOMPARE(updated.count(), 0);
        QCOMPARE(list.keyStores().isEmpty(), !storeOffered);
        QVERIFY(list.entryList(0).isEmpty());
        QString text;
        for (const QList<QVariant> &args : diagnostics)
            text += args.at(0).toString();
        QVERIFY(!text.isEmpty());
        if (!storeOffered)
            QVERIFY2(text.contains(QStringLiteral("GpgAction error: ")), qPrintable(text));
        QTRY_COMPARE_WITH_TIMEOUT(TestSupport::childProcesses(), QList<qint64>(), RunTimeout);
    }

    // Destroying the list while its start-up gpg hangs ends that gpg.
    void keyStoreListDestroyedWhileGpgHangs()
    {
        TestSupport::FakeGpg fake("hang\n");
        GpgOnPath gpg(QStringLiteral("fake"));
        QVERIFY(gpg.isValid());
        qint64 pid = 0;
        {
            MyKeyStoreList list(&provider);
            QSignalSpy busyEnd(&list, &VESK::KeyStoreListContext::busyEnd);
            list.start();
            QTRY_VERIFY_WITH_TIMEOUT((pid = fake.pid()) > 0, RunTimeout);
            QVERIFY(!gone(pid));
            QCOMPARE(busyEnd.count(), 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(gone(pid), RunTimeout);
    }

    void messageWithoutUsableGpg_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("sync");
        for (const char *kind : {"missing", "not-executable", "directory", "not-a-program"}) {
            QTest::addRow("%s, async", kind) << QString::fromLatin1(kind) << false;
            QTest::addRow("%s, sync", kind) << QString::fromLatin1(kind) << true;
        }
    }

    void messageWithoutUsableGpg()
    {
        QFETCH(QString, kind);
        QFETCH(bool, sync);
        GpgOnPath gpg(kind);
        QVERIFY(gpg.isValid());
        MyMessageContext m(&provider);
        startDecrypt(m);
        QVERIFY(finish(m, sync));
        QVERIFY(!m.success());
        QVERIFY(m.read().isEmpty());
        QVERIFY2(m.diagnosticText().contains(QStringLiteral("GpgAction error: ErrorProcess")),
                 qPrintable(m.diagnosticText()));
    }

    void messageGpgDies_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<int>("signal");
        QTest::newRow("async, killed") << false << int(SIGKILL);
        QTest::newRow("sync, killed") << true << int(SIGKILL);
        QTest::newRow("async, terminated") << false << int(SIGTERM);
        QTest::newRow("sync, terminated") << true << int(SIGTERM);
    }

    // gpg dies while the user is being asked; the answer then goes nowhere and the run fails.
    void messageGpgDies()
    {
        QFETCH(bool, sync);
        QFETCH(int, signal);
        TestSupport::FakeGpg fake("status USERID_HINT 0011223344556677 Some One\n"
                                  "status GET_HIDDEN passphrase.enter\nreadcommand\n"
                                  "status DECRYPTION_OKAY\nstdout plain\nexit 0\n");
        GpgOnPath gpg(QStringLiteral("fake"));
        QVERIFY(gpg.isValid());
        int asked = 0;
        qint64 victim = 0;
        VESK::CallbackHandler handler;
        handler.setPasswordCallback([&](const VESK::Event &, VESK::SecureArray *password) {
            ++asked;
            // The prompt looked the key up with listings of its own (the fake's records are theirs
            // now); they have ended, and the run that asks is the one child left.
            const QList<qint64> children = TestSupport::childProcesses();
            if (children.size() == 1) {
                victim = children.first();
                ::kill(pid_t(victim), signal);
            }
            *password = VESK::SecureArray("too late");
            return true;
        });
        handler.start();

        MyMessageContext m(&provider);
        startDecrypt(m);
        QVERIFY(finish(m, sync));
        QCOMPARE(asked, 1);
        QVERIFY(victim > 0);
        QVERIFY(!m.success());
        QVERIFY(m.read().isEmpty());
        QVERIFY2(m.diagnosticText().contains(QStringLiteral("GpgAction error: ErrorProcess")),
                 qPrintable(m.diagnosticText()));
        QTRY_VERIFY_WITH_TIMEOUT(gone(victim), RunTimeout);
    }

    void messageDestroyedWhileGpgRuns_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::newRow("gpg never ends") << QByteArray("status READY\nhang\n");
        // The user is still being asked: the handler never answers.
        QTest::newRow("prompt unanswered")
            << QByteArray("status USERID_HINT 0011223344556677 Some One\nstatus GET_HIDDEN passphrase.enter\n"
                          "status READY\nreadcommand\nhang\n");
    }

    // The host gives up a message whose gpg never ends: the gpg goes with it, and a late answer
    // for the abandoned prompt is harmless.
    void messageDestroyedWhileGpgRuns()
    {
        QFETCH(QByteArray, script);
        TestSupport::FakeGpg fake(script);
        GpgOnPath gpg(QStringLiteral("fake"));
        QVERIFY(gpg.isValid());
        VESK::EventHandler handler;
        QList<int> pending;
        connect(&handler, &VESK::EventHandler::eventReady, this,
                [&](int id, const VESK::Event &) { pending << id; });
        handler.start();

        qint64 pid = 0;
        {
            MyMessageContext m(&provider);
            QSignalSpy updated(&m, &VESK::MessageContext::updated);
            startDecrypt(m);
            QTRY_VERIFY_WITH_TIMEOUT((pid = fake.pid()) > 0, RunTimeout);
            if (script.contains("GET_HIDDEN")) {
                QTRY_COMPARE_WITH_TIMEOUT(pending.size(), 1, RunTimeout);
                // The prompt's key listing ran the fake too (it hangs there until its time runs out)
                // and took over its records; once it is gone, the run that asks is the one child.
                QTRY_COMPARE_WITH_TIMEOUT(TestSupport::childProcesses().size(), 1, RunTimeout);
                pid = TestSupport::childProcesses().value(0);
            } else {
                QTest::qWait(50);
            }
            QVERIFY(!m.finished());
            QVERIFY(!gone(pid));
        }
        QTRY_VERIFY_WITH_TIMEOUT(gone(pid), RunTimeout);
        for (int id : pending)
            handler.submitPassword(id, VESK::SecureArray("late"));
        QTest::qWait(50);
    }

    // Key imports each make a temporary home with keyrings and an agent; none of it may stay.
    void manyKeyImports()
    {
        VESK_SKIP_ON_GPG_SQ("it has no --export-secret-keys (\"not yet implemented\")");
        QByteArray bobPublic, bobSecret;
        {
            TestSupport::TestHome fixture;
            QVERIFY(fixture.isValid());
            QCOMPARE(fixture.gpg(QStringList{QStringLiteral("--export"), QLatin1String(Fixture::BobId)},
                                 QByteArray(), &bobPublic),
                     0);
            QCOMPARE(fixture.gpg(
                         QStringList{QStringLiteral("--export-secret-keys"), QLatin1String(Fixture::BobId)},
                         QByteArray(), &bobSecret),
                     0);
        }
        QVERIFY(!bobPublic.isEmpty());
        QVERIFY(!bobSecret.isEmpty());
        // Public keys, secret keys (through the import home's agent) and data that is no key.
        const auto importOnce = [&](int n) {
            MyPGPKeyContext key(&provider);
            if (n % 3 == 2)
                return key.fromBinary(QByteArray("no key at all")) == VESK::ErrorDecode;
            return key.fromBinary(n % 3 == 0 ? bobPublic : bobSecret) == VESK::ConvertGood &&
                   key.props()->keyId == QLatin1String(Fixture::BobId) && !key.toBinary().isEmpty();
        };
        QVERIFY(importOnce(0));

        const int fds = TestSupport::openDescriptorCount();
        const QStringList temp = tempListing();
        for (int n = 0; n < 50; ++n)
            QVERIFY2(importOnce(n), qPrintable(QString::number(n)));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY2(tempListing() == temp, qPrintable(leftovers(temp)));
        QCOMPARE(TestSupport::openDescriptorCount(), fds);
        QCOMPARE(TestSupport::childProcesses(), QList<qint64>());
    }
};

QTEST_GUILESS_MAIN(TestFaultsContexts)
#include "tst_faults_contexts.moc"
