// SPDX-License-Identifier: LGPL-2.1-or-later
#include <vesk/askers.h>

#include <QtTest>

#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <memory>

using namespace VESK;

namespace {

// What a handler was shown, recorded in whatever thread it ran.
struct Seen
{
    // Guards the members below: record() may run in a handler's thread while the test polls
    // count() from its own. The tests read the lists without the lock, but only once the awaited
    // request has been recorded.
    QMutex mutex;
    // Grows in step with ids, so one index finds an event and the id to answer it with.
    QList<Event> events;
    QList<int> ids;
    // The thread of the latest record() call; an earlier one is overwritten.
    QThread *thread = nullptr;

    void record(int id, const Event &e)
    {
        QMutexLocker locker(&mutex);
        ids.append(id);
        events.append(e);
        thread = QThread::currentThread();
    }
    int count()
    {
        QMutexLocker locker(&mutex);
        return events.size();
    }
};

// A registered handler that answers every request in one way, in one of three set-ups:
//   "same thread"     a CallbackHandler in the asker's thread;
//   "handler thread"  a CallbackHandler in a thread of its own;
//   "queued listener" a plain handler in a thread of its own whose eventReady() reaches a listener
//                     in the asker's thread, which answers from there.
class Handler
{
public:
    // The order matters: the callbacks or the listener are set up first, the handler is then moved
    // to its thread if it has one, and start() comes last. Registered earlier, it could be asked
    // before it was able to answer.
    Handler(const QString &mode, bool accept, const QByteArray &password)
    {
        m_accept = accept;
        m_password = password;
        if (mode == QLatin1String("queued listener")) {
            m_handler = new EventHandler;
            // The context object decides where the lambda runs. m_listener stays in the thread
            // that built this Handler, so an event emitted in the other thread is queued to it and
            // needs that thread's event loop to run.
            QObject::connect(m_handler, &EventHandler::eventReady, &m_listener,
                             [this](int id, const Event &e) {
                                 seen.record(id, e);
                                 if (!m_accept)
                                     m_handler->reject(id);
                                 else if (e.type() == Event::Token)
                                     m_handler->tokenOkay(id);
                                 else
                                     m_handler->submitPassword(id, SecureArray(m_password));
                             });
        } else {
            auto *cb = new CallbackHandler;
            // A callback gets no request id, so 0 is recorded in its place. The password is filled
            // in even when the answer is no, which lets answered() show that a declined request
            // leaves the asker with an empty one.
            cb->setPasswordCallback([this](const Event &e, SecureArray *pw) {
                seen.record(0, e);
                *pw = SecureArray(m_password);
                return m_accept;
            });
            cb->setTokenCallback([this](const Event &e) {
                seen.record(0, e);
                return m_accept;
            });
            m_handler = cb;
        }
        if (mode != QLatin1String("same thread")) {
            m_thread.start();
            // An object can be moved only from the thread it lives in, so this has to happen here,
            // in the thread that created it.
            m_handler->moveToThread(&m_thread);
            handlerThread = &m_thread;
        } else {
            handlerThread = QThread::currentThread();
        }
        m_handler->start();
    }
    // The thread must have finished before the handler is deleted. A callback might otherwise
    // still be running on it, and a QObject must not be deleted from outside its thread while that
    // thread is handling its events.
    ~Handler()
    {
        if (m_thread.isRunning()) {
            m_thread.quit();
            m_thread.wait();
        }
        delete m_handler;
    }

    Seen seen;
    QThread *handlerThread = nullptr;

private:
    bool m_accept = false;
    QByteArray m_password;
    QThread m_thread;
    QObject m_listener;
    EventHandler *m_handler = nullptr;
};

// The type, id and name given here are read back from the event in answered(), which shows that
// the asker passes them on.
const KeyStoreInfo storeInfo(KeyStore::PGPKeyring, QStringLiteral("store-id"), QStringLiteral("Store name"));

// A plain handler that only records, so that a test answers when it likes.
struct ManualHandler : EventHandler
{
    // The constructor also starts the handler, so creating one is enough to make it the current
    // one; mostRecentStartWins() builds on that.
    ManualHandler()
    {
        connect(this, &EventHandler::eventReady, this,
                [this](int id, const Event &e) { seen.record(id, e); });
        start();
    }
    Seen seen;
};

} // namespace

