// SPDX-License-Identifier: LGPL-2.1-or-later
// The provider's context factory as the host meets it: the built plug-in is loaded, and every
// context comes from its provider. Which key store list is current is seen the way a message context
// sees it: in the entry that its passphrase prompt carries.

#include "fixturekeys.h"
#include "testsupport.h"

#include <vesk/askers.h>
#include <vesk/contexts.h>
#include <vesk/loader.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLibrary>
#include <QMutex>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// The plug-in file in the build's output folder.
QString pluginPath()
{
    const QDir bin(qEnvironmentVariable("VESK_TEST_BINARY_DIR") + QStringLiteral("/bin"));
    const QStringList names = bin.entryList(QStringList{QStringLiteral("*vesk-gnupg*")}, QDir::Files);
    // The wildcard can also match files that merely carry the name, such as debug symbols, so the
    // first match with a library suffix is taken. With none, the result is empty and
    // initTestCase() stops the run.
    for (const QString &name : names) {
        if (QLibrary::isLibrary(name))
            return bin.filePath(name);
    }
    return QString();
}

} // namespace

// One provider, loaded in initTestCase(), serves every test slot, and each slot owns the contexts
// it asks for. The first slots check what the factory makes for a given type string. The last one
// sets up the home and the prompt handler, decrypts once before and once after starting a key
// store list, and looks at the entry recorded by the password callback.
class tst_ContextFactory : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<VESK::Provider> provider;
    std::unique_ptr<TestSupport::TestHome> home;
    std::unique_ptr<VESK::CallbackHandler> handler;
    // Guards promptEntries, which the password callback fills and promptEntryOfDecryption()
    // empties, so the callback may run on another thread than the test.
    QMutex entriesMutex;
    QList<VESK::KeyStoreEntry> promptEntries;

    // The caller owns the result. It is null when the provider makes no context for the type, as
    // qobject_cast passes a null pointer through.
    template <typename T> std::unique_ptr<T> create(const QString &type)
    {
        return std::unique_ptr<T>(qobject_cast<T *>(provider->createContext(type)));
    }

    static bool startList(VESK::KeyStoreListContext *list)
    {
        // The spy has to exist before start(). wait() only counts a signal that arrives while it
        // runs, so this relies on busyEnd coming through the event loop and not from inside
        // start().
        QSignalSpy busy(list, &VESK::KeyStoreListContext::busyEnd);
        list->start();
        return busy.wait(60000) && list->keyStores().size() == 1;
    }

    // Decrypts a message for Alice with a message context of the provider; returns the entry that
    // the passphrase prompt carried.
    VESK::KeyStoreEntry promptEntryOfDecryption(bool *ok)
    {
        *ok = false;
        QByteArray cipher;
        // The trust model lets gpg encrypt to Alice's key without asking whether it is trusted.
        // The exit code is not looked at here; an empty cipher is what ends the helper early.
        home->gpg({QStringLiteral("--trust-model"), QStringLiteral("always"), QStringLiteral("--recipient"),
                   QString::fromLatin1(Fixture::AliceId), QStringLiteral("--encrypt")},
                  QByteArrayLiteral("secret text\n"), &cipher);
        std::unique_ptr<VESK::SMSContext> sms = create<VESK::SMSContext>(QStringLiteral("openpgp"));
        if (!sms || cipher.isEmpty())
            return VESK::KeyStoreEntry();
        std::unique_ptr<VESK::MessageContext> m(sms->createMessage());
        m->start(VESK::SecureMessage::Binary, VESK::MessageContext::Decrypt);
        m->update(cipher);
        m->end();
        m->waitForFinished(-1);
        // Taken only once the message has finished: the callback needs the same mutex, so holding
        // it during the wait would block the prompt and the wait, which has no time limit, would
        // not end.
        QMutexLocker locker(&entriesMutex);
        *ok = m->success() && m->read() == "secret text\n" && promptEntries.size() == 1;
        // Taking the entry out leaves the list empty for the next call, whose check for exactly
        // one prompt then counts its own: 0, 1, back to 0 for each decryption.
        return promptEntries.isEmpty() ? VESK::KeyStoreEntry() : promptEntries.takeFirst();
    }

