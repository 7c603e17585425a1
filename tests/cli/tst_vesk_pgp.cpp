// SPDX-License-Identifier: LGPL-2.1-or-later
// vesk-pgp as a person uses it: the built program run as a process against a copy of the fixture
// GnuPG home, with the real gpg and the real plug-in.

#include "clirun.h"
#include "fixturekeys.h"
#include "fixturesigners.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature. The test stands in an #if of its own because
// a preprocessor that does not know __has_feature cannot parse a call of it, even behind a
// defined() on the same line.
#define VESK_HAS_SANITIZER 1
#endif
#endif
#ifndef VESK_HAS_SANITIZER
// The macro has a value either way, so readErrorsFailTheRun and flatMemory can join it with || to
// the __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__ tests. A compiler without __has_feature gets 0
// here even in a sanitized build, and those two macros then have to tell.
#define VESK_HAS_SANITIZER 0
#endif

namespace {

using namespace CliRun;

// Reads one file from the fixtures' messages folder. A file that cannot be opened comes back
// empty, with no message, just like an empty file, so a misspelt name shows only through the check
// that later uses the bytes. verifyFixtureSignatures tests for that directly.
QByteArray fixtureFile(const QString &name)
{
    // The + binds before the call, so name is simply appended to the folder. It has to be a plain
    // file name such as plain.txt, with no leading slash.
    QFile f(TestSupport::fixturePath() + QStringLiteral("/messages/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Each private slot is a test, and a slot with the suffix _data fills the table whose rows the
// slot of the same name then runs one by one. A test starts vesk-pgp through pgp() when arguments
// and standard input are enough, through sh() when it needs redirections, pipes or descriptors,
// and directly when it has to act while the program is still running. It then judges the exit
// status, the two output streams and the files left behind. The GnuPG home is new for each row, so
// rows may delete keys or change trust freely.
class TestVeskPgp : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, not one test: what file() writes here is still there in
    // later tests and rows. A test that counts or lists files has to use m_dir instead, and one
    // that writes an output file here twice needs --yes.
    QTemporaryDir m_files;
    // Shell scripts see it as $D. Several tests compare its whole listing before and after a run
    // to prove that no temporary file stayed, which works only while nothing else writes into it.
    QScopedPointer<QTemporaryDir> m_dir; // a new one for each test
    // A pointer, so that init() can make a new home for each row and verifyUnknownSigner can put a
    // differently built one in its place.
    QScopedPointer<TestSupport::TestHome> m_home;
    // When not empty, it replaces PATH for the programs that pgp() and sh() start. That is how a
    // test hides gpg or puts a wrapper script in front of it. Neither init() nor cleanup() touches
    // it, so a test that sets it also has to clear it, or the tests after it run with the wrong
    // gpg.
    QString m_pathOverride;

    // vesk-pgp --homedir HOME args, with input on standard input.
    Run pgp(const QStringList &args, const QByteArray &input = QByteArray(), int timeoutMs = 120000)
    {
        // The child gets the whole environment of the test run apart from the changes below, so
        // settings such as TMPDIR or the locale come from whoever started the tests.
        NoTerminalProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // GPG_TTY tells gpg and its agent which terminal to ask on. A developer's shell often
        // exports it, and a passphrase question could then reach that terminal instead of failing
        // as the tests expect.
        env.remove(QStringLiteral("GPG_TTY"));
        if (!m_pathOverride.isEmpty())
            env.insert(QStringLiteral("PATH"), m_pathOverride);
        p.setProcessEnvironment(env);
        // --homedir is a global option and goes before the command, so args may start with further
        // global options, such as --yes or --passphrase-fd, and then name the command.
        p.start(QStringLiteral(VESK_PGP_PATH), QStringList()
                                                   << QStringLiteral("--homedir") << m_home->path() << args);
        // A program that does not start, or runs out of time, leaves this Run as it was
        // constructed: nothing is filled in, and the caller's checks of code and text have to
        // catch it.
        Run r;
        if (!p.waitForStarted())
            return r;
        p.write(input);
        // Closing the channel lets the child see the end of its input once the bytes written above
        // are delivered. Without it a command that reads standard input to its end, such as
        // decrypt or import, would wait until the timeout.
        p.closeWriteChannel();
        // The limit is in milliseconds. On a timeout the child is killed and waited for once more,
        // because destroying a QProcess that still runs would only warn and kill it at a later
        // point.
        if (!p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        // QProcess collects both streams while waitForFinished() waits, so a child with much
        // output does not block on a full pipe, and reading after its end gets everything.
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        // A run ended by a signal becomes -1. QProcess would give the signal's number as the exit
        // code, and SIGHUP, which is 1, would otherwise look like an ordinary failure.
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return r;
    }

    // A shell script run with $VP (the program), $H (the home) and $D (a folder of this test's own)
    // set, for what QProcess cannot express: names that are bytes, inherited descriptors.
    Run sh(const QString &script, const QMap<QString, QString> &extraEnv = {}, int *signal = nullptr)
    {
        // The same preparation as in pgp(), but here the home is only put into a variable: a
        // script has to write --homedir "$H" itself, for vesk-pgp and for gpg alike, or gpg would
        // work on the home of the person running the tests.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("GPG_TTY"));
        env.insert(QStringLiteral("VP"), QStringLiteral(VESK_PGP_PATH));
        env.insert(QStringLiteral("H"), m_home->path());
        env.insert(QStringLiteral("D"), m_dir->path());
        if (!m_pathOverride.isEmpty())
            env.insert(QStringLiteral("PATH"), m_pathOverride);
        // Added last, so an entry of extraEnv wins over the variables set above. The variables
        // hold for the shell and for all it starts, which is how readErrorsFailTheRun hands
        // LD_PRELOAD to the program.
        for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it)
            env.insert(it.key(), it.value());
        return runShell(script, env, signal);
    }

    // Writes into the folder of the current row, which scripts reach as $D. The name may hold a
    // subfolder, as in bin/gpg, but that folder must exist already; the callers make it with
    // mkpath first.
    QString dirFile(const QString &name, const QByteArray &content)
    {
        const QString path = m_dir->path() + QLatin1Char('/') + name;
        QFile f(path);
        // qFatal ends the whole test program, not only this test: with an input that was not
        // written, nothing checked afterwards would mean anything. The size comparison also
        // catches a short write.
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    static QByteArray contents(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }

    // The peak resident memory of one vesk-pgp run in KiB (its own and that of the gpg it waited
    // for), standard input and output from and to files.
    long peakKiB(const QStringList &args, const QString &in, const QString &out, int *code)
    {
        // The helper program writes its measurement into this file, which keeps the number apart
        // from the output of the vesk-pgp run it measures.
        const QString report = m_dir->path() + QStringLiteral("/peak");
        QFile::remove(report);
        QProcess p;
        p.setStandardInputFile(in);
        p.setStandardOutputFile(out);
        p.start(QStringLiteral(VESK_PEAKRSS_PATH), QStringList() << report << QStringLiteral(VESK_PGP_PATH)
                                                                 << QStringLiteral("--homedir")
                                                                 << m_home->path() << args);
        // On a timeout the result is -1 and *code is not written, so the caller has to give code a
        // starting value that counts as a failure.
        if (!p.waitForFinished(120000))
            return -1;
        *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        // The report is a decimal number with white space around it at most; text that is no
        // number becomes 0.
        return contents(report).trimmed().toLong();
    }

    // Like dirFile(), but into the folder that all tests share. A second call with the same name
    // overwrites the first file, so a returned path holds its content only until that name is used
    // again.
    QString file(const QString &name, const QByteArray &content)
    {
        const QString path = m_files.path() + QLatin1Char('/') + name;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // With the passphrase on descriptor 0, standard input is taken, so the message has to come
    // from a file argument. A new list is returned each time, and callers put the command and its
    // arguments behind it, since this is a global option.
    static QStringList passphraseOnStdin()
    {
        return QStringList() << QStringLiteral("--passphrase-fd") << QStringLiteral("0");
    }
    // The line feed ends the passphrase as a line, as the Enter key would at a prompt. It is not a
    // part of the passphrase itself.
    static QByteArray alicePassphrase() { return QByteArray(Fixture::AlicePassphrase) + '\n'; }

    // Output that does not parse gives a warning with the raw text and an empty object. Each
    // lookup in it then yields an undefined value, which equals neither null nor false, so
    // comparisons with a QJsonValue fail, while toBool(), toInt() and toString() would quietly
    // turn it into false, 0 or an empty string.
    QJsonObject json(const Run &r)
    {
        QJsonParseError e;
        const QJsonDocument doc = QJsonDocument::fromJson(r.out, &e);
        if (e.error != QJsonParseError::NoError)
            qWarning("not JSON: %s", r.out.constData());
        return doc.object();
    }

    // Takes the finished run of a "keys --json" command and keeps the order in which the program
    // listed the keys. keysQueries relies on that order; keysJson sorts because it does not care.
    QStringList keyIds(const Run &keysJson)
    {
        QStringList ids;
        for (const QJsonValue &k : json(keysJson).value(QStringLiteral("keys")).toArray())
            ids << k.toObject().value(QStringLiteral("keyId")).toString();
        return ids;
    }

private Q_SLOTS:
    // QtTest calls this before each test and before each row of a table. A QVERIFY that fails here
    // keeps the test itself from running, so the tests may use m_home and m_dir without checking
    // them.
    void init()
    {
        m_home.reset(new TestSupport::TestHome);
        QVERIFY(m_home->isValid());
        QVERIFY(m_files.isValid());
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
    }
    // Runs after each row, also when a check in it failed and returned early. Both folders are
    // removed here, so a test that took away write permission or created names Qt cannot handle
    // has to undo that before it ends.
    void cleanup()
    {
        m_home.reset();
        m_dir.reset();
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        // Splits the arguments at spaces, so no row can hold an argument with a space in it.
        // SkipEmptyParts matters for "no command": splitting an empty string would otherwise give
        // one empty argument instead of none.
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
        // sign takes several -u; encrypt signs with one key.
        row("repeated option", QStringLiteral("encrypt -r bob -u a -u b"), "option --sign-with given twice");
        row("bad descriptor", QStringLiteral("--passphrase-fd x keys"),
            "--passphrase-fd needs a descriptor number");
        row("closed descriptor", QStringLiteral("--passphrase-fd 77 keys"), "descriptor 77 is not open");
        row("help for nothing", QStringLiteral("help frobnicate"), "unknown command 'frobnicate'");
    }
    // The status 2 stands for a command line that makes no sense, and 1 for a command that was
    // understood but failed. Each row here has to end with 2; only a part of the message is
    // compared, so that the usage text around it may change.
    void usageErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Run r = pgp(args);
        QCOMPARE(r.code, 2);
        QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
    }

    // Started directly because pgp() already puts the --homedir of the test's own home in front of
    // the arguments. A home that does not exist is treated as a mistake on the command line, hence
    // 2 and not 1.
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
    // Asks for the same text in two ways and compares the outputs byte for byte, so "help X" and
    // "X --help" cannot drift apart.
    void help()
    {
        QFETCH(QString, command);
        const Run viaOption = pgp(QStringList() << command << QStringLiteral("--help"));
        QCOMPARE(viaOption.code, 0);
        QVERIFY(viaOption.out.startsWith("Usage: vesk-pgp " + command.toLatin1()));
        const Run viaHelp = pgp(QStringList() << QStringLiteral("help") << command);
        QCOMPARE(viaHelp.code, 0);
        QCOMPARE(viaHelp.out, viaOption.out);
        // The general help must list the command as well. The two blanks before the name and the
        // one after it make it match as an entry of the list: "sign" is not satisfied by a longer
        // word that contains it.
        const Run general = pgp(QStringList() << QStringLiteral("help"));
        QVERIFY(general.out.contains("  " + command.toLatin1() + " "));
    }

    // Compares what the program reports of gpg with what gpg itself prints when asked with the
    // same home, so the test needs no fixed version number and no assumption on how gpg spells the
    // path.
    void info()
    {
        const Run r = pgp(QStringList() << QStringLiteral("info"));
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("vesk-gnupg"), r.out.constData());
        QVERIFY(r.out.contains("pgpkey openpgp keystorelist"));
        QVERIFY(r.out.contains("(0x20000)"));
        // gpg's own words on its version and on the home --homedir gave it.
        const QString gpg = QStandardPaths::findExecutable(QStringLiteral("gpg"));
        // Run directly, not through vesk-pgp, with the same gpg that a search of PATH finds. The
        // first line of its answer is the version, and a later one names the home.
        QByteArray gpgOut;
        QCOMPARE(TestSupport::runProgram(gpg,
                                         QStringList() << QStringLiteral("--homedir") << m_home->path()
                                                       << QStringLiteral("--version"),
                                         QByteArray(), &gpgOut, nullptr, 30000),
                 0);
        const QList<QByteArray> gpgLines = gpgOut.split('\n');
        QByteArray gpgHome;
        // "Home: " is six characters long, so mid(6) leaves the bare path. It is kept as bytes,
        // since a path need not be valid UTF-8.
        for (const QByteArray &l : gpgLines) {
            if (l.startsWith("Home: "))
                gpgHome = l.mid(6);
        }
        // Without this check an answer lacking the Home line would leave an empty string, and the
        // comparison below would blame vesk-pgp for it.
        QVERIFY(!gpgHome.isEmpty());
        // The three lines are looked for as one string, from line feed to line feed, so their
        // order, the width of the label column and the absence of anything between them are
        // checked together.
        QVERIFY2(r.out.contains("\ngpg          " + QFile::encodeName(gpg) + "\ngpg version  " +
                                gpgLines.first() + "\nGnuPG home   " + gpgHome + "\n"),
                 r.out.constData());
    }

    // The first word of an entry tells the two kinds of key apart: "sec" for one whose secret part
    // is in this home, as Alice's, and "pub" for one with the public part only, as Carol's.
    void keysText()
    {
        const Run r = pgp(QStringList() << QStringLiteral("keys"));
        QCOMPARE(r.code, 0);
        const QString out = QString::fromUtf8(r.out);
        QVERIFY(out.contains(QStringLiteral("sec  0x%1").arg(QLatin1String(Fixture::AliceId))));
        QVERIFY(out.contains(QStringLiteral("pub  0x%1").arg(QLatin1String(Fixture::CarolId))));
        QVERIFY(out.contains(QLatin1String(Fixture::AliceFingerprint)));
        QVERIFY(out.contains(QString::fromUtf8(Fixture::JoergUid)));
        // Eve's key. In the text form the expiry is a plain date; keysJson checks the same moment
        // as a full UTC time, 2020-01-02T00:00:00Z.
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
            // As gpg writes them.
            const QString fingerprint = k.value(QStringLiteral("fingerprint")).toString();
            // 40 hexadecimal digits are the 160 bits of a version 4 fingerprint. The next line
            // compares the text with its own upper-case form, which holds only if it has no small
            // letters.
            QCOMPARE(fingerprint.size(), 40);
            QCOMPARE(fingerprint, fingerprint.toUpper());
            if (k.value(QStringLiteral("keyId")).toString() == QLatin1String(Fixture::EveId)) {
                QCOMPARE(k.value(QStringLiteral("expires")).toString(),
                         QStringLiteral("2020-01-02T00:00:00Z"));
                QCOMPARE(k.value(QStringLiteral("secret")).toBool(), false);
            }
            // Dave's key is certified by nobody, so it must not count as trusted. verdicts and
            // messageFailures use the same key for signatures and recipients.
            if (k.value(QStringLiteral("keyId")).toString() == QLatin1String(Fixture::DaveId))
                QCOMPARE(k.value(QStringLiteral("trusted")).toBool(), false);
            if (k.value(QStringLiteral("keyId")).toString() == QLatin1String(Fixture::AliceId)) {
                QCOMPARE(k.value(QStringLiteral("fingerprint")).toString(),
                         QLatin1String(Fixture::AliceFingerprint));
                QCOMPARE(k.value(QStringLiteral("userIds")).toArray().first().toString(),
                         QLatin1String(Fixture::AliceUid));
                // isNull() is true only for a JSON null, not for a member that is absent, so this
                // also checks that "expires" is written for a key that never expires.
                QVERIFY(k.value(QStringLiteral("expires")).isNull());
            }
        }
        const Run secret = pgp(QStringList() << QStringLiteral("keys") << QStringLiteral("--secret")
                                             << QStringLiteral("--json"));
        // Both lists are sorted because the order is not the question here. The comparison is of
        // whole lists, so a further key with a secret part fails as surely as a missing one.
        QStringList secretIds = keyIds(secret);
        secretIds.sort();
        QStringList expected{QLatin1String(Fixture::AliceId), QLatin1String(Fixture::BobId),
                             QLatin1String(Fixture::JoergId)};
        expected.sort();
        QCOMPARE(secretIds, expected);
    }

    // Each of the three states has a row in which it alone is set, and the first row has none of
    // them. That shows a flag that is tied to the wrong state as well as one that is never set.
    void keyState_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<bool>("revoked");
        QTest::addColumn<bool>("expired");
        QTest::addColumn<bool>("disabled");
        QTest::newRow("usable") << QString::fromLatin1(Fixture::CarolId)
                                << QString::fromLatin1(Fixture::CarolUid) << false << false << false;
        QTest::newRow("revoked") << QString::fromLatin1(Fixture::RitaId)
                                 << QString::fromLatin1(Fixture::RitaUid) << true << false << false;
        QTest::newRow("expired") << QString::fromLatin1(Fixture::EveId)
                                 << QString::fromLatin1(Fixture::EveUid) << false << true << false;
        QTest::newRow("disabled") << QString::fromLatin1(Fixture::DoraId)
                                  << QString::fromLatin1(Fixture::DoraUid) << false << false << true;
        // The user id goes through gpg's listing, where such characters are escaped. The JSON has
        // to give back the real tab and line feed, while the text form must keep them from
        // breaking the key's line in two.
        QTest::newRow("tab and line feed in the user id")
            << QString::fromLatin1(Fixture::LenaId) << QString::fromUtf8(Fixture::LenaUid) << false << false
            << false;
    }

    // What the keyring says of a key, in keys, keys --json and show (key data carries a
    // revocation, not the keyring's disabling).
    void keyState()
    {
        QFETCH(QString, id);
        QFETCH(QString, uid);
        QFETCH(bool, revoked);
        QFETCH(bool, expired);
        QFETCH(bool, disabled);

        const Run all = pgp(QStringList() << QStringLiteral("keys") << QStringLiteral("--json"));
        QCOMPARE(all.code, 0);
        // Stays empty when the key is not listed. The comparisons that follow are with whole
        // QJsonValues, so a missing key or a missing flag fails them instead of passing as false.
        QJsonObject key;
        for (const QJsonValue &v : json(all).value(QStringLiteral("keys")).toArray()) {
            if (v.toObject().value(QStringLiteral("keyId")).toString() == id)
                key = v.toObject();
        }
        // Compared as a complete array: the key has to have this one user id and no other.
        QCOMPARE(key.value(QStringLiteral("userIds")).toArray(), QJsonArray{uid});
        QCOMPARE(key.value(QStringLiteral("revoked")), QJsonValue(revoked));
        QCOMPARE(key.value(QStringLiteral("expired")), QJsonValue(expired));
        QCOMPARE(key.value(QStringLiteral("disabled")), QJsonValue(disabled));

        // The first line of a key in the text forms.
        auto headLine = [&id](const QByteArray &out) {
            // The search text ends with the two blanks after the id, so it matches the head of an
            // entry and not the id where another line might mention it. "pub" fits each row, since
            // none of these keys has its secret part in this home.
            const QByteArray head = "pub  0x" + id.toLatin1() + "  ";
            // Cuts from the found position up to the line feed. A key that is not there gives an
            // empty array, which the callers turn into a failure that prints the full output.
            const int at = out.indexOf(head);
            return at < 0 ? QByteArray() : out.mid(at, out.indexOf('\n', at) - at);
        };
        const Run text = pgp(QStringList() << QStringLiteral("keys"));
        QCOMPARE(text.code, 0);
        const QByteArray line = headLine(text.out);
        QVERIFY2(!line.isEmpty(), text.out.constData());
        // The search is case-sensitive and includes the blanks around the word. That matters for
        // the names in the fixture: "Eve Expired" and "Dora Disabled" hold the same words with a
        // capital letter and must not count as a state.
        QCOMPARE(line.contains("  REVOKED"), revoked);
        QCOMPARE(line.contains("  disabled"), disabled);
        QCOMPARE(line.contains("  expired "), expired);

        // The exported key data goes to show on its standard input, so the same key is now
        // described from its packets alone. Its disabled state is then expected to be gone, and
        // the other two to be kept.
        const Run exported = pgp(QStringList() << QStringLiteral("export") << id);
        QCOMPARE(exported.code, 0);
        const Run shown = pgp(QStringList() << QStringLiteral("show"), exported.out);
        QCOMPARE(shown.code, 0);
        const QByteArray shownLine = headLine(shown.out);
        QVERIFY2(!shownLine.isEmpty(), shown.out.constData());
        QCOMPARE(shownLine.contains("  REVOKED"), revoked);
        QCOMPARE(shownLine.contains("  disabled"), false);
        QCOMPARE(shownLine.contains("  expired "), expired);
    }

    // The detail of a key in keys --json and show --json: the primary key's algorithm, length,
    // curve and capabilities, its subkeys, what it can do now, the owner trust, each user id's
    // validity.
    void keyDetailJson()
    {
        // Returns the listed key with this id, or an empty object. The JSON is parsed anew on each
        // call, which is of no weight for a handful of keys.
        auto find = [this](const Run &r, const char *id) {
            for (const QJsonValue &v : json(r).value(QStringLiteral("keys")).toArray()) {
                if (v.toObject().value(QStringLiteral("keyId")).toString() == QLatin1String(id))
                    return v.toObject();
            }
            return QJsonObject();
        };
        const Run all = pgp(QStringList() << QStringLiteral("keys") << QStringLiteral("--json"));
        QCOMPARE(all.code, 0);
        const QJsonObject bob = find(all, Fixture::BobId);
        QCOMPARE(bob.value(QStringLiteral("algorithm")).toString(), QStringLiteral("EdDSA"));
        QCOMPARE(bob.value(QStringLiteral("algorithmId")).toInt(), 22);
        QCOMPARE(bob.value(QStringLiteral("bits")).toInt(), 255);
        QCOMPARE(bob.value(QStringLiteral("curve")).toString(), QStringLiteral("ed25519"));
        // The primary key's own abilities: Bob's can sign and certify. The next check is of what
        // the key as a whole can do, where his encryption subkey adds "encrypt".
        QCOMPARE(bob.value(QStringLiteral("capabilities")).toArray(),
                 (QJsonArray{QStringLiteral("sign"), QStringLiteral("certify")}));
        QCOMPARE(bob.value(QStringLiteral("usableCapabilities")).toArray(),
                 (QJsonArray{QStringLiteral("encrypt"), QStringLiteral("sign"), QStringLiteral("certify")}));
        QCOMPARE(bob.value(QStringLiteral("canEncrypt")), QJsonValue(true));
        QCOMPARE(bob.value(QStringLiteral("canSign")), QJsonValue(true));
        QCOMPARE(bob.value(QStringLiteral("ownerTrust")).toString(), QStringLiteral("ultimate"));
        // The subkey is described in full and compared as a whole object, so a member added to or
        // dropped from the JSON has to be changed here too. "expires" is an explicit null for a
        // key without an end.
        const QJsonObject sub{
            {QStringLiteral("keyId"), QLatin1String(Fixture::BobSubkeyId)},
            {QStringLiteral("fingerprint"), QStringLiteral("FB674FDFD0511D27D5C2176FADA2B1A484D22F79")},
            {QStringLiteral("algorithm"), QStringLiteral("ECDH")},
            {QStringLiteral("algorithmId"), 18},
            {QStringLiteral("bits"), 255},
            {QStringLiteral("curve"), QStringLiteral("cv25519")},
            {QStringLiteral("capabilities"), QJsonArray{QStringLiteral("encrypt")}},
            {QStringLiteral("created"), QStringLiteral("2025-01-01T00:00:00Z")},
            {QStringLiteral("expires"), QJsonValue()},
            {QStringLiteral("revoked"), false},
            {QStringLiteral("expired"), false},
            {QStringLiteral("disabled"), false}};
        // An array with exactly this one entry, so a second subkey or the primary key listed among
        // the subkeys would fail.
        QCOMPARE(bob.value(QStringLiteral("subkeys")).toArray(), QJsonArray{sub});
        const QJsonObject uid{{QStringLiteral("userId"), QLatin1String(Fixture::BobUid)},
                              {QStringLiteral("validity"), QStringLiteral("ultimate")},
                              {QStringLiteral("revoked"), false},
                              {QStringLiteral("expired"), false}};
        QCOMPARE(bob.value(QStringLiteral("userIdDetails")).toArray(), QJsonArray{uid});

        // RSA has no curve; a sign-only key cannot encrypt; a disabled one can still sign.
        QCOMPARE(find(all, Fixture::AliceId).value(QStringLiteral("curve")), QJsonValue());
        // Joerg's key has no subkey to encrypt with. The empty list has to be written as an empty
        // array; a member that is left out would be undefined and not equal to it.
        const QJsonObject joerg = find(all, Fixture::JoergId);
        QCOMPARE(joerg.value(QStringLiteral("canEncrypt")), QJsonValue(false));
        QCOMPARE(joerg.value(QStringLiteral("subkeys")).toArray(), QJsonArray());
        const QJsonObject dora = find(all, Fixture::DoraId);
        QCOMPARE(dora.value(QStringLiteral("canEncrypt")), QJsonValue(false));
        QCOMPARE(dora.value(QStringLiteral("canSign")), QJsonValue(true));
        // A revoked key can do nothing any more, so its list of usable abilities is empty, and the
        // revocation of the primary key is expected to show on its subkey as well.
        const QJsonObject rita = find(all, Fixture::RitaId);
        QCOMPARE(rita.value(QStringLiteral("usableCapabilities")).toArray(), QJsonArray());
        QCOMPARE(rita.value(QStringLiteral("subkeys"))
                     .toArray()
                     .first()
                     .toObject()
                     .value(QStringLiteral("revoked")),
                 QJsonValue(true));

        // Key data read without the keyring: the same parts.
        const Run exported = pgp(QStringList() << QStringLiteral("export") << QLatin1String(Fixture::BobId));
        QCOMPARE(exported.code, 0);
        const Run shown =
            pgp(QStringList() << QStringLiteral("show") << QStringLiteral("--json"), exported.out);
        QCOMPARE(shown.code, 0);
        // Here the same members are read out of exported key data. Only those are compared that do
        // not depend on a keyring, so the owner trust is left out.
        const QJsonObject shownBob = find(shown, Fixture::BobId);
        QCOMPARE(shownBob.value(QStringLiteral("subkeys")).toArray().size(), 1);
        QCOMPARE(shownBob.value(QStringLiteral("subkeys"))
                     .toArray()
                     .first()
                     .toObject()
                     .value(QStringLiteral("curve")),
                 QJsonValue(QStringLiteral("cv25519")));
        QCOMPARE(shownBob.value(QStringLiteral("canEncrypt")), QJsonValue(true));
    }

    // Points PATH at an empty folder. vesk-pgp itself still starts, because it is run by its path,
    // but the search for gpg finds nothing.
    void gpgMissing()
    {
        const QString emptyBin = m_files.path() + QStringLiteral("/empty-bin");
        QVERIFY(QDir().mkpath(emptyBin));
        m_pathOverride = emptyBin;
        const Run r = pgp(QStringList() << QStringLiteral("keys"));
        // Cleared right after the run and before the first comparison, because a QCOMPARE that
        // fails returns from the function at once and would leave the empty PATH to the tests
        // after it.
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
    // Feeds show with a key that export has just produced, in both encodings, and then compares
    // the home with a snapshot taken before. The snapshot is taken after the export, so that
    // anything the export itself left in the home does not count.
    void showReadsWithoutTouchingTheKeyring()
    {
        QFETCH(bool, armor);
        QStringList exportArgs{QStringLiteral("export"), QLatin1String(Fixture::CarolFingerprint)};
        if (armor)
            exportArgs << QStringLiteral("--armor");
        const Run exported = pgp(exportArgs);
        QCOMPARE(exported.code, 0);
        // Compares two booleans: the armour header has to be there with --armor and must not be
        // there without it.
        QCOMPARE(exported.out.startsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----"), armor);
        const auto before = m_home->snapshot();
        const Run shown = pgp(QStringList() << QStringLiteral("show"), exported.out);
        QCOMPARE(shown.code, 0);
        QVERIFY(shown.out.contains(QByteArray("pub  0x") + Fixture::CarolId));
        QVERIFY(shown.out.contains(QByteArray(Fixture::CarolFingerprint)));
        QVERIFY(shown.out.contains(QByteArray(Fixture::CarolUid)));
        QVERIFY(shown.out.contains("not in the keyring"));
        // The set of file names must be the same as before, which rules out new lock, backup or
        // trust files. Only pubring.kbx is compared by its recorded value as well.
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

    // Takes Carol's key out of the keyring and puts it back. The order matters: the export has to
    // come first, since its output is what the import at the end reads.
    void exportDeleteImport()
    {
        const Run exported =
            pgp(QStringList() << QStringLiteral("export") << QStringLiteral("carol") << QStringLiteral("-a"));
        QCOMPARE(exported.code, 0);
        // The key id carries a 0x prefix here, and none in the second delete below; both forms
        // have to work. The + binds before the <<, so prefix and id become one argument.
        const Run deleted = pgp(QStringList() << QStringLiteral("--yes") << QStringLiteral("delete")
                                              << QStringLiteral("0x") + QLatin1String(Fixture::CarolId));
        QCOMPARE(deleted.code, 0);
        QVERIFY(!keyIds(pgp(QStringList() << QStringLiteral("keys") << QStringLiteral("--json")))
                     .contains(QLatin1String(Fixture::CarolId)));
        // Repeated without --yes. The failure has to be "no key matches" and not a refusal to ask
        // for confirmation, which shows that the key is looked up before any question is put.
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

    // Several keys: exported in one block, shown all, imported with one line per key.
    void severalKeys()
    {
        // Exports Carol and Frank in one armoured block. The keys are then shown in the order in
        // which they were named, with Frank's at index 1.
        const Run exported = pgp(QStringList() << QStringLiteral("export") << QStringLiteral("-a")
                                               << QStringLiteral("carol") << QStringLiteral("frank"));
        QCOMPARE(exported.code, 0);
        const QString data = file(QStringLiteral("two.asc"), exported.out);
        const Run shown = pgp(QStringList() << QStringLiteral("show") << QStringLiteral("--json") << data);
        QCOMPARE(shown.code, 0);
        const QJsonArray keys =
            QJsonDocument::fromJson(shown.out).object().value(QStringLiteral("keys")).toArray();
        QCOMPARE(keys.size(), 2);
        QCOMPARE(keys.at(1).toObject().value(QStringLiteral("keyId")).toString(),
                 QLatin1String(Fixture::FutureId));

        // Only Carol's key is deleted. That way a single import has to report two different
        // results from the same file: "new key" for hers and "unchanged" for Frank's, which never
        // left.
        QCOMPARE(pgp(QStringList() << QStringLiteral("--yes") << QStringLiteral("delete")
                                   << QStringLiteral("carol"))
                     .code,
                 0);
        const Run imported = pgp(QStringList() << QStringLiteral("import") << data);
        QCOMPARE(imported.code, 0);
        QVERIFY2(imported.err.contains(QByteArray("imported 0x") + Fixture::CarolId + " (" +
                                       Fixture::CarolUid + "): new key\n"),
                 imported.err.constData());
        QVERIFY2(imported.err.contains(QByteArray("imported 0x") + Fixture::FutureId + " (" +
                                       Fixture::FutureUid + "): unchanged\n"),
                 imported.err.constData());
        // A second import of the same file changes nothing, so both keys count as unchanged. The
        // variable json hides the helper of that name, which is why the document is parsed by hand
        // below.
        const Run json = pgp(QStringList() << QStringLiteral("import") << QStringLiteral("--json") << data);
        QCOMPARE(json.code, 0);
        const QJsonObject doc = QJsonDocument::fromJson(json.out).object();
        QCOMPARE(doc.value(QStringLiteral("keys")).toArray().size(), 2);
        QCOMPARE(doc.value(QStringLiteral("counts")).toObject().value(QStringLiteral("unchanged")).toInt(),
                 2);
    }

    // encrypt and sign with --json: the signatures gpg made and the keys it refused, with the result
    // in -o OUT; a refused run writes none.
    void producedJson()
    {
        // The one plaintext serves three runs: a signature that succeeds, an encryption that gpg
        // refuses because of one recipient, and a command line that vesk-pgp itself rejects.
        const QString plain = file(QStringLiteral("produced.txt"), "text\n");
        const QString out = m_files.path() + QStringLiteral("/produced.asc");
        const Run signedRun =
            pgp(QStringList() << QStringLiteral("sign") << QStringLiteral("--json")
                              << QStringLiteral("--clear") << QStringLiteral("-u")
                              << QLatin1String(Fixture::BobId) << QStringLiteral("-o") << out << plain);
        QCOMPARE(signedRun.code, 0);
        const QJsonObject doc = json(signedRun);
        QCOMPARE(doc.value(QStringLiteral("written")), QJsonValue(true));
        // A default QJsonValue is a JSON null. An absent member would be undefined and differ from
        // it, so "error" has to be present also when there was none.
        QCOMPARE(doc.value(QStringLiteral("error")), QJsonValue());
        const QJsonArray made = doc.value(QStringLiteral("createdSignatures")).toArray();
        QCOMPARE(made.size(), 1);
        const QJsonObject sig = made.first().toObject();
        QCOMPARE(sig.value(QStringLiteral("mode")).toString(), QStringLiteral("clear-signed"));
        QCOMPARE(sig.value(QStringLiteral("fingerprint")).toString(), QLatin1String(Fixture::BobFingerprint));
        QCOMPARE(sig.value(QStringLiteral("publicKeyAlgorithm")).toInt(), 22);
        // Class 1 is OpenPGP's signature over canonical text, the kind a clear-signed text
        // carries; a signature over binary data would be class 0.
        QCOMPARE(sig.value(QStringLiteral("class")).toInt(), 1);
        QVERIFY(QFile::exists(out));

        const QString cipher = m_files.path() + QStringLiteral("/produced.gpg");
        // Bob's key is usable and the other id is in no keyring. One refused recipient has to fail
        // the whole run, instead of encrypting for the rest.
        const Run refused = pgp(QStringList() << QStringLiteral("encrypt") << QStringLiteral("--json")
                                              << QStringLiteral("-r") << QLatin1String(Fixture::BobId)
                                              << QStringLiteral("-r") << QStringLiteral("0x0123456789ABCDEF")
                                              << QStringLiteral("-o") << cipher << plain);
        QCOMPARE(refused.code, 1);
        const QJsonObject failed = json(refused);
        QCOMPARE(failed.value(QStringLiteral("written")), QJsonValue(false));
        QVERIFY(
            failed.value(QStringLiteral("error")).toString().contains(QLatin1String("0x0123456789ABCDEF")));
        const QJsonArray invalid = failed.value(QStringLiteral("invalidKeys")).toArray();
        // Only the refused key is listed, not the usable one beside it. The specifier is the text
        // exactly as it was given, and the fingerprint is null because no key was found to take it
        // from.
        QCOMPARE(invalid.size(), 1);
        const QJsonObject key = invalid.first().toObject();
        QCOMPARE(key.value(QStringLiteral("role")).toString(), QStringLiteral("recipient"));
        QCOMPARE(key.value(QStringLiteral("reason")).toInt(), 1);
        QCOMPARE(key.value(QStringLiteral("reasonText")).toString(), QStringLiteral("not found"));
        QCOMPARE(key.value(QStringLiteral("specifier")).toString(), QStringLiteral("0x0123456789ABCDEF"));
        QCOMPARE(key.value(QStringLiteral("fingerprint")), QJsonValue());
        // The refused run must not leave a file, not even an empty one, that could be taken for
        // its result.
        QVERIFY(!QFile::exists(cipher));

        // Standard output carries the document, so the result needs a file of its own.
        const Run toStdout =
            pgp(QStringList() << QStringLiteral("encrypt") << QStringLiteral("--json") << QStringLiteral("-r")
                              << QLatin1String(Fixture::BobId) << plain);
        // The status is 2 because the mistake is in the combination of options, which can be seen
        // without running gpg.
        QCOMPARE(toStdout.code, 2);
        QVERIFY2(toStdout.err.contains("--json prints to standard output"), toStdout.err.constData());
    }

    // The runs all get the same meaningless line on standard input, but only "import garbage" is
    // about it. The others have to fail over the key they name: one that matches nothing, one that
    // matches too much, one that still has its secret part, and one that has none.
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

    // The rows name the same key, Bob's, in the ways a KEYID may be written. The last one is a
    // piece of his address with capital letters, so the search in user ids has to ignore case.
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
    // An encryption serves as the probe: it succeeds only if the text leads to exactly one usable
    // key. The bytes themselves are not opened again, since encryptDecryptRoundTrip does that.
    void keyIdForms()
    {
        QFETCH(QString, keyId);
        const Run r = pgp(QStringList() << QStringLiteral("encrypt") << QStringLiteral("-r") << keyId
                                        << QStringLiteral("-a"),
                          QByteArray("hello\n"));
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.startsWith("-----BEGIN PGP MESSAGE-----"));
    }

    // Encrypts from a file into a file and decrypts to standard output, so both ways of delivering
    // a result are used. Bob's secret key opens without a passphrase, and none is given.
    void encryptDecryptRoundTrip()
    {
        const QByteArray plain = fixtureFile(QStringLiteral("plain.txt"));
        const QString out = m_files.path() + QStringLiteral("/msg.gpg");
        const Run enc =
            pgp(QStringList() << QStringLiteral("encrypt") << QStringLiteral("-r") << QStringLiteral("bob")
                              << QStringLiteral("-o") << out << file(QStringLiteral("plain.txt"), plain));
        QCOMPARE(enc.code, 0);
        // With -o the result goes to the file alone; anything on standard output would be a second
        // copy or a stray message.
        QVERIFY(enc.out.isEmpty());
        const Run dec = pgp(QStringList() << QStringLiteral("decrypt") << out);
        QCOMPARE(dec.code, 0);
        QCOMPARE(dec.out, plain);
        // The message was not signed, so decrypt must not speak of a signature at all, good or
        // bad.
        QVERIFY2(!dec.err.contains("signature"), dec.err.constData());
    }

    void signEncryptWithPassphrase()
    {
        const QByteArray plain = fixtureFile(QStringLiteral("plain.txt"));
        // The passphrase is for Alice's signing key; encrypting to Bob needs none. Since it takes
        // up standard input, the plaintext has to be a file argument.
        const Run enc = pgp(passphraseOnStdin()
                                << QStringLiteral("encrypt") << QStringLiteral("-r") << QStringLiteral("bob")
                                << QStringLiteral("--sign-with") << QStringLiteral("alice")
                                << QStringLiteral("--armor") << file(QStringLiteral("plain.txt"), plain),
                            alicePassphrase());
        QCOMPARE(enc.code, 0);
        QVERIFY(enc.out.startsWith("-----BEGIN PGP MESSAGE-----"));
        // Now the encrypted message itself arrives on standard input, which is free again as Bob's
        // key asks for nothing. The verdict on the signature is looked for on standard error,
        // because standard output belongs to the plaintext.
        const Run dec = pgp(QStringList() << QStringLiteral("decrypt"), enc.out);
        QCOMPARE(dec.code, 0);
        QCOMPARE(dec.out, plain);
        QVERIFY2(dec.err.contains(QByteArray("good signature from 0x") + Fixture::AliceId),
                 dec.err.constData());
    }

    // Three ways to come without a usable passphrase, each with a message of its own: a wrong one,
    // a descriptor that is at its end before a single byte, and no descriptor and no terminal at
    // all. The last message has to name the key by id and user id, so that the reader knows whose
    // passphrase is wanted.
    void passphraseProblems_data()
    {
        QTest::addColumn<QStringList>("globalArgs");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("message");
        QTest::newRow("wrong passphrase") << passphraseOnStdin() << QByteArray("not the passphrase\n")
                                          << QStringLiteral("vesk-pgp: sign: bad passphrase");
        QTest::newRow("descriptor at its end")
            << passphraseOnStdin() << QByteArray() << QStringLiteral("vesk-pgp: sign: no passphrase given");
        QTest::newRow("no terminal")
            << QStringList() << QByteArray()
            << QStringLiteral("vesk-pgp: sign: no terminal to ask the passphrase of 0x%1 (%2); use "
                              "--passphrase-fd N, or gpg-agent's pinentry")
                   .arg(QLatin1String(Fixture::AliceId), QLatin1String(Fixture::AliceUid));
    }
    void passphraseProblems()
    {
        QFETCH(QStringList, globalArgs);
        QFETCH(QByteArray, input);
        QFETCH(QString, message);
        // globalArgs is this function's own copy of the table's value, so appending to it does not
        // change the row. The options stay in front of the command, as pgp() expects.
        const Run r =
            pgp(globalArgs << QStringLiteral("sign") << QStringLiteral("-u") << QStringLiteral("alice")
                           << file(QStringLiteral("plain.txt"), "text\n"),
                input);
        QCOMPARE(r.code, 1);
        // The whole text is compared, without its closing line feed, so neither a word of gpg's
        // own nor a second message may stand beside it.
        QCOMPARE(QString::fromUtf8(r.err).trimmed(), message);
    }

    // An empty head switches the check of the first bytes off, because each array starts with the
    // empty one. That is right for the binary message, which has no readable header to compare.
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
    // Signs with Alice's key and verifies the result in a second process. A detached signature
    // does not hold the data, so verify then needs both files; the other forms carry the text with
    // them and need one.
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
        // Only the shape of the time is checked, as in 2025-01-01T00:00:00Z, since the signature
        // was made a moment ago. The Z demands UTC.
        QVERIFY(QRegularExpression(QStringLiteral("time     \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"))
                    .match(QString::fromUtf8(verified.out))
                    .hasMatch());
    }

    // Signatures by Carol made ahead of time, of whom this home has only the public key. The
    // tampered rows use the same two files, changed in memory by the test below.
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
        // Changes one word of the signed text, wherever that text is kept: in the data file for a
        // detached signature, in the message itself for a clear-signed one. Both words have four
        // letters, so nothing but the content differs. The signature block stays as it was, which
        // has to lead to "bad" and not to a parsing failure.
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
        // "valid" has to agree with the exit status in each row, so a script may rely on either.
        QCOMPARE(doc.value(QStringLiteral("valid")).toBool(), code == 0);
        const QJsonArray sigs = doc.value(QStringLiteral("signatures")).toArray();
        QCOMPARE(sigs.size(), 1);
        QCOMPARE(sigs.first().toObject().value(QStringLiteral("verdict")).toString(), verdict);
        // Compares the last 16 digits only, which are the long key id, so it does not matter
        // whether the program gives the id alone or something longer that ends with it.
        QVERIFY(QLatin1String(Fixture::CarolId)
                    .endsWith(sigs.first().toObject().value(QStringLiteral("keyId")).toString().right(16)));
        // With --json the verdict is in the document on standard output; a bad signature has to be
        // told in words on standard error as well.
        if (code != 0)
            QVERIFY2(r.err.contains("BAD signature"), r.err.constData());
    }

    // A signature that has expired does not hold: nothing of the message is written, not even an
    // empty file.
    void decryptExpiredSignature()
    {
        // The signature held when it was made and has run out since. The run is expected to say so
        // and end with status 1, and still to deliver the plaintext whole.
        QByteArray message;
        // Two days ago, in UTC and in the compact form gpg takes for a faked time, such as
        // 20250101T120000. With the lifetime of one day given below, the signature expired about a
        // day before this test runs.
        const QString madeAt =
            QDateTime::currentDateTimeUtc().addDays(-2).toString(QStringLiteral("yyyyMMddTHHmmss"));
        QCOMPARE(m_home->gpg({QStringLiteral("--local-user"), QString::fromLatin1(Fixture::BobId),
                              QStringLiteral("--faked-system-time"), madeAt,
                              QStringLiteral("--default-sig-expire"), QStringLiteral("1d"),
                              QStringLiteral("--sign")},
                             fixtureFile(QStringLiteral("plain.txt")), &message),
                 0);
        const QString out = m_dir->path() + QStringLiteral("/plain.out");
        const Run r = pgp(
            {QStringLiteral("decrypt"), QStringLiteral("-o"), out, file(QStringLiteral("msg.gpg"), message)});
        // Old mail stays readable: the data was not changed, and the verdict says what it is worth.
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.startsWith("vesk-pgp: decrypt: expired signature from 0x"), r.err.constData());
        // The output has to equal the signed text byte for byte, not merely exist.
        QCOMPARE(contents(out), fixtureFile(QStringLiteral("plain.txt")));
    }

    // decrypt --json: the facts of the message on standard output, the plaintext in -o OUT. A
    // message signed by Bob with a notation and a file name, to Bob and to Carol (no secret key
    // here); a clear-signed text, which decrypt opens and which was not encrypted.
    void decryptJson()
    {
        // Both messages are opened by the same command with --json. The first one has all there is
        // to report: two recipients, a file name, a notation and a signature. The second, taken
        // from the fixtures, is only signed, so the members about encryption have to say that
        // there was none.
        QByteArray message, clear;
        QCOMPARE(m_home->gpg({QStringLiteral("--local-user"), QString::fromLatin1(Fixture::BobId),
                              QStringLiteral("--set-notation"), QStringLiteral("n@example.org=v 1"),
                              QStringLiteral("--set-filename"), QStringLiteral("letter.txt"),
                              QStringLiteral("--trust-model"), QStringLiteral("always"),
                              QStringLiteral("--recipient"), QString::fromLatin1(Fixture::BobId),
                              QStringLiteral("--recipient"), QString::fromLatin1(Fixture::CarolId),
                              QStringLiteral("--sign"), QStringLiteral("--encrypt")},
                             fixtureFile(QStringLiteral("plain.txt")), &message),
                 0);
        const QString out = m_dir->path() + QStringLiteral("/plain.out");
        const Run r = pgp({QStringLiteral("decrypt"), QStringLiteral("--json"), QStringLiteral("-o"), out,
                           file(QStringLiteral("msg.gpg"), message)});
        QCOMPARE(r.code, 0);
        QCOMPARE(contents(out), fixtureFile(QStringLiteral("plain.txt")));
        const QJsonObject doc = json(r);
        QCOMPARE(doc.value(QStringLiteral("encrypted")).toBool(), true);
        QCOMPARE(doc.value(QStringLiteral("valid")).toBool(), true);
        QCOMPARE(doc.value(QStringLiteral("written")).toBool(), true);
        QVERIFY(doc.value(QStringLiteral("error")).isNull());
        // Turns each recipient into one string, the key id with " none" behind it if its secret
        // key is missing. For this message the two are Bob's subkey id alone and Carol's subkey id
        // followed by " none". Sorting both sides makes the comparison independent of the order in
        // the message.
        QStringList recipients;
        for (const QJsonValue &v : doc.value(QStringLiteral("recipients")).toArray())
            recipients << v.toObject().value(QStringLiteral("keyId")).toString() +
                              QLatin1String(
                                  v.toObject().value(QStringLiteral("noSecretKey")).toBool() ? " none" : "");
        recipients.sort();
        QStringList expected{QString::fromLatin1(Fixture::BobSubkeyId),
                             QString::fromLatin1(Fixture::CarolSubkeyId) + QStringLiteral(" none")};
        expected.sort();
        QCOMPARE(recipients, expected);
        // Encryption goes to a subkey, so the key that decrypted has two fingerprints to report:
        // its own, whose last 16 digits are the subkey's id, and that of the primary key it
        // belongs to, which is the one people know.
        const QJsonObject key = doc.value(QStringLiteral("decryptionKey")).toObject();
        QVERIFY(key.value(QStringLiteral("fingerprint"))
                    .toString()
                    .endsWith(QLatin1String(Fixture::BobSubkeyId)));
        QCOMPARE(key.value(QStringLiteral("primaryFingerprint")).toString(),
                 QString::fromLatin1(Fixture::BobFingerprint));
        const QJsonObject literal = doc.value(QStringLiteral("plaintext")).toObject();
        QCOMPARE(literal.value(QStringLiteral("fileName")).toString(), QStringLiteral("letter.txt"));
        QCOMPARE(literal.value(QStringLiteral("format")).toString(), QStringLiteral("binary"));
        // Which cipher gpg picks depends on its version and on the preferences of the keys, so any
        // algorithm number above 0 will do.
        QVERIFY(doc.value(QStringLiteral("cipherAlgorithm")).toInt() > 0);
        const QJsonArray sigs = doc.value(QStringLiteral("signatures")).toArray();
        QCOMPARE(sigs.size(), 1);
        const QJsonObject sig = sigs.first().toObject();
        QCOMPARE(sig.value(QStringLiteral("verdict")).toString(), QStringLiteral("good"));
        QCOMPARE(sig.value(QStringLiteral("fingerprint")).toString(),
                 QString::fromLatin1(Fixture::BobFingerprint));
        QCOMPARE(sig.value(QStringLiteral("publicKeyAlgorithm")).toInt(), 22);
        const QJsonObject notation = sig.value(QStringLiteral("notations")).toArray().first().toObject();
        QCOMPARE(notation.value(QStringLiteral("name")).toString(), QStringLiteral("n@example.org"));
        QCOMPARE(notation.value(QStringLiteral("value")).toString(), QStringLiteral("v 1"));

        const QString clearOut = m_dir->path() + QStringLiteral("/clear.out");
        const Run c =
            pgp({QStringLiteral("decrypt"), QStringLiteral("--json"), QStringLiteral("-o"), clearOut,
                 file(QStringLiteral("clear.asc"), fixtureFile(QStringLiteral("carol-clearsigned.asc")))});
        QCOMPARE(c.code, 0);
        const QJsonObject cdoc = json(c);
        QCOMPARE(cdoc.value(QStringLiteral("encrypted")).toBool(), false);
        // No recipients at all, written as an empty list; the signature below is reported all the
        // same, with the fingerprint of the signer's primary key.
        QCOMPARE(cdoc.value(QStringLiteral("recipients")).toArray().size(), 0);
        QCOMPARE(cdoc.value(QStringLiteral("signatures"))
                     .toArray()
                     .first()
                     .toObject()
                     .value(QStringLiteral("primaryFingerprint")),
                 QJsonValue(QString::fromLatin1(Fixture::CarolFingerprint)));

        // Standard output carries one thing.
        const Run both = pgp(
            {QStringLiteral("decrypt"), QStringLiteral("--json"), file(QStringLiteral("m2.gpg"), message)});
        // Without -o both the document and the plaintext would claim standard output. The run is
        // refused as a usage error, and nothing of either has been printed.
        QCOMPARE(both.code, 2);
        QVERIFY(both.out.isEmpty());
        QVERIFY2(both.err.contains("--json prints to standard output"), both.err.constData());
    }

    // The verdict words, exit codes and --json of messages whose signers' keys changed after
    // signing, were never certified, or that carry a BAD signature next to a good one.
    void verdicts_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("detached"); // the message is a signature over plain.txt
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("verdicts"); // --json, verify only
        QTest::addColumn<QString>("validity");     // of the last signature, --json
        QTest::addColumn<QByteArray>("words");     // on standard error
        QTest::addColumn<bool>("written");         // decrypt: the plaintext reached standard output

        const QString verify = QStringLiteral("verify"), decrypt = QStringLiteral("decrypt");
        // The bare string literals in these rows become QString values, since QtTest's << turns a
        // const char pointer into one. The columns hold what verify says in words, what its JSON
        // says, and for decrypt whether the text is handed out.
        QTest::newRow("revoked after signing")
            << verify << "rita-clearsigned.asc" << false << 1 << QStringList{QStringLiteral("revoked-key")}
            << "revoked" << QByteArray("good signature by a REVOKED key from 0x") << false;
        QTest::newRow("nobody certified the key")
            << verify << "dave-clearsigned.asc" << false << 1 << QStringList{QStringLiteral("not-certified")}
            << "not-certified" << QByteArray(", but the key is not certified") << false;
        // The words carry the key id, the user id, the time of signing and the state of the
        // validity, so this row pins the full sentence where the others check a part of it. %1 is
        // filled in by a plain byte replacement.
        QTest::newRow("expired after signing")
            << verify << "gail-clearsigned.asc" << false << 1 << QStringList{QStringLiteral("expired-key")}
            << "expired"
            << QByteArray("good signature by an expired key from 0x%1 (Gail Gone <gail@example.org>), made "
                          "2025-01-01T01:00:00Z; its validity is unknown")
                   .replace("%1", Fixture::GailId)
            << false;
        // The one row here that ends with 0. Its words are empty, which the test takes as "nothing
        // to look for", not as "standard error is empty".
        QTest::newRow("certified") << verify << "carol-clearsigned.asc" << false << 0
                                   << QStringList{QStringLiteral("good")} << "valid" << QByteArray() << false;
        // Two signatures by Bob over the same data. The good one does not make up for the bad one:
        // the status is 1, both verdicts are listed in the order of the file, and the validity is
        // that of the last.
        QTest::newRow("BAD then good") << verify << "bob-two-detached.asc" << true << 1
                                       << QStringList{QStringLiteral("bad"), QStringLiteral("good")}
                                       << "valid" << QByteArray("BAD signature from 0x") << false;
        QTest::newRow("detached signature as the message")
            << verify << "carol-detached.asc" << false << 1 << QStringList() << QString()
            << QByteArray("vesk-pgp: verify: this is a detached signature; use --signature SIG FILE\n")
            << false;
        // A key that has expired or was revoked since says nothing against the text itself, so
        // decrypt hands the text out and reports the doubt through the words and the status 1.
        QTest::newRow("decrypt, expired after signing")
            << decrypt << "gail-signed-to-bob.asc" << false << 1 << QStringList() << QString()
            << QByteArray("good signature by an expired key from 0x") << true;
        QTest::newRow("decrypt, revoked after signing")
            << decrypt << "rita-clearsigned.asc" << false << 1 << QStringList() << QString()
            << QByteArray("good signature by a REVOKED key from 0x") << true;
        QTest::newRow("decrypt, compressed data cut")
            << decrypt << "to-bob-cut.gpg" << false << 1 << QStringList() << QString()
            << QByteArray("vesk-pgp: decrypt: ") << false; // gpg 2.2 and 2.4 fail it in different words
        QTest::newRow("decrypt, detached signature as the message")
            << decrypt << "carol-detached.asc" << false << 1 << QStringList() << QString()
            << QByteArray("vesk-pgp: decrypt: this is a detached signature; use --signature SIG FILE\n")
            << false;
    }
    // Writes the fixture under a fixed name and runs the command in its text form first. A verify
    // row is then run again with --json, and both runs have to end with the same status.
    void verdicts()
    {
        QFETCH(QString, command);
        QFETCH(QString, message);
        QFETCH(bool, detached);
        QFETCH(int, code);
        QFETCH(QStringList, verdicts);
        QFETCH(QString, validity);
        QFETCH(QByteArray, words);
        QFETCH(bool, written);

        const QByteArray plain = fixtureFile(QStringLiteral("plain.txt"));
        const QString msg = file(QStringLiteral("msg"), fixtureFile(message));
        QStringList args{command};
        if (detached)
            args << QStringLiteral("--signature") << msg << file(QStringLiteral("plain.txt"), plain);
        else
            args << msg;
        const Run r = pgp(args);
        QCOMPARE(r.code, code);
        if (!words.isEmpty())
            QVERIFY2(r.err.contains(words), r.err.constData());
        if (command == QLatin1String("decrypt")) {
            // For decrypt, standard output is either the whole text or nothing; a part of it would
            // fail in both cases. The check ends here, because the JSON part below is about
            // verify.
            QCOMPARE(r.out, written ? plain : QByteArray());
            return;
        }
        // mid(1) drops the command word and keeps the file arguments, so that --json can be put
        // between the two.
        const Run j = pgp(QStringList{QStringLiteral("verify"), QStringLiteral("--json")} << args.mid(1));
        QCOMPARE(j.code, code);
        const QJsonObject doc = json(j);
        QCOMPARE(doc.value(QStringLiteral("valid")).toBool(), code == 0);
        // Collects the verdicts in the order given and keeps the validity of the last signature.
        // Without any signature both stay empty, which is what the detached-signature row expects.
        QStringList got;
        QString lastValidity;
        for (const QJsonValue &s : doc.value(QStringLiteral("signatures")).toArray()) {
            got << s.toObject().value(QStringLiteral("verdict")).toString();
            lastValidity = s.toObject().value(QStringLiteral("validity")).toString();
        }
        QCOMPARE(got, verdicts);
        QCOMPARE(lastValidity, validity);
    }