// Handlers register for the whole process, so each test keeps its own as local objects that are
// gone when it returns. noHandlerDeclines() needs this, since it expects to find none registered.
class TestAskers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void answered_data();
    void answered();
    void noHandlerDeclines_data();
    void noHandlerDeclines();
    void cancelIgnoresLateAnswer();
    void newerAskSupersedes();
    void answersOnlyFromTheAskedHandler();
    void destroyedHandlerDeclines();
    void mostRecentStartWins();
    void callbacksGivenAtConstruction();
};

// Crosses 3 set-ups, 3 kinds of request, 2 answers and 2 ways of waiting into 36 rows, with names
// such as "same thread, token, declined, waited".
void TestAskers::answered_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<bool>("wait");
    const QStringList modes{QStringLiteral("same thread"), QStringLiteral("handler thread"),
                            QStringLiteral("queued listener")};
    const QStringList kinds{QStringLiteral("key store password"), QStringLiteral("file password"),
                            QStringLiteral("token")};
    for (const QString &mode : modes) {
        for (const QString &kind : kinds) {
            for (bool accept : {true, false}) {
                for (bool wait : {false, true}) {
                    QTest::addRow("%s, %s, %s, %s", qPrintable(mode), qPrintable(kind),
                                  accept ? "accepted" : "declined", wait ? "waited" : "signalled")
                        << mode << kind << accept << wait;
                }
            }
        }
    }
}

void TestAskers::answered()
{
    QFETCH(QString, mode);
    QFETCH(QString, kind);
    QFETCH(bool, accept);
    QFETCH(bool, wait);
    // The line feed at the end of the password is deliberate: the bytes must come back exactly,
    // with nothing trimmed.
    Handler handler(mode, accept, QByteArray("s3cret\n"));
    // Only the address of tag is used. It goes in with the request and must come out unchanged as
    // the event's ptr().
    int tag = 0;
    const bool token = kind == QLatin1String("token");

    PasswordAsker passwordAsker;
    TokenAsker tokenAsker;
    // The signal is named by string because the two askers share only QObject as a base here; Qt
    // then looks it up in the object's own class at run time.
    QObject *asker = token ? static_cast<QObject *>(&tokenAsker) : &passwordAsker;
    QSignalSpy spy(asker, SIGNAL(responseReady()));
    if (kind == QLatin1String("key store password"))
        passwordAsker.ask(Event::StylePassphrase, storeInfo, KeyStoreEntry(), &tag);
    else if (kind == QLatin1String("file password"))
        passwordAsker.ask(Event::StylePIN, QStringLiteral("message.asc"), &tag);
    else
        tokenAsker.ask(storeInfo, KeyStoreEntry(), &tag);
    QCOMPARE(spy.count(), 0); // never from within ask()

    if (wait) {
        if (token)
            tokenAsker.waitForResponse();
        else
            passwordAsker.waitForResponse();
        // Delivers whatever is still queued, so that a signal sent in spite of the wait would be
        // counted by the next check.
        QCoreApplication::processEvents();
        QCOMPARE(spy.count(), 0); // the wait took the answer
    } else {
        QVERIFY(spy.wait(10000));
        QCOMPARE(spy.count(), 1);
    }

    QCOMPARE(token ? tokenAsker.accepted() : passwordAsker.accepted(), accept);
    // For a declined request the handler did supply the password, and it must not be readable from
    // the asker.
    if (!token)
        QCOMPARE(passwordAsker.password().toByteArray(), accept ? QByteArray("s3cret\n") : QByteArray());

    QCOMPARE(handler.seen.count(), 1);
    // A callback runs in the thread its handler lives in. The listener runs in the test's thread
    // although its handler lives elsewhere.
    QThread *const expectedThread =
        mode == QLatin1String("queued listener") ? QThread::currentThread() : handler.handlerThread;
    QCOMPARE(handler.seen.thread, expectedThread);
    const Event e = handler.seen.events.first();
    QCOMPARE(e.ptr(), static_cast<void *>(&tag));
    if (token) {
        QCOMPARE(e.type(), Event::Token);
        QCOMPARE(e.source(), Event::KeyStore);
        QCOMPARE(e.keyStoreInfo().id(), QStringLiteral("store-id"));
    } else if (kind == QLatin1String("file password")) {
        QCOMPARE(e.type(), Event::Password);
        QCOMPARE(e.source(), Event::Data);
        QCOMPARE(e.passwordStyle(), Event::StylePIN);
        QCOMPARE(e.fileName(), QStringLiteral("message.asc"));
        // A request about a file carries the file name and no key store.
        QVERIFY(e.keyStoreInfo().isNull());
    } else {
        QCOMPARE(e.type(), Event::Password);
        QCOMPARE(e.source(), Event::KeyStore);
        QCOMPARE(e.passwordStyle(), Event::StylePassphrase);
        QCOMPARE(e.keyStoreInfo().type(), KeyStore::PGPKeyring);
        QCOMPARE(e.keyStoreInfo().id(), QStringLiteral("store-id"));
        QCOMPARE(e.keyStoreInfo().name(), QStringLiteral("Store name"));
        QVERIFY(e.keyStoreEntry().isNull());
    }
}

