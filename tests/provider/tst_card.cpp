// SPDX-License-Identifier: LGPL-2.1-or-later
// A real smart card stack: a SoftHSM token made for the test, served to gpg-agent by
// gnupg-pkcs11-scd, holding the primary key (sign) and the subkey (encrypt) of an OpenPGP key
// (tests/support/make-softcard.sh). Everything lives in one temporary folder; its card daemon is
// stopped by pid at the end. The card's PIN is asked like a passphrase; the tests check that it
// reaches the host as a PIN request, that a wrong, an empty or a declined PIN and a removed token
// each end the run with a clear outcome, and that the card key is listed as one.

#include "mykeystorelist.h"
#include "mymessagecontext.h"
#include "plugintest.h"
#include "providertest.h"
#include "testsupport.h"

#include <vesk/askers.h>
#include <vesk/keyring.h>
#include <vesk/message.h>

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

using namespace gpgVESKPlugin;

namespace {

const char Pin[] = "123456";
const QByteArray Plain("a message for the card\n");

// What the host was asked: the kind of request, its password style and the key it named.
struct Asked
{
    VESK::Event::Type type;
    VESK::Event::PasswordStyle style;
    QString entryId;
};

bool processExists(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

} // namespace

class tst_Card : public QObject
{
    Q_OBJECT

private:
    QString dir;
    QString home;
    QString fingerprint;
    QString keyId;
    QByteArray encrypted;
    ProviderTest::NullProvider provider;
    std::unique_ptr<MyKeyStoreList> list;
    std::unique_ptr<VESK::CallbackHandler> handler;
    QMutex mutex;
    QList<Asked> asked;
    // The answers the host gives, one per request (the last one again when they run out); an answer
    // of "decline" declines.
    QList<QByteArray> answers;

    QList<Asked> takeAsked()
    {
        QMutexLocker locker(&mutex);
        QList<Asked> a = asked;
        asked.clear();
        return a;
    }

    int gpg(const QStringList &args, const QByteArray &in = QByteArray(), QByteArray *out = nullptr)
    {
        return TestSupport::runProgram(
            QStringLiteral("gpg"), QStringList{QStringLiteral("--batch"), QStringLiteral("--no-tty")} + args,
            in, out);
    }

    QString tokenFolder() const { return dir + QStringLiteral("/tokens"); }

    // The card daemon's pid, asked of the agent; 0 when none runs.
    qint64 cardDaemonPid()
    {
        QByteArray out;
        TestSupport::runProgram(QStringLiteral("gpg-connect-agent"),
                                {QStringLiteral("SCD GETINFO pid"), QStringLiteral("/bye")}, QByteArray(),
                                &out);
        for (const QByteArray &line : out.split('\n')) {
            if (line.startsWith("D "))
                return line.mid(2).trimmed().toLongLong();
        }
        return 0;
    }

    // A decryption gives the message back; a signature made on the card verifies and holds it.
    void checkOutput(bool sign, const QByteArray &output)
    {
        if (!sign) {
            QCOMPARE(output, Plain);
            return;
        }
        QByteArray verified;
        QCOMPARE(gpg({QStringLiteral("--decrypt")}, output, &verified), 0);
        QCOMPARE(verified, Plain);
    }

    struct Outcome
    {
        bool finished = false;
        bool success = false;
        VESK::SecureMessage::Error error = VESK::SecureMessage::ErrorUnknown;
        QByteArray output;
        QString diagnostic;
    };