    // A signed and encrypted message whose first signature is BAD and whose second is good: none of
    // it is written (gpg's status lines from the fake, the key listing from the real gpg).
    void decryptBadThenGoodWritesNothing()
    {
        // A script for the fake gpg: it reads its input, prints a text, and then reports a BADSIG
        // followed by a complete good signature from the same key. The text is already on its
        // output when the bad verdict comes, so vesk-pgp has to hold it back until all verdicts
        // are known.
        TestSupport::FakeGpg fake(QByteArray("readstdin\nstdout the text\\n\n"
                                             "status NEWSIG\nstatus BADSIG ") +
                                  Fixture::BobId + " Bob\nstatus NEWSIG\nstatus GOODSIG " + Fixture::BobId +
                                  " Bob\nstatus VALIDSIG " + Fixture::BobFingerprint +
                                  " 2025-01-01 1735693200\nstatus TRUST_ULTIMATE 0 pgp\n"
                                  "status DECRYPTION_OKAY\nexit 1\n");
        QVERIFY(fake.isValid());
        const QString bin = m_files.path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin));
        // The absolute path is looked up before PATH is changed. The wrapper needs it, because a
        // plain "gpg" inside it would find the wrapper again and run in a circle.
        const QString realGpg = QStandardPaths::findExecutable(QStringLiteral("gpg"));
        // A wrapper that stands in front of gpg on PATH. It looks for --decrypt between blanks,
        // and the blanks put around $* make that work for the first and last argument as well.
        // Such a call goes to the fake, each other call, such as the key listing, to the real gpg.
        // exec keeps the process id, so signals and the exit status pass straight through.
        file(QStringLiteral("bin/gpg"),
             QStringLiteral("#!/bin/sh\ncase \" $* \" in *\" --decrypt \"*) exec '%1' \"$@\";; esac\n"
                            "exec '%2' \"$@\"\n")
                 .arg(fake.program(), realGpg)
                 .toLocal8Bit());
        // A file written through QFile is not executable, and the search of PATH would pass over
        // it to the real gpg.
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/gpg"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_pathOverride = bin + QLatin1Char(':') + qEnvironmentVariable("PATH");
        const Run r = pgp(QStringList{QStringLiteral("decrypt")}, "message");
        m_pathOverride.clear();
        QCOMPARE(r.code, 1);
        // The fake did print a text, so an empty output here shows that it was withheld, not that
        // there was none.
        QCOMPARE(r.out, QByteArray());
        QVERIFY2(r.err.contains("BAD signature from 0x"), r.err.constData());
    }

    // One rule for what decrypt hands out: the content of a message gpg read to its end, unless a
    // signature is bad or gpg found the message malformed; the exit status is 0 only when every
    // signature is good. The same to standard output, to a file and to a FIFO.
    void decryptRule_data()
    {
        // Four messages times three targets give twelve rows. Whether the content is handed out
        // depends on the message alone, never on the target, which is what the nested loop spells
        // out.
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("written");
        QTest::addColumn<QByteArray>("words");
        const QByteArray unknown("vesk-pgp: decrypt: signature by unknown key 0x");
        const QByteArray malformed("vesk-pgp: decrypt: malformed message\n");
        for (const char *target : {"stdout", "file", "fifo"}) {
            QTest::addRow("signer's key not in the keyring, %s", target)
                << "unknown" << target << true << unknown;
            QTest::addRow("key expired after signing, %s", target)
                << "expired" << target << true << QByteArray("good signature by an expired key from 0x");
            QTest::addRow("key block after a clear-signed text, %s", target)
                << "keyblock" << target << false << malformed;
            QTest::addRow("one plaintext after another, %s", target)
                << "twice" << target << false << malformed;
        }
    }
    void decryptRule()
    {
        QFETCH(QString, message);
        QFETCH(QString, target);
        QFETCH(bool, written);
        QFETCH(QByteArray, words);
        // The files made here bear the names used in the message column. Una encrypts to Bob from
        // a home that this one knows nothing of; the "keyblock" file is a clear-signed text with a
        // public key block behind it. For "twice" a stored message is copied first and the copy
        // appended, since a file cannot sensibly be appended to itself while it is being read. The
        // agent started for Una's home is stopped, or it would outlive the folder.
        dirFile(QStringLiteral("plain"), "some text\n");
        dirFile(QStringLiteral("expired"), fixtureFile(QStringLiteral("gail-signed-to-bob.asc")));
        // Una's key lives only in a home of her own.
        const Run made = sh(QStringLiteral(
            "set -e; G=\"gpg --batch --no-tty\"; mkdir -m 700 \"$D/k\"; "
            "$G --homedir \"$D/k\" --passphrase '' --quick-gen-key 'Una <una@example.org>' ed25519 sign 0; "
            "$G --homedir \"$H\" --export bob | $G --homedir \"$D/k\" --import; "
            "$G --homedir \"$D/k\" --always-trust -u una -s -e -r bob < \"$D/plain\" > \"$D/unknown\"; "
            "gpgconf --homedir \"$D/k\" --kill gpg-agent; "
            "{ $G --homedir \"$H\" -u bob --clearsign < \"$D/plain\"; $G --homedir \"$H\" --armor --export "
            "bob; } "
            "> \"$D/keyblock\"; "
            "$G --homedir \"$H\" --compress-algo none --store < \"$D/plain\" > \"$D/twice\"; cp \"$D/twice\" "
            "\"$D/once\"; "
            "cat \"$D/once\" >> \"$D/twice\""));
        // The script runs under set -e, so a gpg step that fails ends it early. Its error text is
        // shown, as the fault is then in the preparation and not in vesk-pgp.
        QVERIFY2(made.code == 0, made.err.constData());
        // For the FIFO the reader is started in the background first, because opening a FIFO for
        // writing waits for a reader. The status of vesk-pgp is saved in rc before "wait", which
        // would replace it, and the wait makes sure that cat has written all it got before the
        // file is looked at.
        QString script;
        if (target == QLatin1String("stdout"))
            script = QStringLiteral("\"$VP\" --homedir \"$H\" decrypt \"$D/%1\" > \"$D/got\"");
        else if (target == QLatin1String("file"))
            script = QStringLiteral("\"$VP\" --homedir \"$H\" decrypt -o \"$D/got\" \"$D/%1\"");
        else
            script = QStringLiteral("mkfifo \"$D/node\" && { cat \"$D/node\" > \"$D/got\" & } && "
                                    "\"$VP\" --homedir \"$H\" decrypt -o \"$D/node\" \"$D/%1\"; rc=$?; "
                                    "wait; exit $rc");
        const Run r = sh(script.arg(message));
        // No message in this table has only good signatures and a sound structure, so each row
        // ends with 1, also those whose content is handed out.
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(words), r.err.constData());
        // The "expired" message comes from the fixtures and holds their plain.txt; the others were
        // made from the text written above.
        const QByteArray expected = message == QLatin1String("expired")
                                        ? fixtureFile(QStringLiteral("plain.txt"))
                                        : QByteArray("some text\n");
        // A file is made only for what is handed out; the shell makes standard output's and cat the FIFO's.
        const QByteArray nothing = target == QLatin1String("file") ? QByteArray("<none>") : QByteArray();
        QCOMPARE(contents(m_dir->path() + QStringLiteral("/got")), written ? expected : nothing);
        // Only the clear-signed text with a key block behind it goes on. Its signature is good
        // although the message as a whole is refused, and verify has to report both facts side by
        // side.
        if (message != QLatin1String("keyblock"))
            return;
        // The signature's verdict stays beside the failure.
        QVERIFY2(r.err.contains("good signature from 0x"), r.err.constData());
        const Run j = pgp(QStringList{QStringLiteral("verify"), QStringLiteral("--json"),
                                      m_dir->path() + QStringLiteral("/keyblock")});
        QCOMPARE(j.code, 1);
        const QJsonObject doc = json(j);
        QCOMPARE(doc.value(QStringLiteral("error")).toString(), QStringLiteral("malformed message"));
        // A good signature alone does not make the result valid: the message around it was
        // malformed, so "valid" stays false and the status 1.
        QCOMPARE(doc.value(QStringLiteral("valid")).toBool(), false);
        const QJsonArray sigs = doc.value(QStringLiteral("signatures")).toArray();
        QCOMPARE(sigs.size(), 1);
        QCOMPARE(sigs.at(0).toObject().value(QStringLiteral("verdict")).toString(), QStringLiteral("good"));
    }

    void verifyUnknownSigner()
    {
        // Replaces the home made by init(). In this one Carol's key is not known, so the same file
        // that verifies in verifyFixtureSignatures can only be said to be signed by an unknown
        // key. The old home is removed by the reset.
        m_home.reset(new TestSupport::TestHome(true));
        const Run r = pgp(QStringList() << QStringLiteral("verify")
                                        << file(QStringLiteral("msg.asc"),
                                                fixtureFile(QStringLiteral("carol-clearsigned.asc"))));
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QByteArray("signature by unknown key 0x")), r.err.constData());
    }

    // Failures over the message or over a key, each with the beginning of its own text. Where a
    // row uses encrypt, the plaintext is harmless and the recipient is the cause: not certified,
    // expired, without an encryption key, or not in the keyring.
    void messageFailures_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("message");
        // 200 equal bytes that form neither armour nor a message, so that both commands have to
        // find out for themselves that this is not OpenPGP data.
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
        // The id is given without a prefix and has to be shown with 0x in front. 16 hexadecimal
        // digits are taken as a key id, not as a part of a user id.
        QTest::newRow("recipient by an id not in the keyring")
            << QStringList{QStringLiteral("encrypt"), QStringLiteral("-r"),
                           QStringLiteral("0123456789ABCDEF")}
            << QByteArray("text\n")
            << QStringLiteral("vesk-pgp: encrypt: no public key 0x0123456789ABCDEF in the keyring");
        // Carol's public key is here, her secret key is not. A signer is searched for among the
        // secret keys, so the complaint has to be about the secret key.
        QTest::newRow("signer by a fingerprint not in the keyring")
            << QStringList{QStringLiteral("sign"), QStringLiteral("-u"),
                           QString::fromLatin1(Fixture::CarolFingerprint)}
            << QByteArray("text\n")
            << QStringLiteral("vesk-pgp: sign: no secret key 0x%1 in the keyring")
                   .arg(QLatin1String(Fixture::CarolFingerprint));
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
        // Compared from the start only, because some of these messages go on with the key or with
        // the system's own text; refusalsNameTheKeys checks such endings.
        QVERIFY2(QString::fromUtf8(r.err).startsWith(message), r.err.constData());
        QVERIFY(r.out.isEmpty());
    }

    // The same recipient as in the "untrusted recipient" row of messageFailures, whose message
    // recommends this option. With it, the encryption has to go through.
    void alwaysTrust()
    {
        const Run r =
            pgp(QStringList() << QStringLiteral("--always-trust") << QStringLiteral("encrypt")
                              << QStringLiteral("-r") << QStringLiteral("dave") << QStringLiteral("-a"),
                QByteArray("text\n"));
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.startsWith("-----BEGIN PGP MESSAGE-----"));
    }

    // Signs a text, changes the amount inside the signed message and decrypts it. The refusal has
    // to come from the signature check, so the message must stay well-formed.
    void decryptTamperedSignedMessageWritesNothing()
    {
        // Uncompressed, so that the text can be changed in place: gpg itself would print the changed
        // text along with its BADSIG.
        QFile conf(m_home->path() + QStringLiteral("/gpg.conf"));
        // The setting goes into the gpg.conf of this row's home, which is thrown away afterwards.
        // The file is closed before vesk-pgp runs, since the line might still be in Qt's buffer
        // otherwise.
        QVERIFY(conf.open(QIODevice::Append));
        conf.write("compress-algo none\n");
        conf.close();
        const Run signedRun = pgp(
            passphraseOnStdin() << QStringLiteral("sign") << QStringLiteral("-u") << QStringLiteral("alice")
                                << file(QStringLiteral("plain.txt"), "pay Bob 10 euros\n"),
            alicePassphrase());
        QCOMPARE(signedRun.code, 0);
        QByteArray tampered = signedRun.out;
        // Makes sure that the text lies open in the message. If it were compressed, the
        // replacement below would find nothing and the untouched message would verify.
        QVERIFY(tampered.contains("pay Bob 10 euros"));
        // Both texts are 16 characters long, so the lengths recorded in the packets still fit and
        // gpg reads the message to its end.
        tampered.replace("pay Bob 10 euros", "pay Eve 99 euros");
        const Run r = pgp(QStringList() << QStringLiteral("decrypt"), tampered);
        QCOMPARE(r.code, 1);
        QVERIFY(r.out.isEmpty());
        QVERIFY2(r.err.contains(QByteArray("BAD signature from 0x") + Fixture::AliceId), r.err.constData());
    }

    // gpg may ask for a smart card in the middle of a run. With a passphrase descriptor, a line
    // from there answers the question; with neither descriptor nor terminal the request has to be
    // declined, and the command fails with a message that says so.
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
        // The fake asks one question, waits for the answer, and then reports a signature as
        // created and prints its result.
        QVERIFY(fake.isValid());
        const QString bin = m_files.path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin));
        const QString realGpg = QStandardPaths::findExecutable(QStringLiteral("gpg"));
        QVERIFY(!realGpg.isEmpty());
        // The same kind of wrapper as in decryptBadThenGoodWritesNothing, here with --clearsign as
        // the word that selects the fake. It overwrites the file of the same name in the shared
        // folder, so each of the two tests has to write its own before use.
        file(QStringLiteral("bin/gpg"),
             QStringLiteral("#!/bin/sh\ncase \" $* \" in *\" --clearsign \"*) exec '%1' \"$@\";; esac\n"
                            "exec '%2' \"$@\"\n")
                 .arg(fake.program(), realGpg)
                 .toLocal8Bit());
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/gpg"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The folder with the wrapper comes first and the rest of PATH stays behind it, since the
        // wrapper and gpg need other programs too.
        m_pathOverride = bin + QLatin1Char(':') + qEnvironmentVariable("PATH");
        const Run r =
            pgp(globalArgs << QStringLiteral("sign") << QStringLiteral("--clear") << QStringLiteral("-u")
                           << QStringLiteral("bob") << file(QStringLiteral("plain.txt"), "text\n"),
                QByteArray("\n"));
        m_pathOverride.clear();
        QCOMPARE(r.err, err);
        QCOMPARE(r.code, code);
        QCOMPARE(r.out, code == 0 ? QByteArray("signed by card") : QByteArray());
        // What the fake received as an answer has to be the bare line feed that the test put on
        // the descriptor, passed on unchanged.
        if (code == 0)
            QCOMPARE(fake.recorded(QStringLiteral("command")), QByteArray("\n"));
    }

    // The two rows differ only in --quiet. Both write big.bin.gpg into the shared folder, so the
    // second meets the file of the first, and the command carries --yes for that reason.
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
        // script(1) runs a command on a terminal of its own. It is not installed everywhere, and
        // without it there is no terminal to test with, so the test is skipped and not failed.
        if (script.isEmpty())
            QSKIP("no script(1) to give the program a terminal");
        // 6 * 1024 * 1024 bytes are shown as "6.0 MiB", the total that the check below looks for.
        const QString in = file(QStringLiteral("big.bin"), QByteArray(6 * 1024 * 1024, 'x'));
        // The four texts are put in with one arg() call, which does not look again at what it has
        // inserted, so a % in a path does no harm. %4 stands twice: for the input and, with .gpg
        // behind it, for the output.
        const QString command = QStringLiteral("'%1' --homedir '%2' %3 --yes encrypt -r bob -o '%4.gpg' '%4'")
                                    .arg(QStringLiteral(VESK_PGP_PATH), m_home->path(),
                                         quiet ? QStringLiteral("--quiet") : QString(), in);
        QByteArray out;
        // -q keeps script's own messages out, -e makes it return the status of the command, and
        // /dev/null takes the transcript. What the program wrote to its terminal arrives on
        // script's standard output, the progress bar included.
        const int rc = TestSupport::runProgram(
            script, QStringList() << QStringLiteral("-qec") << command << QStringLiteral("/dev/null"),
            QByteArray(), &out, nullptr, 120000);
        QCOMPARE(rc, 0);
        QCOMPARE(out.contains(" MiB / 6.0 MiB "), !quiet);
        QCOMPARE(out.contains(" MiB/s"), !quiet);
    }

    // The size is 123 bytes over 5 MiB, so the last block read is a short one whatever the block
    // size. No progress bar may appear, since standard error is a pipe here.
    void largeInputStreamsWithoutProgressBarOffTerminal()
    {
        QByteArray big(5 * 1024 * 1024 + 123, '\0');
        // Fills the array with bytes that depend on their position, so a lost, doubled or swapped
        // block would show. For i = 1 the product 7919 shifted right by 3 is 989, of which the low
        // byte 221 is kept. The arithmetic is unsigned because the product passes 32 bits for
        // large i, where unsigned numbers wrap in a defined way.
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
        // The sizes are compared with QCOMPARE for a readable message; the contents only with
        // QVERIFY, so that a failure does not try to print megabytes.
        QCOMPARE(d.out.size(), big.size());
        QVERIFY(d.out == big);
    }

    // Follows a running "watch": waits until it is ready, changes the keyring from outside with
    // gpg, waits for the report and stops it. It is started directly because pgp() would wait for
    // its end.
    void watchReportsChanges()
    {
        NoTerminalProcess p;
        p.start(QStringLiteral(VESK_PGP_PATH),
                QStringList() << QStringLiteral("--homedir") << m_home->path() << QStringLiteral("watch"));
        QVERIFY(p.waitForStarted());
        QByteArray err;
        // QTRY evaluates the expression again and again, and each read takes away what has
        // arrived, so the pieces are collected in err. The wait is needed: a key deleted before
        // the watch has begun would be part of its first view and never be reported.
        QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("watching"), 60000);
        QCOMPARE(m_home->gpg(QStringList() << QStringLiteral("--yes") << QStringLiteral("--delete-key")
                                           << QLatin1String(Fixture::CarolFingerprint)),
                 0);
        QByteArray out;
        // Waits for a full line, since the report could arrive in pieces. It is collected in the
        // same way as the text above.
        QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).contains("\n"), 30000);
        QVERIFY2(out.contains(QByteArray("keyrings changed: removed 0x") + Fixture::CarolId),
                 out.constData());
        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(30000));
        // For watch, a SIGTERM is the regular way to end, so it has to exit by itself with 0. The
        // other commands are expected to die of the signal, as stopSignals checks.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
    }

    void demo()
    {
        // The demo goes through many steps and gets a longer limit, 280 seconds. That is still
        // below the five minutes after which QtTest by default gives up on a test function.
        const Run r = pgp(QStringList() << QStringLiteral("demo"), QByteArray(), 280000);
        QVERIFY2(r.code == 0, (r.out + r.err).constData());
        QVERIFY(r.out.contains("All 10 steps did what they should."));
        QVERIFY(r.out.contains("answered by the demo"));
        // The demo works in a home of its own and prints its path. The path is taken from the
        // output, and the folder has to be gone when the program has ended.
        const QRegularExpressionMatch home =
            QRegularExpression(QStringLiteral("GnuPG home  (\\S+)")).match(QString::fromLocal8Bit(r.out));
        QVERIFY(home.hasMatch());
        QVERIFY(!QFileInfo::exists(home.captured(1)));
    }

    // A read that fails part-way ends the command with the system's text and no output file.
    void readErrorsFailTheRun_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("input");
        QTest::addColumn<qint64>("failAfter"); // -1: no shim, the input fails by itself
        // 1 << 20 is 1048576 bytes. The test's file is three times as long, so the read fails in
        // the middle, when a part of the result has been produced already; the next row fails on
        // the first read instead.
        QTest::newRow("encrypt, EIO after 1 MiB") << "encrypt -r bob"
                                                  << "plain" << qint64(1 << 20);
        QTest::newRow("sign, EIO at once") << "sign -u bob"
                                           << "plain" << qint64(0);
        QTest::newRow("decrypt, EIO after 1 MiB") << "decrypt"
                                                  << "message" << qint64(1 << 20);
        // Reading /proc/self/mem from its start fails with EIO on Linux, because nothing is mapped
        // at address 0. This row therefore needs no preloaded library and also runs in a sanitized
        // build.
        QTest::newRow("encrypt /proc/self/mem") << "encrypt -r bob"
                                                << "/proc/self/mem" << qint64(-1);
    }
    void readErrorsFailTheRun()
    {
        QFETCH(QString, command);
        QFETCH(QString, input);
        QFETCH(qint64, failAfter);
        const QByteArray plain = noise(3 << 20);
        dirFile(QStringLiteral("plain"), plain);
        // Gives the decrypt row its input, "message", in a normal run before any failure is
        // arranged. It is made for the other rows too, which is harmless as it is there before the
        // listing is taken.
        QCOMPARE(
            sh(QStringLiteral("\"$VP\" --homedir \"$H\" encrypt -r bob -o \"$D/message\" \"$D/plain\"")).code,
            0);
        // An absolute input is used as it stands; a plain name means a file in this row's folder.
        const QString in =
            input.startsWith(QLatin1Char('/')) ? input : m_dir->path() + QLatin1Char('/') + input;
        // Taken after all inputs exist, so the comparison at the end sees only what the failing
        // run has left.
        const QStringList before = namesIn(m_dir->path());
        QMap<QString, QString> env;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || VESK_HAS_SANITIZER
        // Only the rows that need the preloaded library are skipped; the one whose input fails by
        // itself goes on.
        if (failAfter >= 0)
            QSKIP("a sanitized program does not take a preloaded library that is not first");
#endif
        if (failAfter >= 0) {
            // The library is loaded into the program by the dynamic linker. The two further
            // variables tell it which path to fail on and after how many bytes, so reads of other
            // files, such as libraries or keyrings, go on as usual.
            env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VESK_FAILREAD_PATH));
            env.insert(QStringLiteral("FAILREAD_PATH"), in);
            env.insert(QStringLiteral("FAILREAD_AFTER"), QString::number(failAfter));
        }
        env.insert(QStringLiteral("IN"), in);
        const Run r =
            sh(QStringLiteral("exec \"$VP\" --homedir \"$H\" %1 -o \"$D/out\" \"$IN\"").arg(command), env);
        QCOMPARE(r.code, 1);
        // The message has to name the input and carry the system's text for EIO, not a complaint
        // of gpg about a message that ended too early.
        QVERIFY2(r.err.contains(QStringLiteral("cannot read %1: Input/output error").arg(in).toUtf8()),
                 r.err.constData());
        QCOMPARE(namesIn(m_dir->path()), before); // no output, no temporary file
    }

    // What happens to the -o target, whatever the run's outcome.
    void outputTargets_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("existing"); // empty: OUT does not exist
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QString>("target"); // "out", or the input under another name
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("result"); // OUT afterwards; "armour": a new message
        // Armoured, so that the test can recognise a new result by its header line.
        const QString enc = QStringLiteral("encrypt -r bob -a");
        QTest::newRow("new file") << enc << QByteArray() << false << "out" << 0 << QString()
                                  << QByteArray("armour");
        QTest::newRow("existing, no --yes")
            << enc << QByteArray("old\n") << false << "out" << 1
            << QStringLiteral("vesk-pgp: encrypt: %1/out exists; use --yes to overwrite")
            << QByteArray("old\n");
        // The same start as the row before; only --yes makes the difference between an error and a
        // replaced file.
        QTest::newRow("existing, --yes")
            << enc << QByteArray("old\n") << true << "out" << 0 << QString() << QByteArray("armour");
        QTest::newRow("the input, --yes")
            << enc << QByteArray() << true << "in" << 1
            << QStringLiteral("vesk-pgp: encrypt: %1/in is the input file; write the result elsewhere")
            << QByteArray("text\n");
        // The same file by another spelling of its path. Comparing the two paths as texts would
        // miss it, and the input would be overwritten while it is being read.
        QTest::newRow("the input by another path")
            << enc << QByteArray() << true << "./in" << 1 << QStringLiteral("is the input file")
            << QByteArray("text\n");
        // --yes allows the old file to be replaced by a result, but there is none here. The old
        // content has to survive, so the target cannot be emptied before the outcome is known.
        QTest::newRow("failed run, --yes: old file stays")
            << QStringLiteral("decrypt") << QByteArray("old\n") << true << "out" << 1
            << QStringLiteral("not OpenPGP data") << QByteArray("old\n");
        QTest::newRow("failed run: no file")
            << QStringLiteral("decrypt") << QByteArray() << false << "out" << 1
            << QStringLiteral("not OpenPGP data") << QByteArray("<none>");
    }
    void outputTargets()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, existing);
        QFETCH(bool, yes);
        QFETCH(QString, target);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QByteArray, result);
        dirFile(QStringLiteral("in"), "text\n");
        if (!existing.isEmpty())
            dirFile(QStringLiteral("out"), existing);
        const QString out = m_dir->path() + QLatin1Char('/') + target;
        // Without --yes the first element is an empty string. It is taken out below by a filter
        // that keeps only the arguments with at least one character, as the program would see an
        // empty argument otherwise.
        const QStringList args = QStringList() << (yes ? QStringLiteral("--yes") : QString())
                                               << command.split(QLatin1Char(' ')) << QStringLiteral("-o")
                                               << out << m_dir->path() + QStringLiteral("/in");
        const Run r = pgp(QStringList(args).filter(QRegularExpression(QStringLiteral("."))));
        QCOMPARE(r.code, code);
        // %1 stands for this row's folder, which is not known yet when the table is filled. arg()
        // is called only where the marker is present, because it warns about a text without one.
        QVERIFY2(QString::fromUtf8(r.err).contains(
                     message.contains(QLatin1String("%1")) ? message.arg(m_dir->path()) : message),
                 r.err.constData());
        const QByteArray now = contents(out);
        if (result == "armour")
            QVERIFY2(now.startsWith("-----BEGIN PGP MESSAGE-----"), now.constData());
        else
            QCOMPARE(now, result);
        // Looks at the permissions of a file that did not exist before. The result has to get the
        // rights an ordinary new file would, not the narrow ones that a temporary file usually
        // has.
        if (result == "armour" && existing.isEmpty()) {
            struct stat st;
            QCOMPARE(::stat(QFile::encodeName(out).constData(), &st), 0);
            // The umask can be read only by setting it, so it is set to 0 and put back at once.
            // With a umask of 022 the expected mode is 0666 & ~022 = 0644.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            QCOMPARE(st.st_mode & 0777, 0666 & ~mask);
        }
        // The input must still be there in each case. "out" is expected only if it was the target
        // and exists; any third name would be a temporary file left behind.
        QStringList expected{QStringLiteral("in")};
        if (now != "<none>" && target == QLatin1String("out"))
            expected << QStringLiteral("out");
        QCOMPARE(namesIn(m_dir->path()), expected); // no temporary file left
    }

    // Targets that are not regular files are written into, never replaced.
    void specialTargets_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("node");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("err");
        // Used by two rows, with the name of the message in place of %1. As in decryptRule, the
        // reader starts first, the status of vesk-pgp is kept in rc, and the script waits for cat
        // to finish.
        const QString fifo =
            QStringLiteral("mkfifo \"$D/node\" && { cat \"$D/node\" > \"$D/got\" & } && "
                           "\"$VP\" --homedir \"$H\" decrypt -o \"$D/node\" \"$D/%1\"; rc=$?; "
                           "wait; exit $rc");
        QTest::newRow("FIFO") << fifo.arg(QStringLiteral("msg")) << QStringLiteral("fifo") << 0
                              << QByteArray();
        // gpg writes the first part of the plaintext before it finds the message cut short; none
        // of it may reach the reader.
        QTest::newRow("FIFO, message cut short") << fifo.arg(QStringLiteral("half")) << QStringLiteral("fifo")
                                                 << 1 << QByteArray("vesk-pgp: decrypt: ");
        // Tries to make a device node with the numbers of /dev/null in the test's folder and to
        // open it for writing. Ordinary users may not do that, and some mounts forbid it; the
        // script then leaves with 77, which the test turns into a skip.
        QTest::newRow("character device")
            << QStringLiteral("mknod \"$D/node\" c 1 3 && true 2>/dev/null >\"$D/node\" || exit 77; "
                              "exec \"$VP\" --homedir \"$H\" decrypt -o \"$D/node\" \"$D/msg\"")
            << QStringLiteral("char") << 0 << QByteArray();
        // Linux answers each write to /dev/full with "no space left", so the failure comes at a
        // moment when the message itself was decrypted without fault.
        QTest::newRow("full device")
            << QStringLiteral("exec \"$VP\" --homedir \"$H\" decrypt -o /dev/full \"$D/msg\"")
            << QStringLiteral("/dev/full") << 1
            << QByteArray("vesk-pgp: decrypt: cannot write /dev/full: No space left on device\n");
    }
    void specialTargets()
    {
        QFETCH(QString, script);
        QFETCH(QString, node);
        QFETCH(int, code);
        QFETCH(QByteArray, err);
        // 1 MiB of noise, which does not compress, so that even the message cut in half yields a
        // good part of its plaintext before gpg notices.
        const QByteArray plain = noise(1 << 20);
        const Run enc =
            pgp(QStringList() << QStringLiteral("encrypt") << QStringLiteral("-r") << QStringLiteral("bob"),
                plain);
        QCOMPARE(enc.code, 0);
        dirFile(QStringLiteral("msg"), enc.out);
        dirFile(QStringLiteral("half"), enc.out.left(enc.out.size() / 2));
        const Run r = sh(script);
        if (r.code == 77)
            QSKIP("a character device cannot be made or opened here (mknod not permitted, or a nodev mount)");
        // A row without an error has to leave standard error empty. For a failing row the text has
        // to begin as given, and where the given text ends with a line feed it is the whole
        // message and is compared in full below.
        QVERIFY2(code == 0 ? r.err.isEmpty() : r.err.startsWith(err), r.err.constData());
        if (code == 0 || err.endsWith('\n'))
            QCOMPARE(r.err, err);
        QCOMPARE(r.code, code);
        const QString path =
            node.startsWith(QLatin1Char('/')) ? node : m_dir->path() + QStringLiteral("/node");
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The node has to be of the same kind as before. Had the program put a finished file in
        // its place by renaming, a regular file would be found here.
        QVERIFY(node == QLatin1String("fifo") ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode));
        // The reader has got either the whole plaintext or not a single byte, the latter for the
        // message that was cut short.
        if (node == QLatin1String("fifo"))
            QVERIFY(contents(m_dir->path() + QStringLiteral("/got")) == (code == 0 ? plain : QByteArray()));
    }

    // Standard output gets the held plaintext whole, whatever it is: the kernel's copy where the
    // target takes it, written through a buffer where it does not (a file opened for appending).
    void heldStandardOutput_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QByteArray>("before");
        QTest::newRow("file") << QStringLiteral("\"$VP\" --homedir \"$H\" decrypt \"$D/msg\" > \"$D/got\"")
                              << QByteArray();
        // The text "old" must still stand in front of the result, so the output may neither be
        // truncated nor written at offset 0.
        QTest::newRow("file opened for appending")
            << QStringLiteral(
                   "echo old > \"$D/got\" && \"$VP\" --homedir \"$H\" decrypt \"$D/msg\" >> \"$D/got\"")
            << QByteArray("old\n");
        // The status of a pipeline is that of its last command, cat. A failure of vesk-pgp shows
        // here through its standard error, which has to be empty, and through the content.
        QTest::newRow("pipe") << QStringLiteral(
                                     "\"$VP\" --homedir \"$H\" decrypt \"$D/msg\" | cat > \"$D/got\"")
                              << QByteArray();
    }
    void heldStandardOutput()
    {
        QFETCH(QString, script);
        QFETCH(QByteArray, before);
        const QByteArray plain = noise(3 << 20);
        const Run enc =
            pgp(QStringList() << QStringLiteral("encrypt") << QStringLiteral("-r") << QStringLiteral("bob"),
                plain);
        QCOMPARE(enc.code, 0);
        dirFile(QStringLiteral("msg"), enc.out);
        const Run r = sh(script);
        QVERIFY2(r.err.isEmpty(), r.err.constData());
        QCOMPARE(r.code, 0);
        const QByteArray got = contents(m_dir->path() + QStringLiteral("/got"));
        // For the appending row these are 4 bytes of "old" and its line feed plus 3145728 of
        // plaintext, 3145732 in all. The contents are compared apart, so that a failure does not
        // print them.
        QCOMPARE(got.size(), before.size() + plain.size());
        QVERIFY(got == before + plain);
    }

    // A name that is not UTF-8 is opened and created by its bytes and shown escaped.
    void namesAreBytes()
    {
        // The script runs four commands. An encryption creates a file whose name holds the byte
        // 0xFE, from an input whose name holds 0xFF; a decryption reads it back; a second
        // encryption is refused as the output exists; and the last decryption names a missing file
        // with an escape sequence in it. Neither byte can occur in UTF-8.
        dirFile(QStringLiteral("plain"), "text\n");
        const Run r = sh(QStringLiteral(
            "in=\"$D/$(printf 'in\\377')\"; out=\"$D/$(printf 'out\\376.asc')\"; cp \"$D/plain\" \"$in\" && "
            "\"$VP\" --homedir \"$H\" encrypt -r bob -a -o \"$out\" \"$in\" && "
            "\"$VP\" --homedir \"$H\" decrypt \"$out\" && "
            "\"$VP\" --homedir \"$H\" encrypt -r bob -o \"$out\" \"$in\"; "
            "\"$VP\" --homedir \"$H\" decrypt \"$D/$(printf 'no\\033[2Kpe\\377')\""));
        QCOMPARE(r.out, QByteArray("text\n"));
        const QByteArray dir = QFile::encodeName(m_dir->path());
        // Exactly two messages, from the two runs that fail. The bytes are shown as \xfe, \x1b and
        // \xff, while the printable rest of the escape sequence, [2K, stays readable and without
        // effect.
        QCOMPARE(r.err, QByteArray("vesk-pgp: encrypt: ") + dir +
                            "/out\\xfe.asc exists; use --yes to overwrite\n" +
                            "vesk-pgp: decrypt: cannot read " + dir +
                            "/no\\x1b[2Kpe\\xff: No such file or directory\n");
        // Checks with the raw bytes that the file bears the name that was asked for, not one with
        // a replacement character. The hexadecimal escape in the literal ends at the dot, which is
        // no hex digit.
        QVERIFY(::access((dir + "/out\xfe.asc").constData(), F_OK) == 0);
        sh(QStringLiteral("rm -f \"$D\"/*")); // names QDir cannot remove
    }

    // A user id that holds terminal controls is shown escaped wherever it is printed, and exact in
    // JSON.
    void escapesInEveryPrintedPlace_data()
    {
        // Each row makes the program print the user id in a different place. "example.org" fits
        // many keys of the fixture besides Mallory's, so the ambiguity row gets the list of
        // candidates. The watch row needs its pauses: the first lets the watch begin before the
        // key is deleted, the second lets the report come out before the program is stopped.
        QTest::addColumn<QString>("script");
        QTest::newRow("keys") << QStringLiteral("\"$VP\" --homedir \"$H\" keys");
        QTest::newRow("ambiguity list")
            << QStringLiteral("\"$VP\" --homedir \"$H\" encrypt -r example.org < /dev/null");
        QTest::newRow("verify") << QStringLiteral("\"$VP\" --homedir \"$H\" verify \"$D/signed\"");
        QTest::newRow("verify -v") << QStringLiteral("\"$VP\" --homedir \"$H\" -v verify \"$D/signed\"");
        QTest::newRow("decrypt's signer")
            << QStringLiteral("\"$VP\" --homedir \"$H\" decrypt \"$D/signed\" > /dev/null");
        QTest::newRow("watch's changes") << QStringLiteral(
            "\"$VP\" --homedir \"$H\" watch & p=$!; sleep 3; "
            "gpg --homedir \"$H\" --batch --yes --delete-secret-and-public-key \"$FPR\" 2>/dev/null; "
            "sleep 3; "
            "kill $p; wait $p");
    }
    void escapesInEveryPrintedPlace()
    {
        QFETCH(QString, script);
        // On a terminal these controls would clear the line, go back to its start and write a
        // false "user id" line over it. Besides the escape character there are a delete character
        // and U+009B, which is c2 9b in UTF-8 and which some terminals take for the start of a
        // control sequence.
        const QByteArray uid = "Mallory \x1b[2K\x1b[1G  user id  Alice\x9b\x7f\xc2\x9b <m@example.org>";
        QCOMPARE(m_home->gpg(QStringList() << QStringLiteral("--passphrase") << QString()
                                           << QStringLiteral("--quick-gen-key") << QString::fromUtf8(uid)
                                           << QStringLiteral("ed25519") << QStringLiteral("sign")
                                           << QStringLiteral("never")),
                 0);
        // The fingerprint of the new key is not known beforehand, so gpg is asked for it in its
        // colon format.
        QByteArray listing;
        m_home->gpg(QStringList() << QStringLiteral("--with-colons") << QStringLiteral("--list-keys")
                                  << QStringLiteral("m@example.org"),
                    QByteArray(), &listing);
        // The line found begins with fpr:, and the fingerprint is its tenth field. Splitting at
        // the colons gives "fpr" at index 0, eight empty fields, and the fingerprint at index 9.
        // The + 1 steps over the line feed that was part of the search.
        const QString fpr =
            QString::fromLatin1(listing.mid(listing.indexOf("\nfpr:") + 1).split(':').value(9));
        QCOMPARE(fpr.size(), 40);
        // The key was made with an empty passphrase, so it signs without asking. It is named by
        // its fingerprint, as the user id would be awkward to pass.
        const Run signedRun =
            pgp(QStringList() << QStringLiteral("sign") << QStringLiteral("-u") << fpr, "text\n");
        QCOMPARE(signedRun.code, 0);
        dirFile(QStringLiteral("signed"), signedRun.out);
        const Run r = sh(script, {{QStringLiteral("FPR"), fpr}});
        // Some of the rows print on standard output and others on standard error, so both are
        // searched together.
        const QByteArray all = r.out + r.err;
        QVERIFY2(all.contains("Mallory \\x1b[2K\\x1b[1G  user id  Alice"), all.constData());
        // None of these bytes may appear raw anywhere in the output. The output is shown in
        // hexadecimal if one does, which keeps the controls away from the terminal of whoever runs
        // the tests.
        for (const char bad : {'\x1b', '\x7f', char(0x9b)})
            QVERIFY2(!all.contains(bad), all.toHex().constData());
        QVERIFY(!all.contains("\xc2\x9b"));
    }

    void jsonKeepsTheExactText()
    {
        // JSON has an escape of its own for control characters, so the reader of the document gets
        // the real ones back. The text form's \x1b must not be found in it, since a program could
        // not tell it from a user id that holds a backslash.
        const QByteArray uid = "Mallory \x1b[2K\x1b[1G <m@example.org>";
        QCOMPARE(m_home->gpg(QStringList() << QStringLiteral("--passphrase") << QString()
                                           << QStringLiteral("--quick-gen-key") << QString::fromUtf8(uid)
                                           << QStringLiteral("ed25519") << QStringLiteral("sign")
                                           << QStringLiteral("never")),
                 0);
        const Run r = pgp(QStringList() << QStringLiteral("keys") << QStringLiteral("--json"));
        QCOMPARE(r.code, 0);
        QStringList uids;
        for (const QJsonValue &k : json(r).value(QStringLiteral("keys")).toArray())
            uids << k.toObject().value(QStringLiteral("userIds")).toArray().first().toString();
        QVERIFY2(uids.contains(QString::fromUtf8(uid)), qPrintable(uids.join(QLatin1Char('|'))));
    }

    // Peak memory stays flat whatever the message size.
    void flatMemory()
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || VESK_HAS_SANITIZER
        QSKIP("a sanitizer's shadow memory and quarantine make resident memory meaningless here");
