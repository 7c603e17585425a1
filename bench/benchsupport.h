// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_BENCHSUPPORT_H
#define VESK_BENCHSUPPORT_H

// What the benchmarks share: a provider that makes nothing, running a program to its end, gpg in a
// home, the cached keyrings of many keys, medians.

#include "throwawayhome.h"

#include <vesk/provider.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace BenchSupport {

// A provider to construct contexts with; it makes nothing itself.
class NullProvider : public VESK::Provider
{
public:
    int veskVersion() const override { return 0x20000; }
    QString name() const override { return QStringLiteral("bench"); }
    QStringList features() const override { return QStringList(); }
    Context *createContext(const QString &) override { return nullptr; }
};

// Runs program to its end with input on its standard input; its exit code, or -1 when it could not
// start, crashed or ran longer than timeoutMs.
inline int run(const QString &program, const QStringList &args, const QByteArray &input = QByteArray(),
               QByteArray *out = nullptr, int timeoutMs = 3600 * 1000)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted())
        return -1;
    p.write(input);
    p.closeWriteChannel();
    QByteArray collected;
    while (!p.waitForFinished(50)) {
        collected += p.readAllStandardOutput();
        if (p.state() == QProcess::NotRunning)
            break;
        if (timeoutMs > 0 && (timeoutMs -= 50) <= 0) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
    }
    collected += p.readAllStandardOutput();
    if (out)
        *out = collected;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

inline QStringList gpgArgs(const QString &home, const QStringList &args)
{
    return QStringList() << QStringLiteral("--homedir") << home << QStringLiteral("--batch")
                         << QStringLiteral("--no-tty") << args;
}

inline int gpgIn(const QString &home, const QStringList &args, const QByteArray &input = QByteArray(),
                 QByteArray *out = nullptr)
{
    return run(QStringLiteral("gpg"), gpgArgs(home, args), input, out);
}

inline void stopAgent(const QString &home)
{
    gnupgHome::ThrowawayHome::stopDaemons(home);
}

// A home with size public keys (ed25519, no passphrase), the first ten with their secret keys,
// trusted ultimately as in the home that made them: a signature by one of them is a good
// signature. Generated once, in a single gpg run, and kept in the temporary directory
// (vesk-bench-keyring-SIZE) for later runs.
inline QString keyringHome(int size)
{
    const QString home = QDir::tempPath() + QStringLiteral("/vesk-bench-keyring-%1").arg(size);
    const QString marker = home + QLatin1String("/complete-trusted");
    if (QFile::exists(marker))
        return home;
    QDir(home).removeRecursively();
    gnupgHome::ThrowawayHome gen(QStringLiteral("vbg-"));
    if (!gen.isValid() || !QDir().mkpath(home))
        return QString();
    QFile::setPermissions(home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QByteArray params;
    for (int n = 0; n < size; ++n) {
        params += "Key-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: sign\n";
        params += "Name-Real: Bench Key " + QByteArray::number(n) + "\n";
        params += "Name-Email: bench" + QByteArray::number(n) + "@example.org\n";
        params += "Expire-Date: 0\n%no-protection\n%commit\n";
    }
    std::fprintf(stderr, "generating %d keys...\n", size);
    QElapsedTimer t;
    t.start();
    if (gpgIn(gen.path(),
              QStringList() << QStringLiteral("--pinentry-mode") << QStringLiteral("loopback")
                            << QStringLiteral("--gen-key"),
              params) != 0)
        return QString();
    std::fprintf(stderr, "  generated in %.1f s\n", t.elapsed() / 1000.0);

    QByteArray publicKeys, listing, secretKeys;
    gpgIn(gen.path(), QStringList() << QStringLiteral("--export"), QByteArray(), &publicKeys);
    gpgIn(gen.path(), QStringList() << QStringLiteral("--with-colons") << QStringLiteral("--list-keys"),
          QByteArray(), &listing);
    QStringList firstTen;
    for (const QByteArray &line : listing.split('\n')) {
        if (line.startsWith("fpr:") && firstTen.size() < 10 &&
            !firstTen.contains(QString::fromLatin1(line.split(':').value(9))))
            firstTen << QString::fromLatin1(line.split(':').value(9));
    }
    gpgIn(gen.path(), QStringList() << QStringLiteral("--export-secret-keys") << firstTen, QByteArray(),
          &secretKeys);
    QByteArray ownerTrust;
    for (const QString &fpr : firstTen)
        ownerTrust += fpr.toLatin1() + ":6:\n";
    const bool imported =
        gpgIn(home, QStringList() << QStringLiteral("--import"), publicKeys) == 0 &&
        gpgIn(home, QStringList() << QStringLiteral("--import"), secretKeys) == 0 &&
        gpgIn(home, QStringList() << QStringLiteral("--import-ownertrust"), ownerTrust) == 0;
    stopAgent(home);
    if (!imported)
        return QString();
    QFile done(marker);
    done.open(QIODevice::WriteOnly);
    return home;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace BenchSupport

#endif