void TestAskers::noHandlerDeclines_data()
{
    QTest::addColumn<bool>("wait");
    QTest::newRow("signalled") << false;
    QTest::newRow("waited") << true;
}

void TestAskers::noHandlerDeclines()
{
    QFETCH(bool, wait);
    PasswordAsker asker;
    QSignalSpy spy(&asker, &PasswordAsker::responseReady);
    // The program is told why, or it could not tell a forgotten handler from a user who said no.
    QTest::ignoreMessage(QtWarningMsg, "VESK: the password request was declined: no event handler is "
                                       "registered (create a VESK::EventHandler and call its start())");
    asker.ask(Event::StylePassphrase, storeInfo, KeyStoreEntry(), nullptr);
    // Even a refusal that is certain at once is reported later, so a caller may connect to the
    // signal after ask() has returned.
    QCOMPARE(spy.count(), 0);
    if (wait)
        asker.waitForResponse();
    else
        QVERIFY(spy.wait(5000));
    QCOMPARE(asker.accepted(), false);
    QVERIFY(asker.password().isEmpty());

    TokenAsker tokenAsker;
    QSignalSpy tokenSpy(&tokenAsker, &TokenAsker::responseReady);
    // Must come before the ask() that causes the warning. Qt Test also fails the test if the
    // announced message never appears, so this checks the text as well as hiding it.
    QTest::ignoreMessage(QtWarningMsg, "VESK: the token request was declined: no event handler is "
                                       "registered (create a VESK::EventHandler and call its start())");
    tokenAsker.ask(storeInfo, KeyStoreEntry(), nullptr);
    QVERIFY(tokenSpy.wait(5000));
    QCOMPARE(tokenAsker.accepted(), false);
}

void TestAskers::cancelIgnoresLateAnswer()
{
    ManualHandler handler;
    PasswordAsker asker;
    QSignalSpy spy(&asker, &PasswordAsker::responseReady);
    asker.ask(Event::StylePassphrase, storeInfo, KeyStoreEntry(), nullptr);
    // The id is known only once the handler has seen the request, and the late answer below needs
    // it.
    QTRY_COMPARE(handler.seen.count(), 1);
    asker.cancel();
    handler.submitPassword(handler.seen.ids.first(), SecureArray("late"));
    // A signal that should not come cannot be waited for, so the event loop runs for 50 ms to give
    // a wrong one the time to arrive.
    QTest::qWait(50);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(asker.accepted(), false);
    asker.waitForResponse(); // nothing in flight: returns at once
}

void TestAskers::newerAskSupersedes()
{
    ManualHandler handler;
    PasswordAsker asker;
    QSignalSpy spy(&asker, &PasswordAsker::responseReady);
    asker.ask(Event::StylePassphrase, storeInfo, KeyStoreEntry(), nullptr);
    asker.ask(Event::StylePassphrase, storeInfo, KeyStoreEntry(), nullptr);
    // Superseding a request does not withdraw it from the handler: both arrive, with the old id at
    // index 0 and the new one at index 1.
    QTRY_COMPARE(handler.seen.count(), 2);
    // The outdated answer goes first. If it were taken, the password below would be "first".
    handler.submitPassword(handler.seen.ids.at(0), SecureArray("first"));
    handler.submitPassword(handler.seen.ids.at(1), SecureArray("second"));
    QVERIFY(spy.wait(5000));
    // Leaves time for a second signal after the one just received; the count must stay at 1.
    QTest::qWait(50);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(asker.password().toByteArray(), QByteArray("second"));

    // Each id is answered once: a second answer changes nothing.
    handler.reject(handler.seen.ids.at(1));
    QTest::qWait(50);
    QCOMPARE(spy.count(), 1);
    QVERIFY(asker.accepted());
}

