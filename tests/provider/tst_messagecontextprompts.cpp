// SPDX-License-Identifier: LGPL-2.1-or-later
// Prompts of the OpenPGP message context that the real gpg cannot be made to give on demand: a
// passphrase request for a key id that is in no listing, and a smart-card request. The context runs
// "gpg" from PATH, so a folder whose "gpg" is the fake goes first in PATH for each test; the key
// store list that describes the prompts was started with the real gpg before.

#include "fixturekeys.h"
#include "mykeystorelist.h"
#include "mymessagecontext.h"
#include "providertest.h"
#include "testsupport.h"

#include <vesk/askers.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>

using namespace gpgVESKPlugin;

namespace {

using TestProvider = ProviderTest::NullProvider;
using TestSupport::FakeOnPath;

// Each test scripts the fake gpg, runs one message context against it and compares the result, the
// bytes recorded on the command channel and the prompts that were raised. The two callbacks append
// an Asked record for each prompt and answer from the flags accept and declineUnnamed, which
// init() puts back before each test. The key store list built in initTestCase() stays alive
// throughout, as the prompts take their store and key descriptions from it. Most tests run both
// with the event loop and with a blocking wait, chosen by the "sync" column.
struct Asked
{
    VESK::Event::Type type;
    VESK::KeyStoreInfo info;
    // Null when the prompt names no key; the tests check isNull() for that.
    VESK::KeyStoreEntry entry;
};

} // namespace

class tst_MessageContextPrompts : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestSupport::TestHome> home;
    // The list and each context hold its address, so it has to outlive them; members are destroyed
    // in reverse order, which takes the list first.
    TestProvider provider;
    std::unique_ptr<MyKeyStoreList> list;
    std::unique_ptr<VESK::CallbackHandler> handler;
    // Atomic, as the callbacks may read it on another thread than the one the test sets it on.
    std::atomic<bool> accept{true};
    std::atomic<bool> declineUnnamed{false}; // a passphrase prompt that names no key is declined
    QMutex askedMutex;
    QList<Asked> asked;

    // Copies and clears under one lock, so a prompt added in between cannot get lost. Each record
    // is handed out once: a second call gives an empty list until another prompt comes.
    QList<Asked> takeAsked()
    {
        QMutexLocker locker(&askedMutex);
        QList<Asked> a = asked;
        asked.clear();
        return a;
    }

    // Runs a decryption (the fake ignores what it is fed); returns the number of updated().
    static int run(MyMessageContext &m, bool sync)
    {
        // Connected before start(), so that no early signal is missed.
        QSignalSpy spy(&m, &VESK::MessageContext::updated);
        m.start(VESK::SecureMessage::Binary, VESK::MessageContext::Decrypt);
        m.update(QByteArrayLiteral("ignored"));
        m.end();
        ProviderTest::finishMessage(m, sync, 30000);
        // Gives the event loop 20 ms more, so that a surplus updated() after the end is counted as
        // well.
        if (!sync)
            QTest::qWait(20);
        return spy.count();
    }