    Outcome run(VESK::MessageContext::Operation op, bool sync, const QByteArray &input)
    {
        // With its PIN cache off the card daemon still answers without a PIN within a second of
        // the last card operation: each run waits that long, so that it is asked.
        QTest::qWait(1100);
        MyMessageContext m(&provider);
        if (op == VESK::MessageContext::Sign) {
            VESK::SecureMessageKey k;
            k.setPGPSecretKey(lookupSecretKey(keyId));
            m.prepareSign({k}, VESK::SecureMessage::Message, false, false);
        }
        m.start(VESK::SecureMessage::Binary, op);
        m.update(input);
        m.end();
        Outcome r;
        r.finished = ProviderTest::finishMessage(m, sync, 60000);
        r.success = m.success();
        r.error = m.errorCode();
        r.output = m.read();
        r.diagnostic = m.diagnosticText();
        return r;
    }

private Q_SLOTS:
    void initTestCase()
    {
        VESK_SKIP_ON_GPG_SQ("it never asks for a passphrase or PIN on the command channel (only "
                            "--passphrase-fd reaches its agent)");
        QByteArray templ = QFile::encodeName(QDir::tempPath() + QStringLiteral("/vc-XXXXXX"));
        QVERIFY(::mkdtemp(templ.data()));
        dir = QFile::decodeName(templ);
        QByteArray out, err;
        const int rc = TestSupport::runProgram(
            QStringLiteral("bash"), {QStringLiteral(VESK_SOFTCARD_SCRIPT), dir, QString::fromLatin1(Pin)},
            QByteArray(), &out, &err, 120000);
        if (rc == 77) {
            QDir(dir).removeRecursively();
            dir.clear();
            QSKIP(qPrintable(QStringLiteral("no software card stack (install softhsm2, gnupg-pkcs11-scd, "
                                            "opensc): %1")
                                 .arg(QString::fromLocal8Bit(err).trimmed())));
        }
        QVERIFY2(rc == 0, err.constData());
        for (const QByteArray &line : out.split('\n')) {
            const int eq = line.indexOf('=');
            if (eq <= 0)
                continue;
            const QByteArray name = line.left(eq), value = line.mid(eq + 1);
            if (name == "FPR")
                fingerprint = QString::fromLatin1(value);
            else if (name != "SCD_PID")
                qputenv(name.constData(), value);
        }
        home = QString::fromLocal8Bit(qgetenv("GNUPGHOME"));
        QCOMPARE(fingerprint.size(), 40);
        keyId = fingerprint.right(16);

        // Encrypting needs no PIN: the public key is in the home.
        QCOMPARE(gpg({QStringLiteral("--trust-model"), QStringLiteral("always"), QStringLiteral("-r"),
                      fingerprint, QStringLiteral("--encrypt")},
                     Plain, &encrypted),
                 0);
        QVERIFY(!encrypted.isEmpty());

        handler.reset(new VESK::CallbackHandler);
        handler->setPasswordCallback([this](const VESK::Event &e, VESK::SecureArray *password) {
            QMutexLocker locker(&mutex);
            asked += Asked{e.type(), e.passwordStyle(), e.keyStoreEntry().id()};
            const QByteArray a =
                answers.isEmpty() ? QByteArray(Pin) : answers.value(asked.size() - 1, answers.last());
            if (a == "decline")
                return false;
            *password = VESK::SecureArray(a);
            return true;
        });
        handler->setTokenCallback([this](const VESK::Event &e) {
            QMutexLocker locker(&mutex);
            asked += Asked{e.type(), VESK::Event::StylePassword, QString()};
            return true;
        });
        handler->start();

        list.reset(new MyKeyStoreList(&provider));
        QSignalSpy busy(list.get(), &VESK::KeyStoreListContext::busyEnd);
        list->start();
        QVERIFY(busy.wait(60000));
    }

    void cleanupTestCase()
    {
        list.reset();
        handler.reset();
        if (dir.isEmpty())
            return;
        // gpgconf does not stop gnupg-pkcs11-scd; its pid does.
        const qint64 scd = cardDaemonPid();
        if (scd > 0)
            ::kill(pid_t(scd), SIGTERM);
        TestSupport::runProgram(
            QStringLiteral("gpgconf"),
            {QStringLiteral("--homedir"), home, QStringLiteral("--kill"), QStringLiteral("gpg-agent")});
        for (int n = 0; n < 40 && processExists(scd); ++n)
            QTest::qWait(100);
        QVERIFY(!processExists(scd));
        QDir(dir).removeRecursively();
    }

    void init()
    {
        QMutexLocker locker(&mutex);
        answers.clear();
        asked.clear();
    }

