// SPDX-License-Identifier: LGPL-2.1-or-later
// Lookups and entry lists from several threads while the keyring changes under the list and the
// list reloads in its own thread. Meant to be run under ThreadSanitizer as well.

#include "fixturekeys.h"
#include "mykeystorelist.h"
#include "providertest.h"
#include "testsupport.h"

#include <QtTest>

#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

using namespace gpgVESKPlugin;

namespace {

using ProviderTest::L;
using ProviderTest::NullProvider;

} // namespace

// Three parties share the list here: four reader threads, one writer thread that runs gpg, and the
// test thread, whose event loop keeps turning. The threads only count mismatches in atomics and
// the slot asserts on the totals after joining them, because QVERIFY returns just from the
// function it stands in, here a lambda.
class TestKeyStoreListThreads : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lookupsWhileReloading();
};

void TestKeyStoreListThreads::lookupsWhileReloading()
{
    TestSupport::TestHome home;
    QVERIFY(home.isValid());
    home.setAsGnupgHome();
    // Carol's public key is kept in memory before the first deletion, so that the writer can
    // import it again in each round.
    QByteArray carol;
    QCOMPARE(
        home.gpg(QStringList() << QStringLiteral("--export") << L(Fixture::CarolId), QByteArray(), &carol),
        0);

    NullProvider provider;
    MyKeyStoreList list(&provider);
    // Both spies exist before start(), so a signal sent early in the first load is still counted.
    QSignalSpy busyEnd(&list, &VESK::KeyStoreListContext::busyEnd);
    QSignalSpy updated(&list, &VESK::KeyStoreListContext::storeUpdated);
    list.start();
    QVERIFY(busyEnd.wait(30000));

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> rounds{0};
    const QString alice = L(Fixture::AliceId);
    const QString aliceSub = L(Fixture::AliceSubkeyId);
    const QString bobSub = L(Fixture::BobSubkeyId);
    const QString carolId = L(Fixture::CarolId);

    std::vector<std::unique_ptr<QThread>> readers;
    for (int n = 0; n < 4; ++n) {
        // n is copied because the loop variable changes and ends before the threads do; the rest
        // is captured by reference, so those locals must outlive the readers.
        readers.emplace_back(QThread::create([&, n] {
            while (!stop.load()) {
                if (lookupPublicKey(aliceSub).keyId() != alice)
                    ++wrong;
                if (!lookupSecretKey(bobSub).isSecret())
                    ++wrong;
                if (n % 2 == 0) {
                    const QList<VESK::KeyStoreEntryContext *> entries = list.entryList(0);
                    // Either count is right, since Carol may be in or out of the keyring at this
                    // moment.
                    if (entries.size() != 10 && entries.size() != 11)
                        ++wrong;
                    qDeleteAll(entries);
                } else {
                    QScopedPointer<VESK::KeyStoreEntryContext> e(list.entry(0, carolId));
                    // No entry is a fair answer while Carol is deleted; only an entry with another
                    // id is wrong.
                    if (e && e->id() != carolId)
                        ++wrong;
                    QScopedPointer<VESK::KeyStoreEntryContext> s(
                        list.entryFromSerialized(QStringLiteral("vesk-gnupg-1:") + alice));
                    // Alice is never touched by the writer, so a null entry counts as wrong here.
                    if (!s || s->type() != VESK::KeyStoreEntry::TypePGPSecretKey)
                        ++wrong;
                }
                ++rounds;
            }
        }));
        readers.back()->start();
    }

    // The keyring changes from another process while the list's thread keeps running its loop.
    std::atomic<bool> writerDone{false};
    std::atomic<int> writerFailures{0};
    std::unique_ptr<QThread> writer(QThread::create([&] {
        for (int i = 0; i < 4; ++i) {
            if (home.gpg(QStringList() << QStringLiteral("--import"), carol) != 0)
                ++writerFailures;
            // Eight pauses of 250 ms spread the changes over at least two seconds.
            QThread::msleep(250);
            if (home.gpg(QStringList() << QStringLiteral("--yes") << QStringLiteral("--delete-key")
                                       << L(Fixture::CarolFingerprint)) != 0)
                ++writerFailures;
            QThread::msleep(250);
        }
        writerDone = true;
    }));
    writer->start();
    // Polling keeps events moving in this thread, which a bare wait() on the writer would not.
    QTRY_VERIFY_WITH_TIMEOUT(writerDone.load(), 120000);
    QVERIFY(writer->wait(10000));

    // The last change is a deletion: once the list has caught up, Carol is gone.
    QTRY_VERIFY_WITH_TIMEOUT(!QScopedPointer<VESK::KeyStoreEntryContext>(list.entry(0, carolId)), 30000);
    // The readers run until the list has settled, so their lookups also overlap the last reload.
    stop = true;
    for (auto &t : readers)
        QVERIFY(t->wait(30000));

    QCOMPARE(writerFailures.load(), 0);
    QCOMPARE(wrong.load(), 0);
    // Without a completed round, wrong == 0 would prove nothing.
    QVERIFY(rounds.load() > 0);
    QVERIFY(updated.count() >= 1);
}

QTEST_GUILESS_MAIN(TestKeyStoreListThreads)
#include "tst_keystorelist_threads.moc"
