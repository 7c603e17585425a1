// SPDX-License-Identifier: LGPL-2.1-or-later
// Key store list at 100, 1,000 and 10,000 keys: start-up (until busyEnd) against the two colon
// listings alone, against the secret one alone (the floor of a start-up that runs it), against the
// public listing with keygrips alone (the floor of a start-up that learns the secret keys from the
// agent: its runs go side by side, and that one is the slowest), against the agent question alone,
// against vesk-pgp keys' yardstick gpg --with-colons --list-keys, and against the five runs of a
// start-up that also asks gpg for both keyring paths first, all in one run (medians of five rounds, three at
// 100,000 keys); entryList, and single lookups (which should not grow with the keyring). Then the memory of a
// list in a fresh process of its own (so that nothing an earlier list freed is counted as its own): the
// growth of the resident set from before the list was made to after its start-up (per key: what an
// application pays for the life of its list), the peak during start-up, and the growth once
// entryList's entries are held as well.
//
//   bench_keystore [SIZE...]      default sizes: 1000 10000 100000
//
// Generated keyrings are kept in the temporary directory (vesk-bench-keyring-SIZE) for later runs
// (benchsupport.h says how the 100,000-key ring is made). Every key is public; the first ten also
// have their secret key in the home.

#include "benchsupport.h"
#include "mykeystorelist.h"
#include "throwawayhome.h"

#include <vesk/provider.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace gpgVESKPlugin;

using namespace BenchSupport;

