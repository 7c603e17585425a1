// SPDX-License-Identifier: LGPL-2.1-or-later
// vesk-pgp as a person uses it: the built program run as a process against a copy of the fixture
// GnuPG home, with the real gpg and the real plug-in.

#include "fixturekeys.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

// Runs without a controlling terminal, as in CI, so that a prompt can never wait for a person
// at the terminal that runs the tests.
class NoTerminalProcess : public QProcess
{
public:
    NoTerminalProcess()
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        setChildProcessModifier([] { ::setsid(); });
#endif
    }

protected:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    void setupChildProcess() override
    {
        ::setsid();
    }
#endif
};

struct Run
{
    int code = -1;
    QByteArray out;
    QByteArray err;
};

QByteArray fixtureFile(const QString &name)
{
    QFile f(TestSupport::fixturePath() + QStringLiteral("/messages/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestVeskPgp : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_files;
    QScopedPointer<TestSupport::TestHome> m_home;
    QString m_pathOverride;

    // vesk-pgp --homedir HOME args, with input on standard input.
    Run pgp(const QStringList &args, const QByteArray &input = QByteArray(), int timeoutMs = 120000)
    {
        NoTerminalProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("GPG_TTY"));
        if (!m_pathOverride.isEmpty())
            env.insert(QStringLiteral("PATH"), m_pathOverride);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VESK_PGP_PATH), QStringList()
                                                   << QStringLiteral("--homedir") << m_home->path() << args);
        Run r;
        if (!p.waitForStarted())
            return r;
        p.write(input);
        p.closeWriteChannel();
        if (!p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return r;
    }

    QString file(const QString &name, const QByteArray &content)
    {
        const QString path = m_files.path() + QLatin1Char('/') + name;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    static QStringList passphraseOnStdin()
    {
        return QStringList() << QStringLiteral("--passphrase-fd") << QStringLiteral("0");
    }
    static QByteArray alicePassphrase() { return QByteArray(Fixture::AlicePassphrase) + '\n'; }

    QJsonObject json(const Run &r)
    {
        QJsonParseError e;
        const QJsonDocument doc = QJsonDocument::fromJson(r.out, &e);
        if (e.error != QJsonParseError::NoError)
            qWarning("not JSON: %s", r.out.constData());
        return doc.object();
    }

    QStringList keyIds(const Run &keysJson)
    {
        QStringList ids;
        for (const QJsonValue &k : json(keysJson).value(QStringLiteral("keys")).toArray())
            ids << k.toObject().value(QStringLiteral("keyId")).toString();
        return ids;
    }

private Q_SLOTS:
    void init()
    {
        m_home.reset(new TestSupport::TestHome);
        QVERIFY(m_home->isValid());
        QVERIFY(m_files.isValid());
    }
    void cleanup() { m_home.reset(); }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        auto row = [](const char *name, const QString &args, const char *message) {
            QTest::newRow(name) << args.split(QLatin1Char(' '), Qt::SkipEmptyParts)
                                << QString::fromUtf8(message);
        };
        row("no command", QString(), "Usage: vesk-pgp");
        row("unknown command", QStringLiteral("frobnicate"), "vesk-pgp: unknown command 'frobnicate'");
        row("unknown option", QStringLiteral("keys --bogus"), "vesk-pgp: keys: unknown option '--bogus'");
        row("option of another command", QStringLiteral("keys --armor"), "unknown option '--armor'");
        row("missing value", QStringLiteral("encrypt -r"), "option --recipient needs a value");
        row("flag with a value", QStringLiteral("keys --json=yes"), "option --json takes no value");
        row("encrypt without recipient", QStringLiteral("encrypt"), "vesk-pgp: encrypt: no recipient given");
        row("sign without key", QStringLiteral("sign"), "vesk-pgp: sign: no signing key given");
        row("clear and detach", QStringLiteral("sign -u alice --clear --detach"), "exclude each other");
        row("export without key", QStringLiteral("export"), "vesk-pgp: export: missing KEYID");
        row("two files", QStringLiteral("decrypt a b"), "unexpected argument 'b'");
        row("repeated option", QStringLiteral("sign -u a -u b"), "option --local-user given twice");
        row("bad descriptor", QStringLiteral("--passphrase-fd x keys"),
            "--passphrase-fd needs a descriptor number");
        row("closed descriptor", QStringLiteral("--passphrase-fd 77 keys"), "descriptor 77 is not open");
        row("help for nothing", QStringLiteral("help frobnicate"), "unknown command 'frobnicate'");
    }
    void usageErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Run r = pgp(args);
        QCOMPARE(r.code, 2);
        QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
    }

    void missingHomeIsUsageError()
    {
        NoTerminalProcess p;
        p.start(QStringLiteral(VESK_PGP_PATH), QStringList() << QStringLiteral("--homedir")
                                                             << m_files.path() + QStringLiteral("/nowhere")
                                                             << QStringLiteral("keys"));
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(p.readAllStandardError().contains("no such directory"));
    }

    void help_data()
    {
        QTest::addColumn<QString>("command");
        for (const char *c : {"info", "keys", "show", "import", "export", "delete", "encrypt", "decrypt",
                              "sign", "verify", "watch", "demo"})
            QTest::newRow(c) << QString::fromLatin1(c);
    }
    void help()
    {
        QFETCH(QString, command);
        const Run viaOption = pgp(QStringList() << command << QStringLiteral("--help"));
        QCOMPARE(viaOption.code, 0);
        QVERIFY(viaOption.out.startsWith("Usage: vesk-pgp " + command.toLatin1()));
        const Run viaHelp = pgp(QStringList() << QStringLiteral("help") << command);
        QCOMPARE(viaHelp.code, 0);
        QCOMPARE(viaHelp.out, viaOption.out);
        const Run general = pgp(QStringList() << QStringLiteral("help"));
        QVERIFY(general.out.contains("  " + command.toLatin1() + " "));
    }

    void info()
    {
        const Run r = pgp(QStringList() << QStringLiteral("info"));
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("vesk-gnupg"), r.out.constData());
        QVERIFY(r.out.contains("pgpkey openpgp keystorelist"));
        QVERIFY(r.out.contains("(0x20000)"));
        QVERIFY(r.out.contains("gpg (GnuPG) "));
    }

    void keysText()
    {
        const Run r = pgp(QStringList() << QStringLiteral("keys"));
        QCOMPARE(r.code, 0);
        const QString out = QString::fromUtf8(r.out);
        QVERIFY(out.contains(QStringLiteral("sec  0x%1").arg(QLatin1String(Fixture::AliceId))));
        QVERIFY(out.contains(QStringLiteral("pub  0x%1").arg(QLatin1String(Fixture::CarolId))));
        QVERIFY(out.contains(QLatin1String(Fixture::AliceFingerprint)));
        QVERIFY(out.contains(QString::fromUtf8(Fixture::JoergUid)));
        QVERIFY(out.contains(QStringLiteral("expired 2020-01-02")));
    }

    void keysJson()
    {
        const Run all = pgp(QStringList() << QStringLiteral("keys") << QStringLiteral("--json"));
        QCOMPARE(all.code, 0);
        const QStringList ids = keyIds(all);
        QVERIFY(ids.contains(QLatin1String(Fixture::DaveId)));
        for (const QJsonValue &v : json(all).value(QStringLiteral("keys")).toArray()) {
            const QJsonObject k = v.toObject();
            if (k.value(QStringLiteral("keyId")).toString() == QLatin1String(Fixture::EveId)) {
                QCOMPARE(k.value(QStringLiteral("expires")).toString(),
                         QStringLiteral("2020-01-02T00:00:00Z"));
                QCOMPARE(k.value(QStringLiteral("secret")).toBool(), false);
            }
            if (k.value(QStringLiteral("keyId")).toString() == QLatin1String(Fixture::DaveId))
                QCOMPARE(k.value(QStringLiteral("trusted")).toBool(), false);
            if (k.value(QStringLiteral("keyId")).toString() == QLatin1String(Fixture::AliceId)) {
                QCOMPARE(k.value(QStringLiteral("fingerprint")).toString(),
                         QLatin1String(Fixture::AliceFingerprint));
                QCOMPARE(k.value(QStringLiteral("userIds")).toArray().first().toString(),
                         QLatin1String(Fixture::AliceUid));
                QVERIFY(k.value(QStringLiteral("expires")).isNull());
            }
        }
        const Run secret = pgp(QStringList() << QStringLiteral("keys") << QStringLiteral("--secret")
                                             << QStringLiteral("--json"));
        QStringList secretIds = keyIds(secret);
        secretIds.sort();
        QStringList expected{QLatin1String(Fixture::AliceId), QLatin1String(Fixture::BobId),
                             QLatin1String(Fixture::JoergId)};
        expected.sort();
        QCOMPARE(secretIds, expected);
    }

    void gpgMissing()
    {
        const QString emptyBin = m_files.path() + QStringLiteral("/empty-bin");
        QVERIFY(QDir().mkpath(emptyBin));
        m_pathOverride = emptyBin;
        const Run r = pgp(QStringList() << QStringLiteral("keys"));
        m_pathOverride.clear();
        QCOMPARE(r.code, 1);
        QCOMPARE(r.err, QByteArray("vesk-pgp: keys: cannot read the GnuPG keyrings (is gpg installed?)\n"));
    }

    void showReadsWithoutTouchingTheKeyring_data()
    {
        QTest::addColumn<bool>("armor");
        QTest::newRow("armoured") << true;
        QTest::newRow("binary") << false;
    }
    void showReadsWithoutTouchingTheKeyring()
    {
        QFETCH(bool, armor);
        QStringList exportArgs{QStringLiteral("export"), QLatin1String(Fixture::CarolFingerprint)};
        if (armor)
            exportArgs << QStringLiteral("--armor");
        const Run exported = pgp(exportArgs);
        QCOMPARE(exported.code, 0);
        QCOMPARE(exported.out.startsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----"), armor);
        const auto before = m_home->snapshot();
        const Run shown = pgp(QStringList() << QStringLiteral("show"), exported.out);
        QCOMPARE(shown.code, 0);
        QVERIFY(shown.out.contains(QByteArray("pub  0x") + Fixture::CarolId));
        QVERIFY(shown.out.contains(QByteArray(Fixture::CarolFingerprint)));
        QVERIFY(shown.out.contains(QByteArray(Fixture::CarolUid)));
        QVERIFY(shown.out.contains("not in the keyring"));
        QCOMPARE(m_home->snapshot().keys(), before.keys());
        QCOMPARE(m_home->snapshot().value(QStringLiteral("pubring.kbx")),
                 before.value(QStringLiteral("pubring.kbx")));
    }

    void showGarbage()
    {
        const Run r = pgp(QStringList() << QStringLiteral("show"), QByteArray("this is not a key\n"));
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains("vesk-pgp: show: no OpenPGP key found"));
    }

    void exportDeleteImport()
    {
        const Run exported =
            pgp(QStringList() << QStringLiteral("export") << QStringLiteral("carol") << QStringLiteral("-a"));
        QCOMPARE(exported.code, 0);
        const Run deleted = pgp(QStringList() << QStringLiteral("delete")
                                              << QStringLiteral("0x") + QLatin1String(Fixture::CarolId));
        QCOMPARE(deleted.code, 0);
        QVERIFY(!keyIds(pgp(QStringList() << QStringLiteral("keys") << QStringLiteral("--json")))
                     .contains(QLatin1String(Fixture::CarolId)));
        const Run again = pgp(QStringList() << QStringLiteral("delete") << QLatin1String(Fixture::CarolId));
        QCOMPARE(again.code, 1);
        QVERIFY(again.err.contains("no key matches"));
        const Run imported =
            pgp(QStringList() << QStringLiteral("import") << file(QStringLiteral("carol.asc"), exported.out));
        QCOMPARE(imported.code, 0);
        QVERIFY(imported.err.contains(QByteArray("imported 0x") + Fixture::CarolId));
        QVERIFY(keyIds(pgp(QStringList() << QStringLiteral("keys") << QStringLiteral("--json")))
                    .contains(QLatin1String(Fixture::CarolId)));
    }

    void keyCommandFailures_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("export unknown")
            << QStringList{QStringLiteral("export"), QStringLiteral("nobody@nowhere")}
            << QStringLiteral("no key matches 'nobody@nowhere'");
        QTest::newRow("export ambiguous")
            << QStringList{QStringLiteral("export"), QStringLiteral("example.org")}
            << QStringLiteral("'example.org' is ambiguous");
        QTest::newRow("delete with secret key")
            << QStringList{QStringLiteral("delete"), QStringLiteral("alice")}
            << QStringLiteral("has its secret key in the keyring");
        QTest::newRow("import garbage")
            << QStringList{QStringLiteral("import")} << QStringLiteral("no OpenPGP key found");
        QTest::newRow("sign with public key")
            << QStringList{QStringLiteral("sign"), QStringLiteral("-u"), QStringLiteral("carol")}
            << QStringLiteral("no secret key for 'carol'");
    }
    void keyCommandFailures()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Run r = pgp(args, QByteArray("garbage\n"));
        QCOMPARE(r.code, 1);
        QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
    }

    void keyIdForms_data()
    {
        QTest::addColumn<QString>("keyId");
        QTest::newRow("long id") << QString::fromLatin1(Fixture::BobId);
        QTest::newRow("0x long id, lower case")
            << QStringLiteral("0x") + QString::fromLatin1(Fixture::BobId).toLower();
        QTest::newRow("fingerprint") << QString::fromLatin1(Fixture::BobFingerprint);
        QTest::newRow("0x fingerprint")
            << QStringLiteral("0x") + QString::fromLatin1(Fixture::BobFingerprint);
        QTest::newRow("user id part, any case") << QStringLiteral("BOB@example");
    }
    void keyIdForms()
    {
        QFETCH(QString, keyId);
        const Run r = pgp(QStringList() << QStringLiteral("encrypt") << QStringLiteral("-r") << keyId
                                        << QStringLiteral("-a"),
                          QByteArray("hello\n"));
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.startsWith("-----BEGIN PGP MESSAGE-----"));
    }

    void encryptDecryptRoundTrip()
    {
        const QByteArray plain = fixtureFile(QStringLiteral("plain.txt"));
        const QString out = m_files.path() + QStringLiteral("/msg.gpg");
        const Run enc =
            pgp(QStringList() << QStringLiteral("encrypt") << QStringLiteral("-r") << QStringLiteral("bob")
                              << QStringLiteral("-o") << out << file(QStringLiteral("plain.txt"), plain));
        QCOMPARE(enc.code, 0);
        QVERIFY(enc.out.isEmpty());
        const Run dec = pgp(QStringList() << QStringLiteral("decrypt") << out);
        QCOMPARE(dec.code, 0);
        QCOMPARE(dec.out, plain);
        QVERIFY2(!dec.err.contains("signature"), dec.err.constData());
    }

    void signEncryptWithPassphrase()
    {
        const QByteArray plain = fixtureFile(QStringLiteral("plain.txt"));
        const Run enc = pgp(passphraseOnStdin()
                                << QStringLiteral("encrypt") << QStringLiteral("-r") << QStringLiteral("bob")
                                << QStringLiteral("--sign-with") << QStringLiteral("alice")
                                << QStringLiteral("--armor") << file(QStringLiteral("plain.txt"), plain),
                            alicePassphrase());
        QCOMPARE(enc.code, 0);
        QVERIFY(enc.out.startsWith("-----BEGIN PGP MESSAGE-----"));
        const Run dec = pgp(QStringList() << QStringLiteral("decrypt"), enc.out);
        QCOMPARE(dec.code, 0);
        QCOMPARE(dec.out, plain);
        QVERIFY2(dec.err.contains(QByteArray("good signature from 0x") + Fixture::AliceId),
                 dec.err.constData());
    }

    void passphraseProblems_data()
    {
        QTest::addColumn<QStringList>("globalArgs");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("message");
        QTest::newRow("wrong passphrase") << passphraseOnStdin() << QByteArray("not the passphrase\n")
                                          << QStringLiteral("vesk-pgp: sign: bad passphrase");
        QTest::newRow("descriptor at its end")
            << passphraseOnStdin() << QByteArray() << QStringLiteral("vesk-pgp: sign: no passphrase given");
        QTest::newRow("no terminal") << QStringList() << QByteArray()
                                     << QStringLiteral("vesk-pgp: sign: no passphrase given");
    }
    void passphraseProblems()
    {
        QFETCH(QStringList, globalArgs);
        QFETCH(QByteArray, input);
        QFETCH(QString, message);
        const Run r =
            pgp(globalArgs << QStringLiteral("sign") << QStringLiteral("-u") << QStringLiteral("alice")
                           << file(QStringLiteral("plain.txt"), "text\n"),
                input);
        QCOMPARE(r.code, 1);
        QCOMPARE(QString::fromUtf8(r.err).trimmed(), message);
        QVERIFY(r.out.isEmpty());
    }

    void signVerify_data()
    {
        QTest::addColumn<QStringList>("signArgs");
        QTest::addColumn<bool>("detached");
        QTest::addColumn<QByteArray>("head");
        QTest::newRow("message") << QStringList{QStringLiteral("--armor")} << false
                                 << QByteArray("-----BEGIN PGP MESSAGE-----");
        QTest::newRow("binary message") << QStringList() << false << QByteArray();
        QTest::newRow("clear") << QStringList{QStringLiteral("--clear")} << false
                               << QByteArray("-----BEGIN PGP SIGNED MESSAGE-----");
        QTest::newRow("detached") << QStringList{QStringLiteral("--detach"), QStringLiteral("-a")} << true
                                  << QByteArray("-----BEGIN PGP SIGNATURE-----");
    }
    void signVerify()
    {
        QFETCH(QStringList, signArgs);
        QFETCH(bool, detached);
        QFETCH(QByteArray, head);
        const QString plain = file(QStringLiteral("plain.txt"), fixtureFile(QStringLiteral("plain.txt")));
        const Run signedRun = pgp(passphraseOnStdin() << QStringLiteral("sign") << QStringLiteral("-u")
                                                      << QLatin1String(Fixture::AliceId) << signArgs << plain,
                                  alicePassphrase());
        QCOMPARE(signedRun.code, 0);
        QVERIFY(signedRun.out.startsWith(head));
        const QString sig = file(QStringLiteral("signed"), signedRun.out);
        const Run verified = detached ? pgp(QStringList() << QStringLiteral("verify")
                                                          << QStringLiteral("--signature") << sig << plain)
                                      : pgp(QStringList() << QStringLiteral("verify") << sig);
        QCOMPARE(verified.code, 0);
        QVERIFY2(verified.out.startsWith("good signature\n"), verified.out.constData());
        QVERIFY(verified.out.contains(QByteArray("signer   0x") + Fixture::AliceId));
        QVERIFY(verified.out.contains(QByteArray("user id  ") + Fixture::AliceUid));
        QVERIFY(QRegularExpression(QStringLiteral("time     \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"))
                    .match(QString::fromUtf8(verified.out))
                    .hasMatch());
    }

    void verifyFixtureSignatures_data()
    {
        QTest::addColumn<QString>("signature");
        QTest::addColumn<bool>("detached");
        QTest::addColumn<bool>("tamper");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("clear-signed")
            << QStringLiteral("carol-clearsigned.asc") << false << false << 0 << QStringLiteral("good");
        QTest::newRow("detached") << QStringLiteral("carol-detached.asc") << true << false << 0
                                  << QStringLiteral("good");
        QTest::newRow("clear-signed, tampered")
            << QStringLiteral("carol-clearsigned.asc") << false << true << 1 << QStringLiteral("bad");
        QTest::newRow("detached, tampered data")
            << QStringLiteral("carol-detached.asc") << true << true << 1 << QStringLiteral("bad");
    }
    void verifyFixtureSignatures()
    {
        QFETCH(QString, signature);
        QFETCH(bool, detached);
        QFETCH(bool, tamper);
        QFETCH(int, code);
        QFETCH(QString, verdict);
        QByteArray plain = fixtureFile(QStringLiteral("plain.txt"));
        QByteArray sig = fixtureFile(signature);
        QVERIFY(!sig.isEmpty());
        if (tamper) {
            if (detached)
                plain.replace("lazy", "busy");
            else
                sig.replace("lazy", "busy");
        }
        QStringList args{QStringLiteral("verify"), QStringLiteral("--json")};
        if (detached)
            args << QStringLiteral("--signature") << file(QStringLiteral("sig.asc"), sig)
                 << file(QStringLiteral("plain.txt"), plain);
        else
            args << file(QStringLiteral("msg.asc"), sig);
        const Run r = pgp(args);
        QCOMPARE(r.code, code);
        const QJsonObject doc = json(r);
        QCOMPARE(doc.value(QStringLiteral("valid")).toBool(), code == 0);
        const QJsonArray sigs = doc.value(QStringLiteral("signatures")).toArray();
        QCOMPARE(sigs.size(), 1);
        QCOMPARE(sigs.first().toObject().value(QStringLiteral("verdict")).toString(), verdict);
        QVERIFY(QLatin1String(Fixture::CarolId)
                    .endsWith(sigs.first().toObject().value(QStringLiteral("keyId")).toString().right(16)));
        if (code != 0)
            QVERIFY2(r.err.contains("BAD signature"), r.err.constData());
    }

    void verifyUnknownSigner()
    {
        m_home.reset(new TestSupport::TestHome(true));
        const Run r = pgp(QStringList() << QStringLiteral("verify")
                                        << file(QStringLiteral("msg.asc"),
                                                fixtureFile(QStringLiteral("carol-clearsigned.asc"))));
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QByteArray("signature by unknown key 0x")), r.err.constData());
    }

    void messageFailures_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("message");
        const QByteArray garbage = QByteArray(200, '\x17');
        QTest::newRow("decrypt garbage") << QStringList{QStringLiteral("decrypt")} << garbage
                                         << QStringLiteral("vesk-pgp: decrypt: not OpenPGP data");
        QTest::newRow("verify garbage") << QStringList{QStringLiteral("verify")} << garbage
                                        << QStringLiteral("vesk-pgp: verify: not OpenPGP data");
        QTest::newRow("decrypt text")
            << QStringList{QStringLiteral("decrypt")} << QByteArray("hello, world\n")
            << QStringLiteral("vesk-pgp: decrypt: not OpenPGP data");
        QTest::newRow("no secret key")
            << QStringList{QStringLiteral("decrypt")} << fixtureFile(QStringLiteral("to-carol.asc"))
            << QStringLiteral("vesk-pgp: decrypt: no secret key");
        QTest::newRow("untrusted recipient")
            << QStringList{QStringLiteral("encrypt"), QStringLiteral("-r"), QStringLiteral("dave")}
            << QByteArray("text\n")
            << QStringLiteral("vesk-pgp: encrypt: recipient not trusted (use --always-trust)");
        QTest::newRow("expired recipient")
            << QStringList{QStringLiteral("encrypt"), QStringLiteral("-r"), QStringLiteral("eve")}
            << QByteArray("text\n") << QStringLiteral("vesk-pgp: encrypt: recipient key expired");
        QTest::newRow("sign-only recipient")
            << QStringList{QStringLiteral("encrypt"), QStringLiteral("-r"), QStringLiteral("joerg")}
            << QByteArray("text\n")
            << QStringLiteral("vesk-pgp: encrypt: recipient key not usable for encryption");
        QTest::newRow("missing input file")
            << QStringList{QStringLiteral("decrypt"), QStringLiteral("/nonexistent/file")} << QByteArray()
            << QStringLiteral("vesk-pgp: decrypt: cannot read /nonexistent/file");
    }
    void messageFailures()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(QString, message);
        const Run r = pgp(args, input);
        QCOMPARE(r.code, 1);
        QVERIFY2(QString::fromUtf8(r.err).startsWith(message), r.err.constData());
        QVERIFY(r.out.isEmpty());
    }

    void alwaysTrust()
    {
        const Run r =
            pgp(QStringList() << QStringLiteral("--always-trust") << QStringLiteral("encrypt")
                              << QStringLiteral("-r") << QStringLiteral("dave") << QStringLiteral("-a"),
                QByteArray("text\n"));
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.startsWith("-----BEGIN PGP MESSAGE-----"));
    }

    void decryptTamperedSignedMessageWritesNothing()
    {
        // Uncompressed, so that the text can be changed in place: gpg itself would print the changed
        // text along with its BADSIG.
        QFile conf(m_home->path() + QStringLiteral("/gpg.conf"));
        QVERIFY(conf.open(QIODevice::Append));
        conf.write("compress-algo none\n");
        conf.close();
        const Run signedRun = pgp(
            passphraseOnStdin() << QStringLiteral("sign") << QStringLiteral("-u") << QStringLiteral("alice")
                                << file(QStringLiteral("plain.txt"), "pay Bob 10 euros\n"),
            alicePassphrase());
        QCOMPARE(signedRun.code, 0);
        QByteArray tampered = signedRun.out;
        QVERIFY(tampered.contains("pay Bob 10 euros"));
        tampered.replace("pay Bob 10 euros", "pay Eve 99 euros");
        const Run r = pgp(QStringList() << QStringLiteral("decrypt"), tampered);
        QCOMPARE(r.code, 1);
        QVERIFY(r.out.isEmpty());
        QVERIFY2(r.err.contains(QByteArray("BAD signature from 0x") + Fixture::AliceId), r.err.constData());
    }

    void cardPrompt_data()
    {
        QTest::addColumn<QStringList>("globalArgs");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("err");
        QTest::newRow("answered on the descriptor") << passphraseOnStdin() << 0 << QByteArray();
        QTest::newRow("no terminal")
            << QStringList() << 1
            << QByteArray("vesk-pgp: sign: no card given (the card request was declined)\n");
    }
    void cardPrompt()
    {
        QFETCH(QStringList, globalArgs);
        QFETCH(int, code);
        QFETCH(QByteArray, err);
        // The real gpg reads the keyrings; the clear-signing run is a fake that asks for a card.
        TestSupport::FakeGpg fake("status GET_LINE cardctrl.insert_card.okay\nreadcommand\n"
                                  "status SIG_CREATED C 22 8 01 1700000000 ABCD\nstdout signed by card\n");
        QVERIFY(fake.isValid());
        const QString bin = m_files.path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin));
        const QString realGpg = QStandardPaths::findExecutable(QStringLiteral("gpg"));
        QVERIFY(!realGpg.isEmpty());
        file(QStringLiteral("bin/gpg"),
             QStringLiteral("#!/bin/sh\ncase \" $* \" in *\" --clearsign \"*) exec '%1' \"$@\";; esac\n"
                            "exec '%2' \"$@\"\n")
                 .arg(fake.program(), realGpg)
                 .toLocal8Bit());
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/gpg"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_pathOverride = bin + QLatin1Char(':') + qEnvironmentVariable("PATH");
        const Run r =
            pgp(globalArgs << QStringLiteral("sign") << QStringLiteral("--clear") << QStringLiteral("-u")
                           << QStringLiteral("bob") << file(QStringLiteral("plain.txt"), "text\n"),
                QByteArray("\n"));
        m_pathOverride.clear();
        QCOMPARE(r.err, err);
        QCOMPARE(r.code, code);
        QCOMPARE(r.out, code == 0 ? QByteArray("signed by card") : QByteArray());
        if (code == 0)
            QCOMPARE(fake.recorded(QStringLiteral("command")), QByteArray("\n"));
    }

    void progressBarOnTerminal_data()
    {
        QTest::addColumn<bool>("quiet");
        QTest::newRow("shown") << false;
        QTest::newRow("--quiet") << true;
    }
    void progressBarOnTerminal()
    {
        QFETCH(bool, quiet);
        const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
        if (script.isEmpty())
            QSKIP("no script(1) to give the program a terminal");
        const QString in = file(QStringLiteral("big.bin"), QByteArray(6 * 1024 * 1024, 'x'));
        const QString command = QStringLiteral("'%1' --homedir '%2' %3 encrypt -r bob -o '%4.gpg' '%4'")
                                    .arg(QStringLiteral(VESK_PGP_PATH), m_home->path(),
                                         quiet ? QStringLiteral("--quiet") : QString(), in);
        QByteArray out;
        const int rc = TestSupport::runProgram(
            script, QStringList() << QStringLiteral("-qec") << command << QStringLiteral("/dev/null"),
            QByteArray(), &out, nullptr, 120000);
        QCOMPARE(rc, 0);
        QCOMPARE(out.contains(" MiB / 6.0 MiB "), !quiet);
        QCOMPARE(out.contains(" MiB/s"), !quiet);
    }

    void largeInputStreamsWithoutProgressBarOffTerminal()
    {
        QByteArray big(5 * 1024 * 1024 + 123, '\0');
        for (int i = 0; i < big.size(); ++i)
            big[i] = char((unsigned(i) * 7919u) >> 3);
        const QString in = file(QStringLiteral("big.bin"), big);
        const QString enc = m_files.path() + QStringLiteral("/big.gpg");
        const Run e = pgp(QStringList() << QStringLiteral("encrypt") << QStringLiteral("-r")
                                        << QStringLiteral("bob") << QStringLiteral("-o") << enc << in);
        QCOMPARE(e.code, 0);
        QCOMPARE(e.err, QByteArray()); // standard error is no terminal: no bar
        const Run d = pgp(QStringList() << QStringLiteral("decrypt") << enc);
        QCOMPARE(d.code, 0);
        QCOMPARE(d.out.size(), big.size());
        QVERIFY(d.out == big);
    }

    void watchReportsChanges()
    {
        NoTerminalProcess p;
        p.start(QStringLiteral(VESK_PGP_PATH),
                QStringList() << QStringLiteral("--homedir") << m_home->path() << QStringLiteral("watch"));
        QVERIFY(p.waitForStarted());
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("watching"), 60000);
        QCOMPARE(m_home->gpg(QStringList() << QStringLiteral("--yes") << QStringLiteral("--delete-key")
                                           << QLatin1String(Fixture::CarolFingerprint)),
                 0);
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).contains("\n"), 30000);
        QVERIFY2(out.contains(QByteArray("keyrings changed: removed 0x") + Fixture::CarolId),
                 out.constData());
        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
    }

    void demo()
    {
        const Run r = pgp(QStringList() << QStringLiteral("demo"), QByteArray(), 280000);
        QVERIFY2(r.code == 0, (r.out + r.err).constData());
        QVERIFY(r.out.contains("All 10 steps did what they should."));
        QVERIFY(r.out.contains("answered by the demo"));
        const QRegularExpressionMatch home =
            QRegularExpression(QStringLiteral("GnuPG home  (\\S+)")).match(QString::fromLocal8Bit(r.out));
        QVERIFY(home.hasMatch());
        QVERIFY(!QFileInfo::exists(home.captured(1)));
    }
};

QTEST_GUILESS_MAIN(TestVeskPgp)
#include "tst_vesk_pgp.moc"