void TestAskers::answersOnlyFromTheAskedHandler()
{
    ManualHandler asked;
    PasswordAsker asker;
    QSignalSpy spy(&asker, &PasswordAsker::responseReady);
    asker.ask(Event::StylePassphrase, storeInfo, KeyStoreEntry(), nullptr);
    QTRY_COMPARE(asked.seen.count(), 1);
    ManualHandler other;
    // The id is right but the handler is not the one that was asked, although it was started more
    // recently. The request has to stay open.
    other.submitPassword(asked.seen.ids.first(), SecureArray("forged"));
    QTest::qWait(50);
    QCOMPARE(spy.count(), 0);
    // Shows that the request was still open. tokenOkay() accepts a password request too, without
    // supplying a password.
    asked.tokenOkay(asked.seen.ids.first());
    QVERIFY(spy.wait(5000));
    QVERIFY(asker.accepted());
}

void TestAskers::destroyedHandlerDeclines()
{
    // Held by pointer so that the test can destroy the handler while its request is still open.
    auto handler = std::make_unique<ManualHandler>();
    PasswordAsker asker;
    QSignalSpy spy(&asker, &PasswordAsker::responseReady);
    asker.ask(Event::StylePassphrase, storeInfo, KeyStoreEntry(), nullptr);
    QTRY_COMPARE(handler->seen.count(), 1);
    handler.reset(); // gone without answering: the asker is not left waiting
    asker.waitForResponse();
    QCOMPARE(asker.accepted(), false);
    // waitForResponse() took the refusal, so no signal reports it a second time.
    QCOMPARE(spy.count(), 0);
}

void TestAskers::mostRecentStartWins()
{
    ManualHandler first;
    auto second = std::make_unique<ManualHandler>();
    PasswordAsker asker;
    asker.ask(Event::StylePassphrase, storeInfo, KeyStoreEntry(), nullptr);
    QTRY_COMPARE(second->seen.count(), 1);
    // Only the current handler is told of a request; it is not offered to the others.
    QCOMPARE(first.seen.count(), 0);
    // Ends this request before its handler goes away, so that the next ask() starts with nothing
    // open.
    second->reject(second->seen.ids.first());
    asker.waitForResponse();

    // Without the newer one, the older handler is asked again.
    second.reset();
    asker.ask(Event::StylePassphrase, storeInfo, KeyStoreEntry(), nullptr);
    QTRY_COMPARE(first.seen.count(), 1);
    first.submitPassword(first.seen.ids.first(), SecureArray("pw"));
    asker.waitForResponse();
    QVERIFY(asker.accepted());
    QCOMPARE(asker.password().toByteArray(), QByteArray("pw"));

    // Starting again makes a handler the current one once more.
    ManualHandler third;
    first.start();
    asker.ask(Event::StylePassphrase, storeInfo, KeyStoreEntry(), nullptr);
    // The count includes the request from the middle of this test, hence 2 here, and last() below
    // picks the id of the new one.
    QTRY_COMPARE(first.seen.count(), 2);
    QCOMPARE(third.seen.count(), 0);
    first.reject(first.seen.ids.last());
    asker.waitForResponse();
}

// Made with its callbacks, a handler is registered and answers without a start() of its own.
void TestAskers::callbacksGivenAtConstruction()
{
    int tokens = 0;
    CallbackHandler handler(
        [](const Event &, SecureArray *pw) {
            *pw = SecureArray("given");
            return true;
        },
        [&tokens](const Event &) { return ++tokens > 0; });
    PasswordAsker asker;
    asker.ask(Event::StylePassphrase, storeInfo, KeyStoreEntry(), nullptr);
    asker.waitForResponse();
    QVERIFY(asker.accepted());
    QCOMPARE(asker.password().toByteArray(), QByteArray("given"));
    TokenAsker tokenAsker;
    tokenAsker.ask(storeInfo, KeyStoreEntry(), nullptr);
    tokenAsker.waitForResponse();
    QVERIFY(tokenAsker.accepted());
    QCOMPARE(tokens, 1);
}

QTEST_GUILESS_MAIN(TestAskers)
#include "tst_askers.moc"