    // The key store lists the card key as a secret key held on a card, and so does vesk-pgp.
    void listedAsOnCard()
    {
        QScopedPointer<VESK::KeyStoreEntryContext> e(list->entry(0, keyId));
        QVERIFY(e);
        QCOMPARE(e->type(), VESK::KeyStoreEntry::TypePGPSecretKey);
        QVERIFY(e->pgpSecretKey().isOnCard());
        QVERIFY(!e->pgpPublicKey().isOnCard());

        QByteArray out, err;
        QCOMPARE(TestSupport::runProgram(QStringLiteral(VESK_PGP_PATH), {QStringLiteral("keys")},
                                         QByteArray(), &out, &err),
                 0);
        const QList<QByteArray> lines = out.split('\n');
        QVERIFY2(!lines.isEmpty() && lines.first().startsWith("sec") && lines.first().contains("  on card"),
                 out.constData());
        QVERIFY(TestSupport::runProgram(QStringLiteral(VESK_PGP_PATH),
                                        {QStringLiteral("keys"), QStringLiteral("--json")}, QByteArray(),
                                        &out) == 0);
        QVERIFY2(out.contains("\"onCard\": true") || out.contains("\"onCard\":true"), out.constData());
    }

    void useWithPin_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<bool>("sign");
        for (bool sync : {false, true}) {
            const char *mode = sync ? "sync" : "async";
            QTest::addRow("decrypt/%s", mode) << sync << false;
            QTest::addRow("sign/%s", mode) << sync << true;
        }
    }

    // The PIN is asked once, as a PIN, for the card key; decrypting gives the message back and
    // the signature made on the card verifies.
    void useWithPin()
    {
        QFETCH(bool, sync);
        QFETCH(bool, sign);
        const Outcome r = sign ? run(VESK::MessageContext::Sign, sync, Plain)
                               : run(VESK::MessageContext::Decrypt, sync, encrypted);
        QVERIFY(r.finished);
        QVERIFY2(r.success, qPrintable(r.diagnostic));
        const QList<Asked> a = takeAsked();
        QCOMPARE(a.size(), 1);
        QCOMPARE(a[0].type, VESK::Event::Password);
        QCOMPARE(a[0].style, VESK::Event::StylePIN);
        QCOMPARE(a[0].entryId, keyId);
        checkOutput(sign, r.output);
    }