namespace {

const QStringList colonListing =
    QStringList() << QStringLiteral("--fixed-list-mode") << QStringLiteral("--with-colons")
                  << QStringLiteral("--with-fingerprint") << QStringLiteral("--with-fingerprint");

double runsMs(const QString &home, const QList<QStringList> &runs)
{
    QElapsedTimer t;
    t.start();
    for (const QStringList &args : runs)
        run(QStringLiteral("gpg"),
            QStringList() << QStringLiteral("--homedir") << home << QStringLiteral("--no-tty") << args);
    return t.nsecsElapsed() / 1e6;
}

// The two colon listings, made one after the other without the list.
double colonListingsMs(const QString &home)
{
    return runsMs(home, QList<QStringList>()
                            << (colonListing + QStringList(QStringLiteral("--list-secret-keys")))
                            << (colonListing + QStringList(QStringLiteral("--list-public-keys"))));
}

// Version check, both keyring-path listings and both colon listings.
double fiveRunsMs(const QString &home)
{
    return runsMs(home, QList<QStringList>()
                            << (QStringList() << QStringLiteral("--version"))
                            << (QStringList() << QStringLiteral("--list-secret-keys"))
                            << (QStringList() << QStringLiteral("--list-public-keys"))
                            << (colonListing + QStringList(QStringLiteral("--list-secret-keys")))
                            << (colonListing + QStringList(QStringLiteral("--list-public-keys"))));
}

template <typename F> double perCallUs(int calls, F f)
{
    QElapsedTimer t;
    t.start();
    for (int n = 0; n < calls; ++n)
        f();
    return t.nsecsElapsed() / 1e3 / calls;
}

// A list started and held, measured in this process (run as bench_keystore --resident SIZE).
int resident(int size)
{
    const QString home = keyringHome(size);
    if (home.isEmpty())
        return 1;
    qputenv("GNUPGHOME", QFile::encodeName(home));
    NullProvider provider;
    const qint64 before = residentKiB();
    const qint64 heapBefore = heapInUseKiB();
    MyKeyStoreList list(&provider);
    QEventLoop loop;
    QObject::connect(&list, &VESK::KeyStoreListContext::busyEnd, &loop, &QEventLoop::quit);
    list.start();
    loop.exec();
    // What the event loop of an application does next: the relayed diagnostic text is delivered
    // and the finished runs' objects are deleted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    const qint64 started = residentKiB();
    const qint64 heapStarted = heapInUseKiB();
    QFile status(QStringLiteral("/proc/self/status"));
    qint64 peak = -1;
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                peak = line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    const QList<VESK::KeyStoreEntryContext *> entries = list.entryList(0);
    const qint64 withEntries = residentKiB();
    std::printf("%lld %lld %lld %lld %lld\n", before, started, peak, withEntries, heapStarted - heapBefore);
    qDeleteAll(entries);
    return 0;
}

void printResident(int size)
{
    QByteArray out;
    run(QCoreApplication::applicationFilePath(),
        QStringList{QStringLiteral("--resident"), QString::number(size)}, QByteArray(), &out);
    const QList<QByteArray> f = out.trimmed().split(' ');
    if (f.size() != 5) {
        std::printf("%6d keys: memory not measured\n", size);
        return;
    }
    const double before = f[0].toDouble(), started = f[1].toDouble(), peak = f[2].toDouble(),
                 withEntries = f[3].toDouble(), heap = f[4].toDouble();
    std::printf("%6d keys: memory of the list after start-up %8.0f KiB (%.2f KiB per key), peak during "
                "start-up %8.0f KiB above the process before it, entryList's entries held %8.0f KiB more "
                "(%.2f KiB per key); the heap in use grew %8.0f KiB in start-up (%.2f KiB per key)\n",
                size, started - before, (started - before) / size, peak - before, withEntries - started,
                (withEntries - started) / size, heap, heap / size);
    std::fflush(stdout);
}

void bench(int size)
{
    const QString home = keyringHome(size);
    if (home.isEmpty()) {
        std::printf("%6d keys: could not generate the keyring\n", size);
        return;
    }
    qputenv("GNUPGHOME", QFile::encodeName(home));
    colonListingsMs(home); // warm the agent and the page cache alike for every measurement

    NullProvider provider;
    std::vector<double> colonRounds, secretRounds, listKeysRounds, fiveRounds, startupRounds, gripRounds,
        agentRounds;
    const int rounds = size >= 100000 ? 3 : 5;
    for (int round = 0; round < rounds; ++round) {
        colonRounds.push_back(colonListingsMs(home));
        secretRounds.push_back(
            runsMs(home, QList<QStringList>()
                             << (colonListing + QStringList(QStringLiteral("--list-secret-keys")))));
        listKeysRounds.push_back(
            runsMs(home, QList<QStringList>() << (QStringList() << QStringLiteral("--with-colons")
                                                                << QStringLiteral("--list-keys"))));
        fiveRounds.push_back(fiveRunsMs(home));
        gripRounds.push_back(
            runsMs(home, QList<QStringList>()
                             << (colonListing + QStringList{QStringLiteral("--with-keygrip"),
                                                            QStringLiteral("--list-public-keys")})));
        QElapsedTimer agent;
        agent.start();
        run(QStringLiteral("gpg-connect-agent"),
            QStringList{QStringLiteral("--homedir"), home, QStringLiteral("GETINFO restricted"),
                        QStringLiteral("KEYINFO --list"), QStringLiteral("/bye")});
        agentRounds.push_back(agent.nsecsElapsed() / 1e6);
        MyKeyStoreList other(&provider);
        QEventLoop loop;
        QObject::connect(&other, &VESK::KeyStoreListContext::busyEnd, &loop, &QEventLoop::quit);
        QElapsedTimer t;
        t.start();
        other.start();
        loop.exec();
        startupRounds.push_back(t.nsecsElapsed() / 1e6);
    }
    const double colons = median(colonRounds);
    const double secretAlone = median(secretRounds);
    const double listKeys = median(listKeysRounds);
    const double five = median(fiveRounds);
    const double startup = median(startupRounds);
    const double grips = median(gripRounds);
    const double agent = median(agentRounds);

    MyKeyStoreList list(&provider);
    {
        QEventLoop loop;
        QObject::connect(&list, &VESK::KeyStoreListContext::busyEnd, &loop, &QEventLoop::quit);
        list.start();
        loop.exec();
    }
    QElapsedTimer t;

    t.start();
    QList<VESK::KeyStoreEntryContext *> entries = list.entryList(0);
    const double entryListMs = t.nsecsElapsed() / 1e6;
    const int count = entries.size();
    const QString lastId = count ? entries.last()->id() : QString();
    const QString firstId = count ? entries.first()->id() : QString();
    qDeleteAll(entries);

    const int calls = 2000;
    const double byPrimary = perCallUs(calls, [&] { delete list.entry(0, lastId); });
    const double byAny = perCallUs(calls, [&] { (void)lookupPublicKey(lastId); });
    const double secret = perCallUs(calls, [&] { (void)lookupSecretKey(firstId); });
    const double missing =
        perCallUs(calls, [&] { (void)lookupPublicKey(QStringLiteral("0000000000000000")); });

    std::printf("%6d keys (%d entries): start-up %8.1f ms, the two colon listings alone %8.1f ms (%.2fx), "
                "the secret one alone %8.1f ms (%.2fx), the public one with keygrips alone %8.1f ms (%.2fx), "
                "the agent question alone %6.1f ms, --with-colons --list-keys %8.1f ms (%.2fx), "
                "five start-up runs one after the other %8.1f ms | entryList %8.2f ms "
                "| lookup: entry %6.2f us, public by any id %6.2f us, secret %6.2f us, miss %6.2f us\n",
                size, count, startup, colons, startup / colons, secretAlone, startup / secretAlone, grips,
                startup / grips, agent, listKeys, startup / listKeys, five, entryListMs, byPrimary, byAny,
                secret, missing);
    std::fflush(stdout);
    stopAgent(home);
    printResident(size);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--resident")
        return resident(QByteArray(argv[2]).toInt());
    QList<int> sizes;
    for (int n = 1; n < argc; ++n)
        sizes << QByteArray(argv[n]).toInt();
    if (sizes.isEmpty())
        sizes << 1000 << 10000 << 100000;
    for (int size : std::as_const(sizes))
        bench(size);
    return 0;
}