#endif
        // 32 MiB, half the size of the message made below. A program that kept the whole message
        // in memory, even once, would be far over the limit.
        constexpr long LimitKiB = 32 * 1024;
        const QString dir = m_dir->path() + QLatin1Char('/');
        dirFile(QStringLiteral("plain"), noise(64 << 20));
        // Serves as standard input for the steps that read a named file. The steps of the table
        // build on each other: the decryptions read the "msg" made by the first one, and the
        // verifications read "signed" and "sig", so their order must stay.
        dirFile(QStringLiteral("empty"), QByteArray());
        // Each step: its name, the arguments ("@" stands for this test's folder), standard input
        // and output.
        const char *const steps[][4] = {
            {"encrypt", "-q encrypt -r bob -o @msg @plain", "empty", "o1"},
            {"encrypt to standard output", "-q encrypt -r bob @plain", "empty", "o2"},
            {"sign", "-q sign -u bob -o @signed @plain", "empty", "o3"},
            {"sign, detached", "-q sign -u bob --detach -o @sig @plain", "empty", "o4"},
            {"decrypt", "-q decrypt -o @back @msg", "empty", "o5"},
            {"decrypt to standard output", "-q decrypt", "msg", "back2"},
            {"verify", "-q verify @signed", "empty", "o6"},
            {"verify a detached signature", "-q verify --signature @sig @plain", "empty", "o7"},
        };
        for (const auto &step : steps) {
            // Each @ becomes the folder with its closing slash, so @msg turns into the full path
            // of msg. The text is then split at blanks into the arguments.
            const QStringList args =
                QString::fromLatin1(step[1]).replace(QLatin1Char('@'), dir).split(QLatin1Char(' '));
            // peakKiB() leaves code alone when it runs out of time, and -1 then counts as a
            // failure.
            int code = -1;
            const long peak =
                peakKiB(args, dir + QLatin1String(step[2]), dir + QLatin1String(step[3]), &code);
            qInfo("%s: %ld KiB", step[0], peak);
            QVERIFY2(code == 0, step[0]);
            // The lower bound catches a measurement that did not take place, which peakKiB()
            // reports as 0 or -1.
            QVERIFY2(peak > 0 && peak < LimitKiB, step[0]);
        }
        // Memory use would be easy to keep low by dropping data, so both decrypted copies, the one
        // in a file and the one from standard output, are compared with the original.
        const QByteArray plain = contents(dir + QStringLiteral("plain"));
        QVERIFY(contents(dir + QStringLiteral("back")) == plain);
        QVERIFY(contents(dir + QStringLiteral("back2")) == plain);
    }

    // The texts that tell a person what to do.
    void messageTexts_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("message");
        QTest::newRow("symmetric message, no terminal")
            << QStringLiteral("gpg --homedir \"$H\" --batch --pinentry-mode loopback --passphrase x -c "
                              "< \"$D/plain\" > \"$D/sym\" 2>/dev/null && exec \"$VP\" --homedir \"$H\" "
                              "decrypt \"$D/sym\"")
            << QStringLiteral(
                   "vesk-pgp: decrypt: no terminal to ask the passphrase of a symmetrically encrypted "
                   "message; use --passphrase-fd N, or gpg-agent's pinentry\n");
        // gpg says "Bad session key"; the cause is the passphrase, with a key we lack beside it too.
        QTest::newRow("symmetric message, wrong passphrase")
            << QStringLiteral(
                   "gpg --homedir \"$H\" --batch --pinentry-mode loopback --passphrase right -c "
                   "< \"$D/plain\" > \"$D/sym\" 2>/dev/null && echo wrong | \"$VP\" --homedir \"$H\" "
                   "--passphrase-fd 0 decrypt \"$D/sym\"")
            << QStringLiteral("vesk-pgp: decrypt: bad passphrase\n");
        // The message can be opened by the passphrase or by Carol's key. Her secret key is not
        // here, but the wrong passphrase is what the user can do something about, so that is what
        // has to be reported.
        QTest::newRow("symmetric and to a key we lack, wrong passphrase")
            << QStringLiteral("gpg --homedir \"$H\" --batch --pinentry-mode loopback --passphrase right "
                              "--always-trust -c -e -r carol < \"$D/plain\" > \"$D/sym\" 2>/dev/null && "
                              "echo wrong | \"$VP\" --homedir \"$H\" --passphrase-fd 0 decrypt \"$D/sym\"")
            << QStringLiteral("vesk-pgp: decrypt: bad passphrase\n");
        // Named by its fingerprint, the key is still shown by its id and user id: the prompt looks it up.
        QTest::newRow("signer by fingerprint, no terminal")
            << QStringLiteral("exec \"$VP\" --homedir \"$H\" sign -u %1 \"$D/plain\" > /dev/null")
                   .arg(QLatin1String(Fixture::AliceFingerprint))
            << QStringLiteral(
                   "vesk-pgp: sign: no terminal to ask the passphrase of 0x%1 (%2); use --passphrase-fd N, "
                   "or gpg-agent's pinentry\n")
                   .arg(QLatin1String(Fixture::AliceId), QLatin1String(Fixture::AliceUid));
        // Says which key would be needed. The id is that of Carol's encryption subkey, since that
        // is the one a message names.
        QTest::newRow("no secret key names the keys")
            << QStringLiteral("exec \"$VP\" --homedir \"$H\" decrypt \"$D/to-carol\"")
            << QStringLiteral(
                   "vesk-pgp: decrypt: no secret key for the message, which is encrypted to 0x%1\n")
                   .arg(QLatin1String(Fixture::CarolSubkeyId));
        // The content is readable, and the exit status says that nobody vouched for it.
        QTest::newRow("signed by a key not in the keyring: written, exit 1")
            << QStringLiteral(
                   "mkdir -m 700 \"$D/e\" && \"$VP\" --homedir \"$D/e\" decrypt -o \"$D/out\" "
                   "\"$D/carol-signed\"; echo \"exit $?\" >&2; cmp -s \"$D/out\" \"$D/carol-text\" "
                   "&& echo written >&2; gpgconf --homedir \"$D/e\" --kill gpg-agent")
            << QStringLiteral("vesk-pgp: decrypt: signature by unknown key 0x%1, made 2025-01-01T00:00:00Z\n"
                              "exit 1\nwritten\n")
                   .arg(QLatin1String(Fixture::CarolId));
        // grep counts the lines that mention --delete-key, and the count is sent to standard error
        // because that is the stream the test compares. "--" keeps grep from taking the search
        // text for an option.
        QTest::newRow("-v shows what the delete run said")
            << QStringLiteral(
                   "exec \"$VP\" --homedir \"$H\" -v --yes delete carol 2>&1 | grep -c -- --delete-key >&2")
            << QStringLiteral("1\n");
    }
    void messageTexts()
    {
        QFETCH(QString, script);
        QFETCH(QString, message);
        // All rows get the same four files, whether they use them or not, so a script can rely on
        // them without a setup of its own.
        dirFile(QStringLiteral("plain"), "text\n");
        dirFile(QStringLiteral("to-carol"), fixtureFile(QStringLiteral("to-carol.asc")));
        dirFile(QStringLiteral("carol-signed"), fixtureFile(QStringLiteral("carol-clearsigned.asc")));
        dirFile(QStringLiteral("carol-text"), fixtureFile(QStringLiteral("plain.txt")));
        const Run r = sh(script);
        // The whole of standard error is compared. That is why the scripts send the messages of
        // the gpg runs that prepare a message to /dev/null.
        QCOMPARE(QString::fromUtf8(r.err), message);
    }

    // A stop signal ends the command cleanly: gpg stopped, no temporary file, the signal's status.
    void stopSignals_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    // Starts a decryption, gives it half of the message and stops it while gpg waits for the rest.
    // The checks cover what is left in the folder, how the program ended, and what became of its
    // gpg.
    void stopSignals()
    {
        QFETCH(int, signalNumber);
        const Run enc =
            pgp(QStringList() << QStringLiteral("encrypt") << QStringLiteral("-r") << QStringLiteral("bob"),
                noise(1 << 20));
        QCOMPARE(enc.code, 0);
        NoTerminalProcess p;
        // The plaintext is kept aside in the temporary folder until the outcome is known.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Puts the temporary files into this row's folder, next to the output. One listing at the
        // end then shows whether either of them was left.
        env.insert(QStringLiteral("TMPDIR"), m_dir->path());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VESK_PGP_PATH),
                QStringList() << QStringLiteral("--homedir") << m_home->path() << QStringLiteral("decrypt")
                              << QStringLiteral("-o") << m_dir->path() + QStringLiteral("/out"));
        QVERIFY(p.waitForStarted());
        // The channel is deliberately not closed: an end of input would let gpg finish with an
        // error, and there would be nothing left to interrupt.
        p.write(enc.out.left(enc.out.size() / 2)); // the rest never comes: gpg waits for it
        // Waits until something has been written into the folder, so that the signal meets a run
        // that has a temporary file to clean up and not one that has hardly begun.
        QTRY_VERIFY_WITH_TIMEOUT(writtenInto(p.processId(), m_dir->path()) > 0, 30000); // the plaintext
        QTest::qWait(1500);
        QStringList children;
        for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            // A line in /proc/PID/stat reads like "812 (gpg) S 800 ...": process id, name, state,
            // parent. Split at blanks, index 3 is the parent, here 800. Entries of /proc that are
            // no processes have no such file, or one that does not match.
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (stat.open(QIODevice::ReadOnly) &&
                stat.readAll().split(' ').value(3).toLongLong() == qint64(p.processId()))
                children << pid;
        }
        QVERIFY(!children.isEmpty()); // gpg, waiting for the rest of the message
        ::kill(pid_t(p.processId()), signalNumber);
        QVERIFY(p.waitForFinished(30000));
        // QProcess reports a process that died of a signal as CrashExit, with the signal's number
        // as exit code. So the program has to clean up and then die of the very signal it
        // received, which tells a calling shell that it was interrupted.
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        QCOMPARE(p.exitCode(), signalNumber);
        // Neither the output file nor a temporary file may be left in the folder.
        QCOMPARE(namesIn(m_dir->path()), QStringList());
        // The folder /proc/PID vanishes once a process has ended and was waited for. The process
        // of gpg may take a moment longer than vesk-pgp, so this is tried for up to ten seconds.
        for (const QString &pid : children)
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("/proc/") + pid), 10000);
    }

    // A stop reaches every gpg we started, whatever it is doing: none is left behind to act after
    // the user cancelled, and a delete that waited for a lock deleted nothing.
    void stopEndsEveryGpg_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("delete waiting for a keyring lock") << QStringLiteral("lock");
        QTest::newRow("gpg stopped") << QStringLiteral("stopped");
        QTest::newRow("start-up, a stand-in that ignores SIGTERM hangs") << QStringLiteral("hung");
    }
    // Brings vesk-pgp into one of three situations in which its gpg does not end by itself, then
    // sends SIGINT to vesk-pgp alone and demands that all of its children disappear. Much of the
    // code below makes sure that the test leaves no process of its own behind, whichever check
    // fails.
    void stopEndsEveryGpg()
    {
        QFETCH(QString, situation);
        const auto childrenOf = [](qint64 parent) {
            QList<qint64> pids;
            for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
                QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
                // The name may hold spaces: the parent is the second field after its closing ')'.
                if (stat.open(QIODevice::ReadOnly)) {
                    const QByteArray line = stat.readAll();
                    // Starts two characters after the last closing bracket, at the state. For "812
                    // (my gpg) S 800 ..." that leaves "S 800 ...", of which index 1 is the parent,
                    // 800. Splitting the whole line at blanks would go wrong with such a name.
                    if (line.mid(line.lastIndexOf(')') + 2).split(' ').value(1).toLongLong() == parent)
                        pids << pid.toLongLong();
                }
            }
            return pids;
        };
        QByteArray input;
        QStringList args{QStringLiteral("--homedir"), m_home->path()};
        QProcess lockHolder;
        QScopedPointer<TestSupport::FakeOnPath> fakeOnPath;
        QScopedPointer<TestSupport::FakeGpg> fake;
        const QString lock = m_home->path() + QStringLiteral("/pubring.kbx.lock");
        if (situation == QLatin1String("lock")) {
            // As gpg's own lock: the pid of a live process and this machine's name.
            lockHolder.start(QStringLiteral("sleep"), QStringList{QStringLiteral("600")});
            QVERIFY(lockHolder.waitForStarted());
            // Filled with zeros, and one byte is held back from gethostname(), so the name is
            // terminated even if it is cut.
            char host[256] = {};
            ::gethostname(host, sizeof host - 1);
            QFile f(lock);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The process id takes up ten columns, filled with blanks from the left: 4321 becomes
            // six blanks and 4321. The host name follows on a line of its own.
            f.write(QByteArray::number(lockHolder.processId()).rightJustified(10, ' ') + '\n' +
                    QByteArray(host) + '\n');
            f.close();
            args << QStringLiteral("delete") << QStringLiteral("--yes")
                 << QLatin1String(Fixture::CarolFingerprint);
        } else if (situation == QLatin1String("stopped")) {
            const Run enc = pgp(QStringList() << QStringLiteral("encrypt") << QStringLiteral("-r")
                                              << QStringLiteral("bob"),
                                noise(1 << 20));
            QCOMPARE(enc.code, 0);
            // As the input is not closed further down, gpg keeps waiting for the second half.
            input = enc.out.left(enc.out.size() / 2); // gpg waits for the rest
            args << QStringLiteral("decrypt") << QStringLiteral("-o")
                 << m_dir->path() + QStringLiteral("/out");
        } else {
            // A gpg that ignores signal 15, SIGTERM, and never ends. A polite request cannot stop
            // it, so vesk-pgp has to go further to get rid of it.
            fake.reset(new TestSupport::FakeGpg("ignoresignal 15\nhang\n"));
            fakeOnPath.reset(new TestSupport::FakeOnPath);
            QVERIFY(fakeOnPath->isValid());
            args << QStringLiteral("keys");
        }
        // Ends the process that holds the lock and removes the lock file. It may run twice, once
        // in the middle of the lock case and once at the end: a process that is not running is
        // left alone, and removing a file that is gone does nothing.
        const auto freeLock = [&] {
            if (lockHolder.state() != QProcess::NotRunning) {
                lockHolder.kill();
                lockHolder.waitForFinished();
            }
            QFile::remove(lock);
        };
        // Makes sure of this on each way out, also when a check below fails and returns early.
        auto cleanup = qScopeGuard(freeLock);
        NoTerminalProcess p;
        p.start(QStringLiteral(VESK_PGP_PATH), args);
        QVERIFY(p.waitForStarted());
        // The write channel stays open, unlike in pgp(), since an end of input would release the
        // gpg that is meant to wait.
        p.write(input);
        QList<qint64> children;
        // The gpg that waits; the stand-in is the only child there is.
        const QByteArray wanted = situation == QLatin1String("lock")      ? QByteArray("--delete-key")
                                  : situation == QLatin1String("stopped") ? QByteArray("--decrypt")
                                                                          : QByteArray();
        // Looks at the command lines of the children for the wanted option and leaves the list of
        // children behind as a side effect. A start-up may run other gpg commands first, so the
        // mere presence of a child is not enough. An empty wanted text is contained in any command
        // line, so the first child will do in the last case.
        const auto hasWantedChild = [&] {
            children = childrenOf(p.processId());
            for (qint64 pid : std::as_const(children)) {
                QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
                if (cmd.open(QIODevice::ReadOnly) && cmd.readAll().contains(wanted))
                    return true;
            }
            return false;
        };
        // Polled by hand: the check has effects, which a second look of QTRY_VERIFY would repeat.
        QElapsedTimer waited;
        waited.start();
        bool found = false;
        while (!(found = hasWantedChild()) && waited.elapsed() < 30000)
            QTest::qWait(50);
        QVERIFY(found);
        QTest::qWait(1000); // well inside its wait: for the lock, for input, for the stand-in
        // Asked for once more, since the children may have changed during the pause. This list is
        // the one that is stopped, watched and cleaned up below.
        children = childrenOf(p.processId());
        // A stopped process does not act on SIGINT or SIGTERM until it is continued; only SIGKILL
        // ends it regardless. vesk-pgp has to cope with that too.
        if (situation == QLatin1String("stopped"))
            for (qint64 pid : std::as_const(children))
                QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        // If a check fails, the children that are still alive are killed here, which works for
        // stopped and for signal-ignoring ones. When all went well the ids no longer exist and the
        // calls have no effect.
        auto noOrphans = qScopeGuard([&] {
            for (qint64 pid : std::as_const(children))
                ::kill(pid_t(pid), SIGKILL);
        });
        ::kill(pid_t(p.processId()), SIGINT);
        // Ten seconds is the most that the program may take to stop its children, force included.
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        QCOMPARE(p.exitCode(), int(SIGINT));
        // The children may outlive vesk-pgp by three seconds at most. The message names the
        // process id, which helps to find the one that was left.
        for (qint64 pid : std::as_const(children)) {
            QTRY_VERIFY2_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)),
                                      qPrintable(QStringLiteral("gpg %1 outlived vesk-pgp").arg(pid)), 3000);
        }
        if (situation == QLatin1String("lock")) {
            // The user stopped it: nothing more is said, least of all that gpg could not delete.
            QCOMPARE(p.readAllStandardError(), QByteArray());
            // Freed now: a gpg still waiting for it would take it and delete the key.
            freeLock();
            // Gives a gpg that had escaped the time to take the free lock and do its work. Without
            // the pause the key might be looked for before it was deleted, and the test would
            // prove nothing.
            QTest::qWait(1500);
            // gpg ends with 0 only if the key is still in the keyring.
            QCOMPARE(m_home->gpg(QStringList() << QStringLiteral("--list-keys")
                                               << QLatin1String(Fixture::CarolFingerprint)),
                     0);
        }
    }

    // Blank lines before a clear-signed text are no part of it; something before its first line on
    // that line (spaces, a byte order mark, a lone carriage return) hides the text from gpg, which
    // then sees only the signature below it and asks for the signed data as for a detached one.
    void textBeforeClearSignedHeader_data()
    {
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("fromFile");
        QTest::addColumn<bool>("good");
        // In the rows marked good, the text before the header ends with a line feed, so the header
        // still begins a line of its own. In the others something stands on the header's own line,
        // and the run has to fail with advice.
        QTest::newRow("blank line, verify, stdin")
            << QByteArray("\n") << QStringLiteral("verify") << false << true;
        QTest::newRow("blank line, decrypt, file")
            << QByteArray("\n\n") << QStringLiteral("decrypt") << true << true;
        QTest::newRow("CR LF blank line, verify, file")
            << QByteArray("\r\n") << QStringLiteral("verify") << true << true;
        QTest::newRow("CR LF blank line, decrypt, stdin")
            << QByteArray("\r\n") << QStringLiteral("decrypt") << false << true;
        QTest::newRow("line of spaces, verify, stdin")
            << QByteArray(" \t \n") << QStringLiteral("verify") << false << true;
        QTest::newRow("spaces before, verify, stdin")
            << QByteArray("  ") << QStringLiteral("verify") << false << false;
        QTest::newRow("tab before, decrypt, file")
            << QByteArray("\t") << QStringLiteral("decrypt") << true << false;
        QTest::newRow("byte order mark, verify, file")
            << QByteArray("\xef\xbb\xbf") << QStringLiteral("verify") << true << false;
        QTest::newRow("carriage return, decrypt, stdin")
            << QByteArray("\r") << QStringLiteral("decrypt") << false << false;
    }
    // Puts the prefix in front of Carol's clear-signed text and runs the command through the
    // shell, since the message comes either as a file or by redirection. The empty text or "< " in
    // front of the path makes the difference.
    void textBeforeClearSignedHeader()
    {
        QFETCH(QByteArray, prefix);
        QFETCH(QString, command);
        QFETCH(bool, fromFile);
        QFETCH(bool, good);
        dirFile(QStringLiteral("m"), prefix + fixtureFile(QStringLiteral("carol-clearsigned.asc")));
        const Run r = sh(QStringLiteral("\"$VP\" --homedir \"$H\" %1 %2\"$D/m\"")
                             .arg(command, fromFile ? QString() : QStringLiteral("< ")));
        const QString err = QString::fromUtf8(r.err);
        // verify prints its verdict on standard output, while decrypt needs that for the text and
        // speaks on standard error. So each command is checked on the stream it uses.
        if (good) {
            QVERIFY2(command == QLatin1String("verify")
                         ? r.out.startsWith("good signature\n")
                         : err.startsWith(QLatin1String("vesk-pgp: decrypt: good signature from 0x")),
                     r.err.constData());
            QCOMPARE(r.code, 0);
            return;
        }
        // The message is the same for each kind of prefix, with only the command's name filled in.
        QCOMPARE(err, QStringLiteral(
                          "vesk-pgp: %1: \"-----BEGIN PGP SIGNED MESSAGE-----\" does not begin its line, so "
                          "gpg found only the signature; remove what stands before it (spaces, a byte "
                          "order mark)\n")
                          .arg(command));
        QCOMPARE(r.code, 1);
    }

    // A gpg that has no command to delete keys (gpg-sq, the Sequoia Chameleon, names itself in its
    // version line): a delete says so, in the command and in the demo's summary.
    void gpgThatCannotDelete_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("said");
        // Deletes a key that really is there, so the failure can only come from gpg. The message
        // has to name the key and give the reason in brackets.
        QTest::newRow("delete")
            << QStringList{QStringLiteral("--yes"), QStringLiteral("delete"), QStringLiteral("carol")}
            << QStringLiteral("vesk-pgp: delete: gpg could not delete 0x%1 (%2) (this gpg cannot "
                              "delete keys)\n")
                   .arg(QLatin1String(Fixture::CarolId), QLatin1String(Fixture::CarolUid));
        QTest::newRow("demo") << QStringList{QStringLiteral("demo")}
                              << QStringLiteral("gpg did not delete it: this gpg cannot delete keys");
    }
    void gpgThatCannotDelete()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, said);
        // In the row's own folder, so the wrapper disappears with it and cannot be met by another
        // test.
        const QString bin = m_dir->path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin));
        const QString realGpg = QStandardPaths::findExecutable(QStringLiteral("gpg"));
        QVERIFY(!realGpg.isEmpty());
        // gpg-sq's first version line, with its no-break spaces, and its answer to --delete-keys.
        dirFile(QStringLiteral("bin/gpg"),
                QStringLiteral(
                    "#!/bin/sh\ncase \" $* \" in\n"
                    "*\" --version \"*) printf 'gpg (GnuPG-compatible\\302\\240Sequoia\\302\\240Chameleon) "
                    "2.2.40\\n'; exit 0;;\n"
                    "*\" --delete-key \"*|*\" --delete-keys \"*) echo 'gpg: The command --delete-keys is not "
                    "yet implemented in the Sequoia Chameleon' >&2; exit 2;;\n"
                    "esac\nexec '%1' \"$@\"\n")
                    .arg(realGpg)
                    .toLocal8Bit());
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/gpg"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_pathOverride = bin + QLatin1Char(':') + qEnvironmentVariable("PATH");
        // Clears the changed PATH whenever the function is left, also by a failed check, so the
        // comparisons below may come before it.
        auto restore = qScopeGuard([this] { m_pathOverride.clear(); });
        const Run r = pgp(args, QByteArray(), 280000);
        QCOMPARE(r.code, 1);
        // The demo goes on after a step that failed and names the cause in its output, so a part
        // of the text is looked for there. The plain command has nothing else to say and is
        // compared in full.
        if (args.contains(QLatin1String("demo")))
            QVERIFY2(r.out.contains(said.toUtf8()), r.out.constData());
        else
            QCOMPARE(QString::fromUtf8(r.err), said);
    }

    // A read-only GnuPG home: gpg lists, verifies and encrypts there, but can write nothing and
    // cannot start its agent, so it lists no secret key. The key store loads with the public keys
    // and each command names the home where it needed to write, or a secret key.
    void readOnlyHome_data()
    {
        QTest::addColumn<QString>("command"); // shell words after vesk-pgp --homedir "$H"
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out"); // standard output contains this
        QTest::addColumn<QString>("err"); // standard error, %1 the home; "..." at the end: begins with
        // %1 is left in the text on purpose. The path of the home is different for each row and is
        // filled in only by the test.
        const QString noAgent =
            QStringLiteral("the GnuPG home %1 is read-only, and gpg cannot start its agent there");
        // The listing still succeeds with status 0, and the keys that are shown appear as "pub",
        // with a note on standard error about what is missing.
        QTest::newRow("keys") << QStringLiteral("keys") << 0 << QStringLiteral("pub  0x68909CA0A2A0166D")
                              << QStringLiteral("vesk-pgp: keys: secret keys not listed: ") + noAgent +
                                     QLatin1Char('\n');
        QTest::newRow("keys --secret")
            << QStringLiteral("keys --secret") << 0 << QString()
            << QStringLiteral("vesk-pgp: keys: secret keys not listed: ") + noAgent + QLatin1Char('\n');
        // The two members are searched for together with the line break and the indentation
        // between them, so the layout of the JSON is part of this check.
        QTest::newRow("keys --json") << QStringLiteral("keys --json carol") << 0
                                     << QStringLiteral(
                                            "\"readOnly\": true,\n        \"secretKeysListed\": false")
                                     << QStringLiteral("vesk-pgp: keys: secret keys not listed: ") + noAgent +
                                            QLatin1Char('\n');
        QTest::newRow("encrypt") << QStringLiteral("encrypt -a -r alice < \"$D/plain\"") << 0
                                 << QStringLiteral("-----BEGIN PGP MESSAGE-----") << QString();
        QTest::newRow("verify") << QStringLiteral("verify \"$D/signed\"") << 0
                                << QStringLiteral("good signature") << QString();
        // arg() fills the lowest markers that a text has, which are %2 and %3 in this one, with
        // Bob's id and user id. The text with %1 is added only after that, so its marker survives
        // for the test to fill.
        QTest::newRow("sign") << QStringLiteral("sign -a -u bob < \"$D/plain\"") << 1 << QString()
                              << QStringLiteral("vesk-pgp: sign: no secret key of 0x%2 (%3) can be used: ")
                                         .arg(QLatin1String(Fixture::BobId), QLatin1String(Fixture::BobUid)) +
                                     noAgent + QLatin1Char('\n');
        QTest::newRow("decrypt") << QStringLiteral("decrypt \"$D/to-carol\"") << 1 << QString()
                                 << QStringLiteral("vesk-pgp: decrypt: gpg could not decrypt: ") + noAgent +
                                        QLatin1Char('\n');
        // The passphrase of a symmetric message goes through the agent as well.
        QTest::newRow("decrypt symmetric")
            << QStringLiteral("--passphrase-fd 3 decrypt \"$D/symmetric\" 3< \"$D/passphrase\"") << 1
            << QString()
            << QStringLiteral("vesk-pgp: decrypt: gpg could not decrypt: ") + noAgent + QLatin1Char('\n');
        // Here %1 stands in the same text as the other two markers. Replacing it by "%1" leaves it
        // as it was, because one arg() call with several values does not look again at what it has
        // inserted.
        QTest::newRow("delete") << QStringLiteral("--yes delete carol") << 1 << QString()
                                << QStringLiteral(
                                       "vesk-pgp: delete: gpg could not delete 0x%2 (%3) (the GnuPG home "
                                       "%1 is read-only)\n")
                                       .arg(QStringLiteral("%1"), QLatin1String(Fixture::CarolId),
                                            QLatin1String(Fixture::CarolUid));
    }
    void readOnlyHome()
    {
        QFETCH(QString, command);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        dirFile(QStringLiteral("plain"), "text\n");
        dirFile(QStringLiteral("signed"), fixtureFile(QStringLiteral("carol-clearsigned.asc")));
        dirFile(QStringLiteral("to-carol"), fixtureFile(QStringLiteral("to-carol.asc")));
        dirFile(QStringLiteral("passphrase"), "secret words\n");
        QByteArray symmetric;
        // Made while the home is still writable, since encrypting with a passphrase needs the
        // agent, which cannot be started afterwards.
        QCOMPARE(m_home->gpg(QStringList{QStringLiteral("--batch"), QStringLiteral("--pinentry-mode"),
                                         QStringLiteral("loopback"), QStringLiteral("--passphrase"),
                                         QStringLiteral("secret words"), QStringLiteral("--symmetric")},
                             "text\n", &symmetric),
                 0);
        dirFile(QStringLiteral("symmetric"), symmetric);
        // gpg's agent for the home, started by that, would serve it read-only as well.
        QCOMPARE(QProcess::execute(QStringLiteral("gpgconf"),
                                   QStringList{QStringLiteral("--homedir"), m_home->path(),
                                               QStringLiteral("--kill"), QStringLiteral("gpg-agent")}),
                 0);
        // Root writes through any mode bits, but not into a read-only mount, which a mount namespace
        // of its own makes without touching anyone else's view.
        QString readOnly;
        // Takes one of two ways to a read-only home, depending on who runs the tests: a private
        // read-only mount for root, plain permission bits for anyone else.
        if (::geteuid() == 0) {
            // A trial run. It ends with 0 only if both mounts work and touch then fails to create
            // a file in the home, so it proves the protection and not just the commands.
            if (sh(QStringLiteral("unshare -m sh -c 'mount --bind \"$H\" \"$H\" && "
                                  "mount -o remount,ro,bind \"$H\" \"$H\" && ! touch \"$H/x\"' 2>/dev/null"))
                    .code != 0)
                QSKIP("no read-only bind mount in a mount namespace of our own here");
            // Goes in front of the vesk-pgp command. The inner shell takes the word "sh" as its
            // own name and the rest as "$@", which it runs once the mount is in place, with the
            // quoting of the arguments intact.
            readOnly = QStringLiteral("unshare -m sh -c 'mount --bind \"$H\" \"$H\" && "
                                      "mount -o remount,ro,bind \"$H\" \"$H\" && exec \"$@\"' sh ");
        } else {
            QCOMPARE(sh(QStringLiteral("chmod -R a-w \"$H\"")).code, 0);
        }
        // Gives the owner write permission back on each way out. Without it cleanup() could not
        // delete the files inside the home.
        auto writable = qScopeGuard([this] { sh(QStringLiteral("chmod -R u+w \"$H\"")); });
        const Run r = sh(readOnly + QStringLiteral("\"$VP\" --homedir \"$H\" ") + command);
        const QString shownErr = QString::fromUtf8(r.err);
        // Fills in the path of the home where the text has a place for it; the rows that expect
        // silence have none.
        QString wanted = err.contains(QLatin1String("%1")) ? err.arg(m_home->path()) : err;
        if (wanted.endsWith(QLatin1String("..."))) {
            wanted.chop(3);
            QVERIFY2(shownErr.startsWith(wanted), qPrintable(shownErr));
        } else {
            QCOMPARE(shownErr, wanted);
        }
        QVERIFY2(QString::fromUtf8(r.out).contains(out), r.out.constData());
        QCOMPARE(r.code, code);
    }

    // gpg inherits no descriptor of ours (the passphrase source above all), and verify runs gpg twice:
    // the verification and one listing of the signer's key.
    void gpgRuns()
    {
        // The wrapper written below adds a line to "runs" each time gpg is started, and one to
        // "leaks" if descriptor 7 is open in it. It finds the folder through $D, which reaches it
        // through vesk-pgp's environment, so the commands have to be started by sh() and not by
        // pgp().
        const QString bin = m_dir->path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin));
        const QString realGpg = QStandardPaths::findExecutable(QStringLiteral("gpg"));
        QVERIFY(!realGpg.isEmpty());
        dirFile(QStringLiteral("bin/gpg"),
                QStringLiteral("#!/bin/sh\necho run >> \"$D/runs\"\n"
                               "[ -e /proc/$$/fd/7 ] && echo \"descriptor 7 inherited\" >> \"$D/leaks\"\n"
                               "exec '%1' \"$@\"\n")
                    .arg(realGpg)
                    .toLocal8Bit());
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/gpg"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_pathOverride = bin + QLatin1Char(':') + qEnvironmentVariable("PATH");
        // The passphrase is in a file that the shell opens as descriptor 7 for vesk-pgp. The
        // program has to read it from there without passing the open descriptor on to gpg.
        dirFile(QStringLiteral("pass"), alicePassphrase());
        dirFile(QStringLiteral("plain"), "text\n");
        const Run signedRun =
            sh(QStringLiteral("exec 7<\"$D/pass\"; exec \"$VP\" --homedir \"$H\" --passphrase-fd 7 "
                              "sign -u alice -o \"$D/signed\" \"$D/plain\""));
        QCOMPARE(signedRun.code, 0);
        QCOMPARE(contents(m_dir->path() + QStringLiteral("/leaks")), QByteArray("<none>"));
        // Forgets the runs of the signing, so that the count below is that of the verification
        // alone.
        QFile::remove(m_dir->path() + QStringLiteral("/runs"));
        const Run verified = sh(QStringLiteral("exec \"$VP\" --homedir \"$H\" verify \"$D/signed\""));
        m_pathOverride.clear();
        QCOMPARE(verified.code, 0);
        QVERIFY2(verified.out.contains(Fixture::AliceUid), verified.out.constData());
        // Exactly two runs. A third would point to a needless listing of keys, which costs time
        // with a large keyring.
        QCOMPARE(contents(m_dir->path() + QStringLiteral("/runs")), QByteArray("run\nrun\n"));
    }

    // gpg's spellings of the same options, and short options bundled as gpg takes them.
    void gpgSpellings_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("start"); // of standard output, or a part of standard error
        // A row that succeeds and whose output begins with the given header, which tells what kind
        // of result the options led to.
        auto ok = [](const char *name, const char *args, const char *start) {
            QTest::newRow(name) << QString::fromLatin1(args) << 0 << QByteArray(start);
        };
        ok("-ar KEYID", "encrypt -ar bob", "-----BEGIN PGP MESSAGE-----");
        // The value of a short option may follow without a blank, so in -arbob the letter a is a
        // flag, r takes a value, and the rest, "bob", is that value.
        ok("-arKEYID", "encrypt -arbob", "-----BEGIN PGP MESSAGE-----");
        ok("--local-user signs an encryption", "encrypt -a -r bob --local-user alice",
           "-----BEGIN PGP MESSAGE-----");
        ok("--clearsign", "sign --clearsign -u alice", "-----BEGIN PGP SIGNED MESSAGE-----");
        ok("--clear-sign", "sign --clear-sign -u alice", "-----BEGIN PGP SIGNED MESSAGE-----");
        ok("-b", "sign -b -a -u alice", "-----BEGIN PGP SIGNATURE-----");
        ok("--detach-sign", "sign --detach-sign -a -u alice", "-----BEGIN PGP SIGNATURE-----");
        ok("-bau KEYID", "sign -bau alice", "-----BEGIN PGP SIGNATURE-----");
        // q is a global flag, b and a belong to sign, and u takes the next argument as its value:
        // a bundle may mix all of these.
        ok("global flags bundled with the command's", "sign -qbau alice", "-----BEGIN PGP SIGNATURE-----");
        QTest::newRow("unknown letter in a bundle")
            << QStringLiteral("encrypt -az bob") << 2 << QByteArray("vesk-pgp: encrypt: unknown option '-z'");
        // Both spellings count as --clear, so the second is a repetition. The message uses the
        // option's own name and not the one that was typed.
        QTest::newRow("a synonym counts as its option") << QStringLiteral("sign -u alice --clearsign --clear")
                                                        << 2 << QByteArray("option --clear given twice");
        QTest::newRow("synonyms exclude each other as their options do")
            << QStringLiteral("sign -u alice --clearsign -b") << 2 << QByteArray("exclude each other");
    }
    void gpgSpellings()
    {
        QFETCH(QString, args);
        QFETCH(int, code);
        QFETCH(QByteArray, start);
        // Each row gets the passphrase, though only those that sign with Alice's key need it. The
        // file to work on comes last, behind the options under test.
        QStringList argv = passphraseOnStdin();
        argv << args.split(QLatin1Char(' '));
        argv << file(QStringLiteral("plain.txt"), "text\n");
        const Run r = pgp(argv, alicePassphrase());
        QCOMPARE(r.code, code);
        if (code == 0)
            QVERIFY2(r.out.startsWith(start), r.err.constData());
        else
            QVERIFY2(r.err.contains(start), r.err.constData());
    }

    // --version: ours and the gpg the plug-in runs, as the plug-in's version check gives it; our own
    // stands without a plug-in.
    void version()
    {
        // A plug-in that cannot be loaded costs only the line about gpg. The program's own version
        // is still printed with status 0, and the reason goes to standard error.
        const Run alone = pgp(QStringList() << QStringLiteral("--plugin") << QStringLiteral("/nonexistent")
                                            << QStringLiteral("--version"));
        QCOMPARE(alone.code, 0);
        QCOMPARE(alone.out, QByteArray("vesk-pgp " VESK_PGP_TEST_VERSION "\n"));
        QVERIFY2(alone.err.startsWith("vesk-pgp: cannot load the plug-in /nonexistent"),
                 alone.err.constData());
        const Run r = pgp(QStringList() << QStringLiteral("--version"));
        QCOMPARE(r.code, 0);
        const QString gpg = QStandardPaths::findExecutable(QStringLiteral("gpg"));
        QByteArray gpgOut;
        QCOMPARE(TestSupport::runProgram(gpg, QStringList() << QStringLiteral("--version"), QByteArray(),
                                         &gpgOut, nullptr, 30000),
                 0);
        // The second line names the gpg that was found and repeats the first line of its own
        // answer, with its line feed, which is why indexOf gets a + 1.
        QCOMPARE(r.out, QByteArray("vesk-pgp " VESK_PGP_TEST_VERSION "\nruns ") + QFile::encodeName(gpg) +
                            ": " + gpgOut.left(gpgOut.indexOf('\n') + 1));
        QCOMPARE(r.err, QByteArray());
        const QString emptyBin = m_dir->path() + QStringLiteral("/empty-bin");
        QVERIFY(QDir().mkpath(emptyBin));
        m_pathOverride = emptyBin;
        // --version after a command wins over the command, which could not list any keys without
        // gpg. Having no gpg is not an error here but a part of the answer.
        const Run noGpg = pgp(QStringList() << QStringLiteral("keys") << QStringLiteral("--version"));
        m_pathOverride.clear();
        QCOMPARE(noGpg.code, 0);
        QVERIFY2(noGpg.out.endsWith("\nruns gpg, which is not on PATH\n"), noGpg.out.constData());
    }

    // A binary result is not written to a terminal, and the refusal comes before gpg runs;
    // armoured and clear-text results, and decrypted plaintext, are.
    void binaryOutputToTerminal_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<bool>("refused");
        // The refused rows would print binary data, among them the one that names standard output
        // with "-o -". The others are armoured, readable text, plaintext, or go into a file.
        QTest::newRow("encrypt") << QStringLiteral("encrypt -r bob \"$D/plain\"") << true;
        QTest::newRow("encrypt -o -") << QStringLiteral("encrypt -r bob -o - \"$D/plain\"") << true;
        QTest::newRow("encrypt and sign") << QStringLiteral("encrypt -r bob -u alice \"$D/plain\"") << true;
        QTest::newRow("sign") << QStringLiteral("sign -u alice \"$D/plain\"") << true;
        QTest::newRow("sign -b") << QStringLiteral("sign -b -u alice \"$D/plain\"") << true;
        QTest::newRow("export") << QStringLiteral("export bob") << true;
        QTest::newRow("encrypt --armor") << QStringLiteral("encrypt -a -r bob \"$D/plain\"") << false;
        QTest::newRow("sign --clear") << QStringLiteral("sign --clear -u alice \"$D/plain\"") << false;
        QTest::newRow("sign -b --armor") << QStringLiteral("sign -ba -u alice \"$D/plain\"") << false;
        QTest::newRow("export --armor") << QStringLiteral("export -a bob") << false;
        QTest::newRow("decrypt: the plaintext") << QStringLiteral("decrypt \"$D/msg\"") << false;
        QTest::newRow("encrypt into a file")
            << QStringLiteral("encrypt -r bob -o \"$D/out\" \"$D/plain\"") << false;
    }
    void binaryOutputToTerminal()
    {
        QFETCH(QString, args);
        QFETCH(bool, refused);
        if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
            QSKIP("no script(1) to give the program a terminal");
        dirFile(QStringLiteral("plain"), "text\n");
        dirFile(QStringLiteral("pass"), alicePassphrase());
        // Encrypted to Alice, whose key needs the passphrase, so the decrypt row also uses the
        // descriptor while a terminal is present.
        const Run enc = pgp(QStringList() << QStringLiteral("encrypt") << QStringLiteral("-r")
                                          << QStringLiteral("alice") << QStringLiteral("-a"),
                            "the plaintext\n");
        QCOMPARE(enc.code, 0);
        dirFile(QStringLiteral("msg"), enc.out);
        // gpg, counted: a refused run starts none.
        const QString bin = m_dir->path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin));
        // Writes a line into "runs" for each start of gpg and then becomes the real gpg. The file
        // is not made before the first start, so its mere existence answers the question below.
        dirFile(QStringLiteral("bin/gpg"),
                QStringLiteral("#!/bin/sh\necho run >> \"$D/runs\"\nexec '%1' \"$@\"\n")
                    .arg(QStandardPaths::findExecutable(QStringLiteral("gpg")))
                    .toLocal8Bit());
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/gpg"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_pathOverride = bin + QLatin1Char(':') + qEnvironmentVariable("PATH");
        // The command is handed over in a variable, which spares a second layer of quoting; the
        // shell that script starts expands $VP, $H and $D, which it inherits. The passphrase comes
        // on descriptor 7, because the terminal takes up the first three.
        const Run r =
            sh(QStringLiteral("script -qec \"$CMD\" /dev/null </dev/null"),
               {{QStringLiteral("CMD"),
                 QStringLiteral("\"$VP\" --homedir \"$H\" --passphrase-fd 7 %1 7<\"$D/pass\"").arg(args)}});
        m_pathOverride.clear();
        const QByteArray refusal = "binary output to a terminal; use -o FILE or --armor";
        // On a terminal both output streams run together, and script passes them on as its
        // standard output, so the refusal has to be looked for there.
        QVERIFY2(r.out.contains(refusal) == refused, r.out.constData());
        QCOMPARE(r.code, refused ? 1 : 0);
        // The refused rows must not have started gpg at all, the others must have. This shows that
        // the refusal does not depend on a result that was made first.
        QCOMPARE(QFileInfo::exists(m_dir->path() + QStringLiteral("/runs")), !refused);
        if (args.startsWith(QLatin1String("decrypt")))
            QVERIFY2(r.out.contains("the plaintext"), r.out.constData());
    }

    // keys QUERY...: the keys a KEYID names, as everywhere else; several queries name all of theirs,
    // each once, in the keyring's order; a query that names nothing fails the command.
    void keysQueries_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<QStringList>("ids"); // in any order: compared in the full listing's order
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("err");
        const QString alice = QLatin1String(Fixture::AliceId);
        const QString carol = QLatin1String(Fixture::CarolId);
        QTest::newRow("part of a user id, any case")
            << QStringLiteral("CAROL") << QStringList{carol} << 0 << QByteArray();
        // The last eight digits of the long key id, with 0x in front.
        QTest::newRow("short key id")
            << QStringLiteral("0x") + carol.right(8) << QStringList{carol} << 0 << QByteArray();
        QTest::newRow("fingerprint") << QString::fromLatin1(Fixture::AliceFingerprint) << QStringList{alice}
                                     << 0 << QByteArray();
        // Carol is asked for twice and first, but Alice comes first in the keyring. The expected
        // result is Alice, then Carol, each once.
        QTest::newRow("union in the keyring's order, once each")
            << QStringLiteral("carol alice carol") << QStringList{alice, carol} << 0 << QByteArray();
        // The key that was found is still listed, and the status 1 together with the message tells
        // of the query that failed.
        QTest::newRow("a query that names nothing")
            << QStringLiteral("alice nobody") << QStringList{alice} << 1
            << QByteArray("vesk-pgp: keys: no key matches 'nobody'\n");
        QTest::newRow("--secret: among the secret keys")
            << QStringLiteral("--secret alice carol") << QStringList{alice} << 1
            << QByteArray("vesk-pgp: keys: no secret key matches 'carol'\n");
    }
    void keysQueries()
    {
        QFETCH(QString, args);
        QFETCH(QStringList, ids);
        QFETCH(int, code);
        QFETCH(QByteArray, err);
        // The full listing of this home sets the order. Picking the expected ids out of it yields
        // them in the keyring's order and without repetition, however the row wrote them.
        const QStringList all =
            keyIds(pgp(QStringList() << QStringLiteral("keys") << QStringLiteral("--json")));
        QStringList expected;
        for (const QString &id : all) {
            if (ids.contains(id))
                expected << id;
        }
        const QStringList argv = QStringList() << QStringLiteral("keys") << args.split(QLatin1Char(' '));
        const Run asJson = pgp(QStringList(argv) << QStringLiteral("--json"));
        QCOMPARE(asJson.code, code);
        QCOMPARE(asJson.err, err);
        QCOMPARE(keyIds(asJson), expected);
        const Run asText = pgp(argv);
        QCOMPARE(asText.code, code);
        QCOMPARE(asText.err, err);
        // Each key in the text form has one fingerprint line, so their number is the number of
        // keys. A key listed twice would show here.
        QCOMPARE(asText.out.count("\n     fingerprint "), expected.size());
        for (const QString &id : expected)
            QVERIFY(asText.out.contains(QByteArray("  0x") + id.toLatin1() + "  "));
    }

    // delete asks at a terminal, naming the key (escaped); a script says --yes beforehand.
    void deleteConfirmation_data()
    {
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<QString>("globalArgs");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<QByteArray>("said");
        const QString carol = QLatin1String(Fixture::CarolId);
        // The lines end in \r\n because a terminal puts a carriage return before each line feed
        // that a program writes.
        const QByteArray carolPrompt = QByteArray("pub  0x") + Fixture::CarolId + "  " + Fixture::CarolUid +
                                       "\r\n     fingerprint " + Fixture::CarolFingerprint +
                                       "\r\nDelete this key from the keyring? (y/N) ";
        QTest::newRow("script without --yes")
            << false << QString() << carol << QByteArray() << false
            << QByteArray("vesk-pgp: delete: not deleting 0x") + Fixture::CarolId + " (" + Fixture::CarolUid +
                   "): standard input is not a terminal to ask on; use --yes\n";
        QTest::newRow("script with --yes")
            << false << QStringLiteral("--yes") << carol << QByteArray() << true
            << QByteArray("vesk-pgp: delete: deleted 0x") + Fixture::CarolId;
        QTest::newRow("terminal, no")
            << true << QString() << carol << QByteArray("n\n") << false << carolPrompt;
        QTest::newRow("terminal, Enter is no") << true << QString() << carol << QByteArray("\n") << false
                                               << QByteArray("(y/N) vesk-pgp: delete: not deleted\r\n");
        // Nothing is typed and the input ends, which is not the same as an empty line: the program
        // has to say that there was no answer, and it must not take that for a yes.
        QTest::newRow("terminal, no answer")
            << true << QString() << carol << QByteArray() << false << QByteArray("not deleted (no answer)");
        QTest::newRow("terminal, yes")
            << true << QString() << carol << QByteArray("y\n") << true << carolPrompt;
        QTest::newRow("terminal, YES") << true << QString() << carol << QByteArray("YES\n") << true
                                       << QByteArray("deleted 0x") + Fixture::CarolId;
        QTest::newRow("terminal, --yes asks nothing")
            << true << QStringLiteral("--yes") << carol << QByteArray() << true
            << QByteArray("vesk-pgp: delete: deleted 0x") + Fixture::CarolId;
        // --secret deletes the secret key too, with the same confirmation, which says so.
        const QString bob = QLatin1String(Fixture::BobId);
        // Option and id in one text, which the script splits into two words. The check at the end
        // takes the last word as the id.
        const QString bobSecret = QStringLiteral("--secret ") + bob;
        const QByteArray bobPrompt = QByteArray("sec  0x") + Fixture::BobId + "  " + Fixture::BobUid +
                                     "\r\n     fingerprint " + Fixture::BobFingerprint +
                                     "\r\nDelete this key AND ITS SECRET KEY from the keyring?";
        QTest::newRow("secret key, script without --yes")
            << false << QString() << bobSecret << QByteArray() << false
            << QByteArray("vesk-pgp: delete: not deleting 0x") + Fixture::BobId + " (" + Fixture::BobUid +
                   "): standard input is not a terminal to ask on; use --yes\n";
        QTest::newRow("secret key, script with --yes")
            << false << QStringLiteral("--yes") << bobSecret << QByteArray() << true
            << QByteArray("vesk-pgp: delete: deleted 0x") + Fixture::BobId + " (" + Fixture::BobUid +
                   ") and its secret key";
        // --yes answers the question but does not widen the command: the secret key is deleted
        // only if --secret asks for it.
        QTest::newRow("secret key without --secret")
            << false << QStringLiteral("--yes") << bob << QByteArray() << false
            << QByteArray("has its secret key in the keyring; delete both with --secret");
        QTest::newRow("secret key, terminal, no")
            << true << QString() << bobSecret << QByteArray("n\n") << false << bobPrompt;
        QTest::newRow("secret key, terminal, yes")
            << true << QString() << bobSecret << QByteArray("y\n") << true << bobPrompt;
        // The tab and the line feed in the user id are shown as \t and \n. If they were printed
        // raw, a part of the name could pass for a line of the prompt.
        QTest::newRow("terminal, the user id escaped")
            << true << QString() << QString::fromLatin1(Fixture::LenaId) << QByteArray("n\n") << false
            << QByteArray("  Lena\\tLines\\nsecond line <lena@example.org>\r\n     fingerprint ") +
                   Fixture::LenaFingerprint;
    }
    void deleteConfirmation()
    {
        QFETCH(bool, terminal);
        QFETCH(QString, globalArgs);
        QFETCH(QString, key);
        QFETCH(QByteArray, typed);
        QFETCH(bool, deleted);
        QFETCH(QByteArray, said);
        if (terminal && QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
            QSKIP("no script(1) to give the program a terminal");
        const QString command = QStringLiteral("\"$VP\" --homedir \"$H\" %1 delete %2").arg(globalArgs, key);
        // At a terminal the answer is piped into script, which types it to the program. printf
        // with %s prints the variable as it is, so a line feed in it arrives as the Enter key.
        // Without a terminal, standard input is /dev/null.
        const Run r = terminal ? sh(QStringLiteral("printf '%s' \"$TYPED\" | script -qec \"$CMD\" /dev/null"),
                                    {{QStringLiteral("TYPED"), QString::fromLatin1(typed)},
                                     {QStringLiteral("CMD"), command}})
                               : sh(QStringLiteral("exec %1 </dev/null").arg(command));
        const QByteArray shown = terminal ? r.out : r.err;
        QVERIFY2(shown.contains(said), shown.constData());
        QCOMPARE(r.code, deleted ? 0 : 1);
        const QStringList left =
            keyIds(pgp(QStringList() << QStringLiteral("keys") << QStringLiteral("--json")));
        // Looks at the keyring itself instead of trusting the message. section with -1 takes the
        // last word, so "--secret ID" gives the ID.
        QCOMPARE(left.contains(key.section(QLatin1Char(' '), -1)), !deleted);
    }

    // A refusal over a key names the key, from its state in the keyring, however it was given.
    void refusalsNameTheKeys_data()
    {
        QTest::addColumn<QString>("recipients");
        QTest::addColumn<QString>("err");
        const QString dave =
            QStringLiteral("0x%1 (%2)").arg(QLatin1String(Fixture::DaveId), QLatin1String(Fixture::DaveUid));
        QTest::newRow("untrusted, by user id")
            << QStringLiteral("-r dave")
            << QStringLiteral("recipient not trusted (use --always-trust): ") + dave;
        QTest::newRow("untrusted, by fingerprint (no key store before the run)")
            << QStringLiteral("-r ") + QLatin1String(Fixture::DaveFingerprint)
            << QStringLiteral("recipient not trusted (use --always-trust): ") + dave;
        // Of three recipients only Dave is at fault, and he alone may be named.
        QTest::newRow("untrusted among trusted")
            << QStringLiteral("-r bob -r dave -r carol")
            << QStringLiteral("recipient not trusted (use --always-trust): ") + dave;
        QTest::newRow("expired") << QStringLiteral("-r bob -r eve")
                                 << QStringLiteral(
                                        "recipient key expired: 0x%1 (Eve Expired <eve@example.org>)")
                                        .arg(QLatin1String(Fixture::EveId));
        QTest::newRow("disabled")
            << QStringLiteral("-r dora")
            << QStringLiteral(
                   "recipient key not usable for encryption: 0x%1 (Dora Disabled <dora@example.org>)")
                   .arg(QLatin1String(Fixture::DoraId));
    }
    // The full text is compared, prefix and line feed included, so no further key and no word of
    // gpg's own may be added to it.
    void refusalsNameTheKeys()
    {
        QFETCH(QString, recipients);
        QFETCH(QString, err);
        const Run r = pgp(QStringList() << QStringLiteral("encrypt") << QStringLiteral("-a")
                                        << recipients.split(QLatin1Char(' ')),
                          "text\n");
        QCOMPARE(r.code, 1);
        QCOMPARE(QString::fromUtf8(r.err), QStringLiteral("vesk-pgp: encrypt: ") + err + QLatin1Char('\n'));
        QVERIFY(r.out.isEmpty());
    }
    // Key management: each command's main path, its refusals and what a script must add. Words of
    // an argument list are split at spaces; "_" stands for a space inside one.
    void keyCommands_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<QByteArray>("input"); // the passphrase on descriptor 0 when not empty
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("shown"); // in standard output (code 0) or standard error
        QTest::newRow("generate without passphrase")
            << QStringLiteral("generate New_<new@example.org> --algo ed25519 --no-passphrase") << QByteArray()
            << 0 << QStringLiteral("user id     New <new@example.org>");
        QTest::newRow("generate, passphrase from descriptor")
            << QStringLiteral("generate New_<new@example.org> --algo ed25519 --expires 1y")
            << QByteArray("fresh\n") << 0 << QStringLiteral("trusted");
        QTest::newRow("generate, no terminal for the passphrase")
            << QStringLiteral("generate New_<new@example.org>") << QByteArray() << 1
            << QStringLiteral("vesk-pgp: generate: no key was made: no terminal to ask the passphrase on; "
                              "use --passphrase-fd N");
        QTest::newRow("generate, unknown algorithm")
            << QStringLiteral("generate New_<new@example.org> --algo dsa") << QByteArray() << 2
            << QStringLiteral("vesk-pgp: generate: --algo:");
        // A user id that is in the keyring already is refused, so that a second key does not make
        // the name ambiguous.
        QTest::newRow("generate, user id taken")
            << QStringLiteral("generate --no-passphrase Alice_Example_<alice@example.org>") << QByteArray()
            << 1 << QStringLiteral("already exists");
        QTest::newRow("generate, bad expiry")
            << QStringLiteral("generate New_<new@example.org> --expires soon") << QByteArray() << 2
            << QStringLiteral("vesk-pgp: generate: --expires:");
        // Owner trust set to ultimate makes the key itself valid, so it is shown as trusted from
        // now on. With marginal, in the next row, only the stored level changes.
        QTest::newRow("trust") << QStringLiteral("trust dave ultimate") << QByteArray() << 0
                               << QStringLiteral("  trusted  owner trust ultimate");
        QTest::newRow("trust marginal") << QStringLiteral("trust dave marginal --json") << QByteArray() << 0
                                        << QStringLiteral("\"ownerTrust\": \"marginal\"");
        QTest::newRow("trust, unknown level") << QStringLiteral("trust dave total") << QByteArray() << 2
                                              << QStringLiteral("vesk-pgp: trust: the trust is one of");
        QTest::newRow("trust, no such key") << QStringLiteral("trust nobody full") << QByteArray() << 1
                                            << QStringLiteral("vesk-pgp: trust: no key matches 'nobody'");
        QTest::newRow("certify") << QStringLiteral("certify dave -u alice --local") << alicePassphrase() << 0
                                 << QStringLiteral("  trusted");
        QTest::newRow("certify, one user id")
            << QStringLiteral("certify dave -u alice --uid Dave_Untrusted_<dave@example.org>")
            << alicePassphrase() << 0 << QStringLiteral("  trusted");
        QTest::newRow("certify, wrong passphrase")
            << QStringLiteral("certify dave -u alice") << QByteArray("wrong\n") << 1
            << QStringLiteral("vesk-pgp: certify: ");
        // This home has more than one secret key, so the program cannot choose the certifier
        // itself and asks for -u. That is a matter of the command line, hence 2.
        QTest::newRow("certify, certifier not named")
            << QStringLiteral("certify dave") << QByteArray() << 2
            << QStringLiteral("secret keys in the keyring: name the certifying key with -u KEYID");
        QTest::newRow("certify, not a secret key") << QStringLiteral("certify dave -u carol") << QByteArray()
                                                   << 1 << QStringLiteral("has no secret key in the keyring");
        QTest::newRow("expire, script without --yes")
            << QStringLiteral("expire bob 1y") << QByteArray() << 1
            << QStringLiteral(
                   "vesk-pgp: expire: not changing the expiry of 0x%1 (%2): standard input is not a "
                   "terminal to ask on; use --yes")
                   .arg(QLatin1String(Fixture::BobId), QLatin1String(Fixture::BobUid));
        // The date depends on the day of the test, so only the first two digits of the year are
        // compared.
        QTest::newRow("expire") << QStringLiteral("--yes expire bob 1y") << QByteArray() << 0
                                << QStringLiteral("expires 20");
        QTest::newRow("expire, another person's key")
            << QStringLiteral("--yes expire carol 1y") << QByteArray() << 1
            << QStringLiteral("has no secret key in the keyring");
        QTest::newRow("expire, bad expiry") << QStringLiteral("--yes expire bob later") << QByteArray() << 2
                                            << QStringLiteral("vesk-pgp: expire: the expiry is");
        QTest::newRow("revoke, script without --yes")
            << QStringLiteral("revoke bob") << QByteArray() << 1
            << QStringLiteral("vesk-pgp: revoke: not revoking 0x%1 (%2): standard input is not a terminal")
                   .arg(QLatin1String(Fixture::BobId), QLatin1String(Fixture::BobUid));
        QTest::newRow("revoke") << QStringLiteral("--yes revoke bob --reason superseded --comment replaced")
                                << QByteArray() << 0 << QStringLiteral("REVOKED");
        QTest::newRow("revoke, unknown reason")
            << QStringLiteral("--yes revoke bob --reason bored") << QByteArray() << 2
            << QStringLiteral("vesk-pgp: revoke: --reason:");
    }

    void keyCommands()
    {
        QFETCH(QString, args);
        QFETCH(QByteArray, input);
        QFETCH(int, code);
        QFETCH(QString, shown);
        QStringList words;
        for (const QString &w : args.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            words += QString(w).replace(QLatin1Char('_'), QLatin1Char(' '));
        // An empty input means that no passphrase descriptor is given at all. It is not the same
        // as a descriptor that is at its end, which passphraseProblems covers.
        const Run r = pgp((input.isEmpty() ? QStringList() : passphraseOnStdin()) + words, input);
        QVERIFY2(r.code == code, r.err.constData());
        // The result is printed on standard output and a refusal on standard error. A refused
        // command must leave standard output empty, so that a script does not read half a result.
        QVERIFY2(QString::fromUtf8(code == 0 ? r.out : r.err).contains(shown), (r.out + r.err).constData());
        if (code != 0)
            QVERIFY(r.out.isEmpty());
    }

    // At a terminal: the new passphrase typed twice (two different answers make no key), and the
    // question before an expiry answered.
    void keyCommandsAtTerminal_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("lines"); // typed one by one, a second apart
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("generate") << QStringLiteral("generate 'T <t@example.org>' --algo ed25519")
                                  << QStringList{QStringLiteral("pw"), QStringLiteral("pw")} << 0
                                  << QByteArray("user id     T <t@example.org>");
        // The second entry differs from the first, so no key may be made, and the message has to
        // give this as the reason.
        QTest::newRow("generate, passphrases differ")
            << QStringLiteral("generate 'T <t@example.org>' --algo ed25519")
            << QStringList{QStringLiteral("pw"), QStringLiteral("px")} << 1
            << QByteArray("the two passphrases differ");
        QTest::newRow("expire, no") << QStringLiteral("expire bob 1y") << QStringList{QStringLiteral("n")}
                                    << 1 << QByteArray("vesk-pgp: expire: the expiry was not changed");
        QTest::newRow("expire, yes") << QStringLiteral("expire bob 1y") << QStringList{QStringLiteral("y")}
                                     << 0 << QByteArray("expires 20");
        // A single empty line, which is the Enter key alone. For a question that destroys
        // something it has to mean no.
        QTest::newRow("revoke, Enter") << QStringLiteral("revoke bob") << QStringList{QString()} << 1
                                       << QByteArray("vesk-pgp: revoke: not revoked");
    }

    void keyCommandsAtTerminal()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, lines);
        QFETCH(int, code);
        QFETCH(QByteArray, shown);
        if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
            QSKIP("no script(1) to give the program a terminal");
        // A hidden prompt drops what was typed before it: each line waits for its prompt.
        QString typing = QStringLiteral("sleep 1.5");
        // For the lines pw and px the script becomes: sleep 1.5, print pw, sleep 1, print px,
        // sleep 1. The blanks in front of each "printf" belong to one command line, joined with
        // semicolons.
        for (const QString &line : lines)
            typing += QStringLiteral("; printf '%1\\n'; sleep 1").arg(line);
        // The last sleep holds the input open after the final line. Otherwise the terminal would
        // see the end of its input while a key is still being made.
        const Run r =
            sh(QStringLiteral("(%1; sleep 8) | script -qec \"\\\"$VP\\\" --homedir \\\"$H\\\" %2\" /dev/null")
                   .arg(typing, command));
        QVERIFY2(r.code == code, r.out.constData());
        QVERIFY2(r.out.contains(shown), r.out.constData());
    }

    // A passphrase-encrypted message, alone or beside a recipient, read by gpg; several signers.
    void symmetricAndSeveralSigners()
    {
        // The plaintext is a file, because the passphrase for the symmetric encryption comes on
        // standard input.
        const QString plain = file(QStringLiteral("plain.txt"), "by passphrase\n");
        const QStringList symmetric{QStringLiteral("encrypt"), QStringLiteral("-c"), plain};
        const Run noRecipient = pgp(passphraseOnStdin() + symmetric, "sym pass\n");
        QCOMPARE(noRecipient.code, 0);
        const Run withBob =
            pgp(passphraseOnStdin() + symmetric + QStringList{QStringLiteral("-r"), QStringLiteral("bob")},
                "sym pass\n");
        QCOMPARE(withBob.code, 0);
        // gpg itself opens both messages with the passphrase alone, so the passphrase has to work
        // also in the message that names Bob as a recipient.
        for (const QByteArray &cipher : {noRecipient.out, withBob.out}) {
            QByteArray out;
            QCOMPARE(m_home->gpg({QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
                                  QStringLiteral("--passphrase"), QStringLiteral("sym pass"),
                                  QStringLiteral("--decrypt")},
                                 cipher, &out),
                     0);
            QCOMPARE(out, QByteArray("by passphrase\n"));
        }
        // Bob's key opens the second without the passphrase: gpg 2.3 and later ask for it first,
        // and the prompt nobody can answer here (no terminal) is cancelled, not the run.
        const Run byBob = pgp({QStringLiteral("decrypt")}, withBob.out);
        QCOMPARE(byBob.code, 0);
        QCOMPARE(byBob.out, QByteArray("by passphrase\n"));
        QCOMPARE(byBob.err, QByteArray());
        // Encrypting with a passphrase and signing in one run is refused as a usage error, before
        // any passphrase is asked for.
        const Run refused =
            pgp(symmetric + QStringList{QStringLiteral("--sign-with"), QStringLiteral("bob")});
        QCOMPARE(refused.code, 2);

        // Two signers in one run. The passphrase on the descriptor is Alice's; Bob's key needs
        // none, so one line is enough.
        const Run sig = pgp(passphraseOnStdin()
                                << QStringLiteral("sign") << QStringLiteral("-u") << QStringLiteral("alice")
                                << QStringLiteral("-u") << QStringLiteral("bob") << plain,
                            alicePassphrase());
        QCOMPARE(sig.code, 0);
        const Run v = pgp({QStringLiteral("verify")}, sig.out);
        QCOMPARE(v.code, 0);
        // Each signature has a line of its own in the result, and both have to be good for the
        // status 0 above.
        QCOMPARE(v.out.count("good signature"), 2);
        QVERIFY(v.out.contains(Fixture::AliceId) && v.out.contains(Fixture::BobId));
    }
};

// Gives the test program a main() with a QCoreApplication, so it needs no display. The include
// below it brings in the moc output, which a Q_OBJECT class defined in a .cpp file requires.
QTEST_GUILESS_MAIN(TestVeskPgp)
#include "tst_vesk_pgp.moc"