    void refusedPin_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<bool>("sign");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("prompts");
        QTest::addColumn<int>("error");
        for (bool sync : {false, true}) {
            const char *mode = sync ? "sync" : "async";
            for (bool sign : {false, true}) {
                const char *what = sign ? "sign" : "decrypt";
                // gpg asks three times for a wrong PIN, then says "Bad PIN".
                QTest::addRow("wrong/%s/%s", what, mode)
                    << sync << sign << QByteArray("654321") << 3 << int(VESK::SecureMessage::ErrorNeedCard);
                QTest::addRow("empty/%s/%s", what, mode)
                    << sync << sign << QByteArray() << 3 << int(VESK::SecureMessage::ErrorNeedCard);
                QTest::addRow("declined/%s/%s", what, mode)
                    << sync << sign << QByteArray("decline") << 1
                    << int(VESK::SecureMessage::ErrorPassphraseDeclined);
            }
        }
    }

    void refusedPin()
    {
        QFETCH(bool, sync);
        QFETCH(bool, sign);
        QFETCH(QByteArray, answer);
        QFETCH(int, prompts);
        QFETCH(int, error);
        {
            QMutexLocker locker(&mutex);
            answers = {answer};
        }
        const Outcome r = sign ? run(VESK::MessageContext::Sign, sync, Plain)
                               : run(VESK::MessageContext::Decrypt, sync, encrypted);
        QVERIFY(r.finished);
        QVERIFY(!r.success);
        QCOMPARE(int(r.error), error);
        QVERIFY(r.output.isEmpty());
        const QList<Asked> a = takeAsked();
        QCOMPARE(a.size(), prompts);
        for (const Asked &one : a)
            QCOMPARE(one.style, VESK::Event::StylePIN);
    }

    void throughTheClasses_data()
    {
        QTest::addColumn<bool>("blocking");
        QTest::addColumn<bool>("sign");
        QTest::addColumn<QByteArray>("answer");
        for (bool blocking : {false, true}) {
            const char *mode = blocking ? "blocking" : "started";
            QTest::addRow("decrypt/%s", mode) << blocking << false << QByteArray(Pin);
            QTest::addRow("sign/%s", mode) << blocking << true << QByteArray(Pin);
            QTest::addRow("wrong PIN/%s", mode) << blocking << false << QByteArray("654321");
        }
    }

    // The application classes over the loaded plug-in: the card key comes from the keyring, the
    // PIN from the event handler, a refused PIN as ErrorNeedCard with its words.
    void throughTheClasses()
    {
        QFETCH(bool, blocking);
        QFETCH(bool, sign);
        QFETCH(QByteArray, answer);
        {
            QMutexLocker locker(&mutex);
            answers = {answer};
        }
        QString error;
        const std::unique_ptr<VESK::Provider> plugin = PluginTest::loadProvider(&error);
        QVERIFY2(plugin, qPrintable(error));
        VESK::Keyring keyring(plugin.get());
        QVERIFY2(keyring.waitForReady(), qPrintable(keyring.errorText()));
        const VESK::PGPKey secret = keyring.secretKey(keyId);
        QVERIFY(!secret.isNull());
        QVERIFY(secret.isOnCard());

        QTest::qWait(1100);
        VESK::Message message(plugin.get());
        VESK::MessageResult r;
        if (sign) {
            message.setSigner(secret);
            if (blocking) {
                r = message.sign(Plain);
            } else {
                QVERIFY(message.startSign(Plain));
                QVERIFY(message.waitForFinished(60000));
                r = message.takeResult();
            }
        } else if (blocking) {
            r = message.decrypt(encrypted);
        } else {
            QSignalSpy finished(&message, &VESK::Message::finished);
            QVERIFY(message.startDecrypt(encrypted));
            QVERIFY(finished.wait(60000));
            r = message.takeResult();
        }
        const QList<Asked> a = takeAsked();
        QVERIFY(!a.isEmpty());
        QCOMPARE(a.first().style, VESK::Event::StylePIN);
        if (answer != Pin) {
            QCOMPARE(r.error, std::optional<VESK::SecureMessage::Error>(VESK::SecureMessage::ErrorNeedCard));
            QCOMPARE(r.errorText, QStringLiteral("card not present or PIN refused"));
            QVERIFY(r.output.isEmpty());
            QCOMPARE(a.size(), 3);
            return;
        }
        QVERIFY2(r.ok(), qPrintable(r.errorText + QLatin1Char('\n') + r.diagnosticText));
        QCOMPARE(a.size(), 1);
        checkOutput(sign, r.output);
    }

    // A right PIN after a wrong one is taken within the same run.
    void rightPinAtSecondPrompt()
    {
        {
            QMutexLocker locker(&mutex);
            answers = {QByteArray("654321"), QByteArray(Pin)};
        }
        const Outcome r = run(VESK::MessageContext::Decrypt, true, encrypted);
        QVERIFY2(r.success, qPrintable(r.diagnostic));
        QCOMPARE(r.output, Plain);
        QCOMPARE(takeAsked().size(), 2);
    }

    void removedToken_data() { useWithPin_data(); }

    // The card daemon asks for a missing token as for the PIN, again after every answer: the host
    // is asked a bounded number of times, then the run ends as a card not to be had.
    void removedToken()
    {
        QFETCH(bool, sync);
        QFETCH(bool, sign);
        QByteArray version;
        gpg({QStringLiteral("--version")}, QByteArray(), &version);
        if (!version.startsWith("gpg (GnuPG) 2.2."))
            QSKIP("gpg 2.4 answers the card daemon's request for a removed token by ignoring the agent's "
                  "CONFIRM inquiry again and again, with no status line and no prompt: nothing to bound");
        const QString away = dir + QStringLiteral("/tokens.away");
        QVERIFY(QDir().rename(tokenFolder(), away));
        const Outcome r = sign ? run(VESK::MessageContext::Sign, sync, Plain)
                               : run(VESK::MessageContext::Decrypt, sync, encrypted);
        QVERIFY(QDir().rename(away, tokenFolder()));
        QVERIFY(r.finished);
        QVERIFY(!r.success);
        QCOMPARE(r.error, VESK::SecureMessage::ErrorNeedCard);
        QVERIFY(r.output.isEmpty());
        QCOMPARE(takeAsked().size(), 3);
    }
};

QTEST_GUILESS_MAIN(tst_Card)
#include "tst_card.moc"
