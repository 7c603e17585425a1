// SPDX-License-Identifier: LGPL-2.1-or-later
// vesk-pgp against gpg alone, one process per operation, measured side by side: each round runs
// gpg and then vesk-pgp for the same work, and the figure is the median of the per-round ratios.
//
//   bench_cli [ROUNDS]      default 15 rounds; VESK_PGP=PATH measures another build of the program;
//                           VESK_PGP_BEFORE=PATH measures a second build in the same rounds, beside it;
//                           VESK_BENCH_IMPORT=FILE adds the import of that key data (below)
//
//   sign      vesk-pgp sign -u FINGERPRINT   vs  gpg --sign -u FINGERPRINT     (goal: 1.8x at most)
//   verify    vesk-pgp verify                vs  gpg --verify                  (goal: 1.8x at most)
//   keys      vesk-pgp keys, 1,000 and 10,000 keys
//                                            vs  gpg --with-colons --list-keys (goal: 1.4x at most)
//   import    vesk-pgp import FILE           vs  gpg --import FILE, each into a new empty home
//                                                                              (goal: 1.2x at most)
// and, for comparison, sign -u with part of a user id (which reads the key store first). The import
// is measured with a key of many user ids (docs/performance.md: one ed25519 key with 5,000
// self-signed user ids; gpg --quick-add-uid in a loop makes one); it runs 3 rounds at most.
//
// The keyrings are generated once and kept in the temporary directory (vesk-bench-keyring-SIZE),
// in the same form as bench_keystore's.

#include "benchsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace BenchSupport;

namespace {

QString fingerprintOf(const QString &home, const QString &who)
{
    QByteArray listing;
    gpgIn(home,
          QStringList() << QStringLiteral("--with-colons") << QStringLiteral("--list-secret-keys") << who,
          QByteArray(), &listing);
    for (const QByteArray &line : listing.split('\n')) {
        if (line.startsWith("fpr:"))
            return QString::fromLatin1(line.split(':').value(9));
    }
    return QString();
}

double timedMs(const QString &program, const QStringList &args, bool *ok)
{
    QElapsedTimer t;
    t.start();
    *ok = run(program, args) == 0 && *ok;
    return t.nsecsElapsed() / 1e6;
}

struct Case
{
    const char *name;
    QStringList gpg;  // arguments of gpg alone
    QStringList vesk; // arguments of vesk-pgp
    double goal;      // 0: no goal
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    // VESK_PGP: another build of the program, to compare.
    const QString vesk = qEnvironmentVariableIsEmpty("VESK_PGP") ? QStringLiteral(VESK_PGP_PATH)
                                                                 : qEnvironmentVariable("VESK_PGP");
    const QString before = qEnvironmentVariable("VESK_PGP_BEFORE");