private Q_SLOTS:
    // When a check fails here, Qt Test runs none of the test slots, so they can use provider
    // without a null check.
    void initTestCase()
    {
        const QString path = pluginPath();
        QVERIFY2(!path.isEmpty(), "the vesk-gnupg plug-in is not built");
        QString error;
        provider.reset(VESK::ProviderLoader::load(path, &error));
        QVERIFY2(provider, qPrintable(error));
    }

    void cleanupTestCase()
    {
        // The handler goes first because its callback uses this object's members. Both pointers
        // are still null if the last slot never ran, and reset() accepts that.
        handler.reset();
        home.reset();
    }

    void createContext_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("baseClass"); // empty: no context
        QTest::newRow("pgpkey") << QStringLiteral("pgpkey") << QByteArray("VESK::PGPKeyContext");
        QTest::newRow("openpgp") << QStringLiteral("openpgp") << QByteArray("VESK::SMSContext");
        QTest::newRow("keystorelist")
            << QStringLiteral("keystorelist") << QByteArray("VESK::KeyStoreListContext");
        // From here on the rows must yield no context: type strings match exactly, including case
        // and trailing space.
        QTest::newRow("PGPKey") << QStringLiteral("PGPKey") << QByteArray();
        QTest::newRow("OpenPGP") << QStringLiteral("OpenPGP") << QByteArray();
        QTest::newRow("OPENPGP") << QStringLiteral("OPENPGP") << QByteArray();
        QTest::newRow("KeyStoreList") << QStringLiteral("KeyStoreList") << QByteArray();
        // This is the type a message from createMessage() reports, yet the factory does not make
        // one by that name.
        QTest::newRow("pgpmsg") << QStringLiteral("pgpmsg") << QByteArray();
        QTest::newRow("openpgp-space") << QStringLiteral("openpgp ") << QByteArray();
        QTest::newRow("empty") << QString() << QByteArray();
    }

    void createContext()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, baseClass);
        std::unique_ptr<VESK::Provider::Context> c(provider->createContext(type));
        // For "openpgp" the class name is set, so a context must exist; for "OPENPGP" it is empty,
        // so the result must be null and the slot ends below.
        QCOMPARE(bool(c), !baseClass.isEmpty());
        if (!c)
            return;
        // inherits() compares names along the meta-object chain, so the rows can name the public
        // base class, namespace included, without knowing the plug-in's own class.
        QVERIFY(c->inherits(baseClass.constData()));
        QCOMPARE(c->type(), type);
        QCOMPARE(c->provider(), provider.get());
        // The first context is still alive, so a different address proves a second object.
        std::unique_ptr<VESK::Provider::Context> again(provider->createContext(type));
        QVERIFY(again && again.get() != c.get());
    }

    // Every announced feature is a context the factory makes, and nothing else is announced.
    void featuresAreTheTable()
    {
        const QStringList features = provider->features();
        // Compares the order as well as the contents.
        QCOMPARE(features, QStringList() << QStringLiteral("pgpkey") << QStringLiteral("openpgp")
                                         << QStringLiteral("keystorelist"));
        for (const QString &f : features) {
            std::unique_ptr<VESK::Provider::Context> c(provider->createContext(f));
            QVERIFY2(c, qPrintable(f));
            QCOMPARE(c->type(), f);
        }
    }

    void openPGPMakesMessages()
    {
        std::unique_ptr<VESK::SMSContext> sms = create<VESK::SMSContext>(QStringLiteral("openpgp"));
        QVERIFY(sms);
        QVERIFY(!sms->clone());
        std::unique_ptr<VESK::MessageContext> a(sms->createMessage());
        std::unique_ptr<VESK::MessageContext> b(sms->createMessage());
        QVERIFY(a && b && a.get() != b.get());
        QCOMPARE(a->type(), QStringLiteral("pgpmsg"));
        QCOMPARE(a->provider(), provider.get());
        QCOMPARE(a->messageType(), VESK::SecureMessage::OpenPGP);
    }

    // Two "keystorelist" contexts are two lists, and the second is the one message contexts use:
    // only the second is started. Before, the prompt names the key all the same, from a listing of
    // its own.
    void secondKeyStoreListIsCurrent()
    {
        home.reset(new TestSupport::TestHome);
        QVERIFY(home->isValid());
        home->setAsGnupgHome();
        handler.reset(new VESK::CallbackHandler);
        // Records the entry before answering, so it is in the list by the time the decryption can
        // finish. Returning true marks the password as given.
        handler->setPasswordCallback([this](const VESK::Event &e, VESK::SecureArray *password) {
            QMutexLocker locker(&entriesMutex);
            promptEntries += e.keyStoreEntry();
            *password = VESK::SecureArray(Fixture::AlicePassphrase);
            return true;
        });
        handler->start();

        std::unique_ptr<VESK::KeyStoreListContext> first =
            create<VESK::KeyStoreListContext>(QStringLiteral("keystorelist"));
        std::unique_ptr<VESK::KeyStoreListContext> second =
            create<VESK::KeyStoreListContext>(QStringLiteral("keystorelist"));
        QVERIFY(first && second && first.get() != second.get());

        bool ok = false;
        QCOMPARE(promptEntryOfDecryption(&ok).id(), QString::fromLatin1(Fixture::AliceId));
        QVERIFY(ok);

        QVERIFY(startList(second.get()));
        // The first list was never started and must stay empty, which shows that the two do not
        // share their stores.
        QVERIFY(first->keyStores().isEmpty());
        // The helper sets ok to false on entry, so the earlier success cannot carry over.
        const VESK::KeyStoreEntry entry = promptEntryOfDecryption(&ok);
        QVERIFY(ok);
        QVERIFY(!entry.isNull());
        QCOMPARE(entry.id(), QString::fromLatin1(Fixture::AliceId));
    }
};

// Needs no display, but still provides the application object whose event loop startList() waits
// in.
QTEST_GUILESS_MAIN(tst_ContextFactory)
#include "tst_contextfactory.moc"
