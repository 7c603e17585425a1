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
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstdio>
#include <memory>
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

// The parameters of keys first .. first + count - 1 for gpg --gen-key.
inline QByteArray keyParameters(int first, int count)
{
    QByteArray params;
    for (int n = first; n < first + count; ++n) {
        params += "Key-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: sign\n";
        params += "Name-Real: Bench Key " + QByteArray::number(n) + "\n";
        params += "Name-Email: bench" + QByteArray::number(n) + "@example.org\n";
        params += "Expire-Date: 0\n%no-protection\n%commit\n";
    }
    return params;
}

// The keys a single gpg run generates for a ring; a larger ring is put together from such chunks.
constexpr int keyringChunk = 10000;

// A home with size public keys (ed25519, no passphrase), the first ten with their secret keys,
// trusted ultimately as in the home that made them: a signature by one of them is a good
// signature. Generated once and kept in the temporary directory (vesk-bench-keyring-SIZE) for later
// runs. Up to keyringChunk keys come from a single gpg run and one import. A larger ring is generated
// in chunks of keyringChunk keys, four gpg runs side by side, each in a home of its own, and put
// together as a keybox is laid out: the first chunk's keybox followed by the key blobs of the others
// (every keybox is a 32-byte header blob and then one blob per key). gpg takes longer for each key
// the more the home already holds (1,000 keys in one run took 9 s, 10,000 took 165 s); ten chunks one
// after the other took about 25 minutes on a shared 15-core machine.
inline QString keyringHome(int size)
{
    const QString home = QDir::tempPath() + QStringLiteral("/vesk-bench-keyring-%1").arg(size);
    const QString marker = home + QLatin1String("/complete-trusted");
    if (QFile::exists(marker))
        return home;
    QDir(home).removeRecursively();
    const int chunks = (size + keyringChunk - 1) / keyringChunk;
    std::vector<std::unique_ptr<gnupgHome::ThrowawayHome>> gens;
    for (int c = 0; c < std::max(1, chunks); ++c) {
        gens.emplace_back(new gnupgHome::ThrowawayHome(QStringLiteral("vbg-")));
        if (!gens.back()->isValid())
            return QString();
    }
    if (!QDir().mkpath(home))
        return QString();
    QFile::setPermissions(home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    std::fprintf(stderr, "generating %d keys...\n", size);
    QElapsedTimer t;
    t.start();
    const QStringList genArgs{QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
                              QStringLiteral("--gen-key")};
    for (int first = 0; first < int(gens.size()); first += 4) {
        std::vector<std::unique_ptr<QProcess>> running;
        for (int c = first; c < std::min(int(gens.size()), first + 4); ++c) {
            // From a file: a QProcess hands its standard input over only while it is waited for.
            const QString params = gens[size_t(c)]->path() + QLatin1String("/params");
            QFile file(params);
            if (!file.open(QIODevice::WriteOnly) ||
                !file.write(keyParameters(c * keyringChunk, std::min(keyringChunk, size - c * keyringChunk))))
                return QString();
            file.close();
            running.emplace_back(new QProcess);
            running.back()->start(QStringLiteral("gpg"),
                                  gpgArgs(gens[size_t(c)]->path(), QStringList(genArgs) << params));
        }
        for (const auto &p : running) {
            if (!p->waitForFinished(-1) || p->exitStatus() != QProcess::NormalExit || p->exitCode() != 0)
                return QString();
        }
    }
    std::fprintf(stderr, "  generated in %.1f s\n", t.elapsed() / 1000.0);

    const QString gen = gens.front()->path();
    QByteArray listing, secretKeys;
    gpgIn(gen, QStringList() << QStringLiteral("--with-colons") << QStringLiteral("--list-keys"),
          QByteArray(), &listing);
    QStringList firstTen;
    for (const QByteArray &line : listing.split('\n')) {
        if (line.startsWith("fpr:") && firstTen.size() < 10 &&
            !firstTen.contains(QString::fromLatin1(line.split(':').value(9))))
            firstTen << QString::fromLatin1(line.split(':').value(9));
    }
    gpgIn(gen, QStringList() << QStringLiteral("--export-secret-keys") << firstTen, QByteArray(),
          &secretKeys);
    QByteArray ownerTrust;
    for (const QString &fpr : firstTen)
        ownerTrust += fpr.toLatin1() + ":6:\n";
    bool publicDone = false;
    if (gens.size() == 1) {
        QByteArray publicKeys;
        gpgIn(gen, QStringList() << QStringLiteral("--export"), QByteArray(), &publicKeys);
        publicDone = gpgIn(home, QStringList() << QStringLiteral("--import"), publicKeys) == 0;
    } else {
        QFile ring(home + QLatin1String("/pubring.kbx"));
        publicDone = ring.open(QIODevice::WriteOnly);
        for (size_t c = 0; c < gens.size() && publicDone; ++c) {
            QFile part(gens[c]->path() + QLatin1String("/pubring.kbx"));
            publicDone = part.open(QIODevice::ReadOnly);
            const QByteArray blobs = part.readAll();
            publicDone = publicDone && blobs.size() > 32 && blobs.at(4) == 1;
            if (publicDone)
                publicDone = ring.write(c == 0 ? blobs : blobs.mid(32)) > 0;
        }
    }
    const bool imported =
        publicDone && gpgIn(home, QStringList() << QStringLiteral("--import"), secretKeys) == 0 &&
        gpgIn(home, QStringList() << QStringLiteral("--import-ownertrust"), ownerTrust) == 0;
    stopAgent(home);
    for (const auto &g : gens)
        stopAgent(g->path());
    if (!imported)
        return QString();
    QFile done(marker);
    done.open(QIODevice::WriteOnly);
    return home;
}

// This process's resident set in KiB (Linux; -1 elsewhere).
inline qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The bytes malloc has handed out and not had back (from its heap and mapped alone), in KiB (glibc; -1
// elsewhere): beside the resident set, it tells the memory held from the memory the heap has not given back.
inline qint64 heapInUseKiB()
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    const struct mallinfo2 m = mallinfo2();
    return qint64((m.uordblks + m.hblkhd) / 1024);
#else
    return -1;
#endif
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