    const QString small = keyringHome(10);
    const QString large = keyringHome(1000);
    const QString huge = keyringHome(10000);
    if (small.isEmpty() || large.isEmpty() || huge.isEmpty()) {
        std::fprintf(stderr, "cannot make the keyrings\n");
        return 1;
    }
    const QString fpr = fingerprintOf(small, QStringLiteral("bench0@example.org"));
    QTemporaryDir files;
    const QString text = files.path() + QStringLiteral("/text");
    const QString sig = files.path() + QStringLiteral("/text.gpg");
    {
        QFile f(text);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(4096, 'x'));
    }
    if (gpgIn(small, QStringList() << QStringLiteral("-u") << fpr << QStringLiteral("-o") << sig
                                   << QStringLiteral("--sign") << text) != 0) {
        std::fprintf(stderr, "cannot sign with gpg\n");
        return 1;
    }
    auto withHome = [](const QString &home, const QStringList &args) {
        return QStringList() << QStringLiteral("--homedir") << home << args;
    };
    const QStringList gpgSign =
        gpgArgs(small, QStringList() << QStringLiteral("-u") << fpr << QStringLiteral("-o")
                                     << QStringLiteral("-") << QStringLiteral("--sign") << text);
    // Each import goes into a new empty home, made by the home option's value: a marker replaced
    // before every run.
    const QString importData = qEnvironmentVariable("VESK_BENCH_IMPORT");
    const QString newHome = QStringLiteral("@new-home@");
    std::vector<Case> cases{
        {"sign", gpgSign,
         withHome(small, QStringList() << QStringLiteral("sign") << QStringLiteral("-u") << fpr << text),
         1.8},
        {"sign -u user id", gpgSign,
         withHome(small, QStringList() << QStringLiteral("sign") << QStringLiteral("-u")
                                       << QStringLiteral("bench0@example.org") << text),
         0},
        {"verify", gpgArgs(small, QStringList() << QStringLiteral("--verify") << sig),
         withHome(small, QStringList() << QStringLiteral("verify") << sig), 1.8},
        {"keys (1,000)",
         gpgArgs(large, QStringList() << QStringLiteral("--with-colons") << QStringLiteral("--list-keys")),
         withHome(large, QStringList() << QStringLiteral("keys")), 1.4},
        {"keys (10,000)",
         gpgArgs(huge, QStringList() << QStringLiteral("--with-colons") << QStringLiteral("--list-keys")),
         withHome(huge, QStringList() << QStringLiteral("keys")), 1.4},
    };
    if (!importData.isEmpty())
        cases.push_back({"import",
                         gpgArgs(newHome, QStringList() << QStringLiteral("--import") << importData),
                         withHome(newHome, QStringList() << QStringLiteral("import") << importData), 1.2});
    // A run with a new home: the marker becomes an empty folder, removed with its agent after.
    auto timedIn = [&newHome](const QString &program, QStringList args, bool *ok) {
        if (!args.contains(newHome))
            return timedMs(program, args, ok);
        QTemporaryDir dir;
        args.replaceInStrings(newHome, dir.path());
        const double ms = timedMs(program, args, ok);
        stopAgent(dir.path());
        return ms;
    };

    std::printf("%d rounds, one process per operation; ratio = median of per-round vesk-pgp/gpg\n", rounds);
    if (!before.isEmpty())
        std::printf("before: %s\n", qPrintable(before));
    std::printf("%-18s %10s", "operation", "gpg ms");
    if (!before.isEmpty())
        std::printf(" %12s %8s", "before ms", "before");
    std::printf(" %12s %8s %6s\n", "vesk-pgp ms", "ratio", "goal");
    bool allOk = true;
    for (const Case &c : cases) {
        bool ok = true;
        const bool slow = c.vesk.contains(newHome);
        if (!slow) {
            timedMs(QStringLiteral("gpg"), c.gpg, &ok); // warm caches and the agent
            timedMs(vesk, c.vesk, &ok);
            if (!before.isEmpty())
                timedMs(before, c.vesk, &ok);
        }
        std::vector<double> g, v, r, b, rb;
        for (int i = 0; i < (slow ? std::min(rounds, 3) : rounds); ++i) {
            g.push_back(timedIn(QStringLiteral("gpg"), c.gpg, &ok));
            // The two builds take turns going first, so that neither always follows gpg.
            const bool beforeFirst = !before.isEmpty() && i % 2;
            if (beforeFirst)
                b.push_back(timedIn(before, c.vesk, &ok));
            v.push_back(timedIn(vesk, c.vesk, &ok));
            if (!before.isEmpty() && !beforeFirst)
                b.push_back(timedIn(before, c.vesk, &ok));
            r.push_back(v.back() / g.back());
            if (!before.isEmpty())
                rb.push_back(b.back() / g.back());
        }
        const double ratio = median(r);
        std::printf("%-18s %10.1f", c.name, median(g));
        if (!before.isEmpty())
            std::printf(" %12.1f %7.2fx", median(b), median(rb));
        std::printf(" %12.1f %7.2fx %6s%s\n", median(v), ratio,
                    c.goal > 0 ? qPrintable(QStringLiteral("%1x").arg(c.goal, 0, 'f', 1)) : "-",
                    !ok ? "  (a run failed)" : (c.goal > 0 && ratio > c.goal ? "  (over the goal)" : ""));
        allOk = allOk && ok;
    }
    stopAgent(small);
    stopAgent(large);
    stopAgent(huge);
    return allOk ? 0 : 1;
}