private Q_SLOTS:
    void initTestCase()
    {
        home.reset(new TestSupport::TestHome);
        QVERIFY(home->isValid());
        // Has to come before list->start(), or the listing would read another GnuPG home than the
        // fixture's.
        home->setAsGnupgHome();

        handler.reset(new VESK::CallbackHandler);
        handler->setPasswordCallback([this](const VESK::Event &e, VESK::SecureArray *password) {
            {
                QMutexLocker locker(&askedMutex);
                asked += Asked{e.type(), e.keyStoreInfo(), e.keyStoreEntry()};
            }
            *password = VESK::SecureArray(Fixture::AlicePassphrase);
            // With both flags set, a prompt without an entry gives !(true && true), a decline, and
            // one for a listed key gives !(true && false), an answer. The password is filled in
            // either way; the return value decides.
            return accept.load() && !(declineUnnamed.load() && e.keyStoreEntry().isNull());
        });
        handler->setTokenCallback([this](const VESK::Event &e) {
            {
                QMutexLocker locker(&askedMutex);
                asked += Asked{e.type(), e.keyStoreInfo(), e.keyStoreEntry()};
            }
            // No key is named in a card request, so declineUnnamed has no say here.
            return accept.load();
        });
        handler->start();

        list.reset(new MyKeyStoreList(&provider));
        // QSignalSpy::wait() counts just the signals that arrive while it waits, so busyEnd has to
        // come through the event loop after start() has returned.
        QSignalSpy busy(list.get(), &VESK::KeyStoreListContext::busyEnd);
        list->start();
        QVERIFY(busy.wait(60000));
        // A failure in initTestCase() keeps Qt Test from running the test functions, which all
        // rely on this list.
        QCOMPARE(list->keyStores().size(), 1);
    }

    void cleanupTestCase()
    {
        // The list goes first and the home last, since the list was started on that home.
        list.reset();
        handler.reset();
        home.reset();
    }

    // Qt Test calls this before each data row too, so the accept = false of a declined card row
    // does not reach the next one.
    void init()
    {
        accept = true;
        declineUnnamed = false;
        takeAsked();
    }

    void passphrasePrompt_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<QString>("hintId");
        QTest::addColumn<QString>("entryId");
        for (bool sync : {false, true}) {
            const char *mode = sync ? "sync" : "async";
            QTest::addRow("unlisted/%s", mode) << sync << QStringLiteral("1122334455667788") << QString();
            // The hint carries the subkey's id while the expected entry is the primary key's, so
            // the lookup has to go from a subkey to its owner.
            QTest::addRow("subkey/%s", mode) << sync << QString::fromLatin1(Fixture::AliceSubkeyId)
                                             << QString::fromLatin1(Fixture::AliceId);
            QTest::addRow("primary/%s", mode)
                << sync << QString::fromLatin1(Fixture::BobId) << QString::fromLatin1(Fixture::BobId);
        }
    }

    // The prompt names the listed key that owns the id, or carries no entry for an unlisted id; the
    // answer reaches gpg's command channel as one line.
    void passphrasePrompt()
    {
        VESK_SKIP_ON_GPG_SQ("the key store list found gpg-sq, so the context hands the passphrase over up "
                            "front, which the fake gpg does not take");
        QFETCH(bool, sync);
        QFETCH(QString, hintId);
        QFETCH(QString, entryId);
        // Declared before the context, so it is still in place when the context is destroyed.
        FakeOnPath onPath;
        QVERIFY(onPath.isValid());
        // The hint comes before GET_HIDDEN because the request itself names no key: the id in the
        // hint is all that an entry can be found by.
        TestSupport::FakeGpg fake("readstdin\n"
                                  "status USERID_HINT " +
                                  hintId.toLatin1() +
                                  " Somebody\n"
                                  "status GET_HIDDEN passphrase.enter\n"
                                  "readcommand\n"
                                  "status DECRYPTION_OKAY\n"
                                  "stdout plain text\n"
                                  "exit 0\n");
        QVERIFY(fake.isValid());

        MyMessageContext m(&provider);
        run(m, sync);
        QVERIFY(m.finished());
        QVERIFY2(m.success(), qPrintable(m.diagnosticText()));
        // The line feed in the script ends the stdout step and is no part of the output.
        QCOMPARE(m.read(), QByteArrayLiteral("plain text"));
        QCOMPARE(fake.recorded(QStringLiteral("command")), QByteArray(Fixture::AlicePassphrase) + '\n');

        const QList<Asked> a = takeAsked();
        // QCOMPARE leaves the test when it fails, so a[0] below is not reached with an empty list.
        QCOMPARE(a.size(), 1);
        QCOMPARE(a[0].type, VESK::Event::Password);
        QCOMPARE(a[0].info.id(), QStringLiteral("vesk-gnupg"));
        QCOMPARE(a[0].entry.isNull(), entryId.isEmpty());
        if (!entryId.isEmpty())
            QCOMPARE(a[0].entry.id(), entryId);
    }

    void cardPrompt_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<bool>("accepted");
        for (bool sync : {false, true}) {
            const char *mode = sync ? "sync" : "async";
            QTest::addRow("accepted/%s", mode) << sync << true;
            QTest::addRow("declined/%s", mode) << sync << false;
        }
    }

    void cardPrompt()
    {
        QFETCH(bool, sync);
        QFETCH(bool, accepted);
        FakeOnPath onPath;
        QVERIFY(onPath.isValid());
        // The script is the same for both answers and has no status line for a failure, so the
        // error text of a declined row comes from the context.
        TestSupport::FakeGpg fake("readstdin\n"
                                  "status GET_LINE cardctrl.insert_card.okay\n"
                                  "readcommand\n"
                                  "status DECRYPTION_OKAY\n"
                                  "stdout from the card\n"
                                  "exit 0\n");
        QVERIFY(fake.isValid());
        accept = accepted;

        MyMessageContext m(&provider);
        // Just the declined rows look at this number.
        const int updates = run(m, sync);
        QVERIFY(m.finished());

        const QList<Asked> a = takeAsked();
        QCOMPARE(a.size(), 1);
        QCOMPARE(a[0].type, VESK::Event::Token);
        QCOMPARE(a[0].info.type(), VESK::KeyStore::PGPKeyring);
        QCOMPARE(a[0].info.id(), QStringLiteral("vesk-gnupg"));
        QCOMPARE(a[0].info.name(), QStringLiteral("GnuPG Keyring"));
        QVERIFY(a[0].entry.isNull());

        if (accepted) {
            QVERIFY2(m.success(), qPrintable(m.diagnosticText()));
            QCOMPARE(m.read(), QByteArrayLiteral("from the card"));
            // Accepting a card sends an empty line: there is no text to hand over, but gpg still
            // waits for a line.
            QCOMPARE(fake.recorded(QStringLiteral("command")), QByteArrayLiteral("\n"));
        } else {
            QVERIFY(!m.success());
            // Unlike a declined passphrase, which has an error code of its own, a declined card is
            // told apart by the diagnostic text.
            QCOMPARE(m.errorCode(), VESK::SecureMessage::ErrorUnknown);
            QCOMPARE(m.diagnosticText(), QStringLiteral("the card request was declined\n"));
            QVERIFY(m.read().isEmpty());
            // A blocking wait emits no updated(); with the event loop the failed run signals
            // exactly once.
            QCOMPARE(updates, sync ? 0 : 1);
        }
    }

    // The message's own passphrase declined, as gpg 2.3 and later ask for it before the keys': gpg
    // learns of the cancel by a sole Control-D (a line feed after it would answer the next prompt)
    // and goes on with a key, whose passphrase is asked next. Without a key left to try (none
    // named, or gpg has none of them) the decline ends the run.
    void declinedSymmetricPrompt_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<QByteArray>("keys"); // status lines before the symmetric prompt
        QTest::addColumn<bool>("goesOn");
        const QByteArray encTo = QByteArrayLiteral("status ENC_TO ") + Fixture::AliceSubkeyId + " 1 0\n";
        // The one key the message names is taken back by NO_SECKEY for the same id, which leaves
        // as little to try as the row with no key at all.
        const QByteArray noKey = QByteArrayLiteral("status ENC_TO 1122334455667788 18 0\n"
                                                   "status NO_SECKEY 1122334455667788\n");
        for (bool sync : {false, true}) {
            const char *mode = sync ? "sync" : "async";
            QTest::addRow("a key to try/%s", mode) << sync << encTo << true;
            QTest::addRow("no key/%s", mode) << sync << QByteArray() << false;
            QTest::addRow("no secret key/%s", mode) << sync << noKey << false;
        }
    }

    void declinedSymmetricPrompt()
    {
        QFETCH(bool, sync);
        QFETCH(QByteArray, keys);
        QFETCH(bool, goesOn);
        FakeOnPath onPath;
        QVERIFY(onPath.isValid());
        // One script serves all rows. Where the decline ends the run, the part after the first
        // prompt raises no second one, hence the single record expected below.
        TestSupport::FakeGpg fake("readstdin\n" + keys +
                                  "status NEED_PASSPHRASE_SYM 9 3 10\n"
                                  "status GET_HIDDEN passphrase.enter\n"
                                  // The cancel is one byte with no line end.
                                  "readcommandbyte\n"
                                  "status CANCELED_BY_USER\n"
                                  "status USERID_HINT " +
                                  Fixture::AliceSubkeyId +
                                  " Alice\n"
                                  "status NEED_PASSPHRASE " +
                                  Fixture::AliceSubkeyId + " " + Fixture::AliceId +
                                  " 1 0\n"
                                  "status GET_HIDDEN passphrase.enter\n"
                                  "readcommand\n"
                                  "status DECRYPTION_OKAY\n"
                                  "stdout plain text\n"
                                  "exit 0\n");
        QVERIFY(fake.isValid());
        // accept stays true, so just the prompt without an entry is declined; the second one is
        // traced by its hint to Alice's key and answered.
        declineUnnamed = true;
        MyMessageContext m(&provider);
        run(m, sync);
        QVERIFY(m.finished());
        const QList<Asked> a = takeAsked();
        if (goesOn) {
            QVERIFY2(m.success(), qPrintable(m.diagnosticText()));
            QCOMPARE(m.read(), QByteArrayLiteral("plain text"));
            // Both answers are recorded back to back, so this checks the whole channel: one cancel
            // byte, then the passphrase and its line feed.
            QCOMPARE(fake.recorded(QStringLiteral("command")),
                     QByteArray("\x04") + Fixture::AlicePassphrase + '\n');
            QCOMPARE(a.size(), 2);
            QVERIFY(a[0].entry.isNull());
            QCOMPARE(a[1].entry.id(), QString::fromLatin1(Fixture::AliceId));
        } else {
            QVERIFY(!m.success());
            QCOMPARE(m.errorCode(), VESK::SecureMessage::ErrorPassphraseDeclined);
            QVERIFY(m.read().isEmpty());
            QCOMPARE(a.size(), 1);
        }
    }

    // gpg asks again after a wrong passphrase (as gpg 1.4 did); each request is put to the user.
    void secondPassphrasePrompt()
    {
        FakeOnPath onPath;
        QVERIFY(onPath.isValid());
        // The hint is sent once for two requests. The callback gives the same passphrase both
        // times; it is the script that calls the first bad and the second good.
        TestSupport::FakeGpg fake(QByteArrayLiteral("readstdin\nstatus USERID_HINT ") + Fixture::AliceId +
                                  " Alice\n"
                                  "status GET_HIDDEN passphrase.enter\n"
                                  "readcommand\n"
                                  "status BAD_PASSPHRASE\n"
                                  "status GET_HIDDEN passphrase.enter\n"
                                  "readcommand\n"
                                  "status GOOD_PASSPHRASE\n"
                                  "status SIG_CREATED S 1 10 00 1797802905 X\n"
                                  "stdout signed\n"
                                  "exit 0\n");
        QVERIFY(fake.isValid());
        MyMessageContext m(&provider);
        m.start(VESK::SecureMessage::Binary, VESK::MessageContext::Decrypt);
        m.end();
        QVERIFY(m.waitForFinished(-1));
        QVERIFY2(m.success(), qPrintable(m.diagnosticText()));
        // Two records show that the first answer was not silently used again for the second
        // request.
        QCOMPARE(takeAsked().size(), 2);
    }
};

QTEST_GUILESS_MAIN(tst_MessageContextPrompts)
#include "tst_messagecontextprompts.moc"
