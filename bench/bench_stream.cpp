// SPDX-License-Identifier: LGPL-2.1-or-later
// The streaming forms of VESK::Message, file to file, with Bob's key (no passphrase) in a copy of
// the fixture home: encrypt, decrypt, sign and verify of SIZE MiB of random data, one after the
// other, each output the next one's input.
//
//   bench_stream [--mib SIZE] [--arrays]     (default 256 MiB)
//
// --arrays runs the same operations through the byte-array forms instead (the file read whole, the
// output written whole), for comparison.
//
// For each operation: wall time, throughput (input bytes per second), and the peak resident set of
// this process while it ran, gpg not included. The peak is the kernel's high-water mark (VmHWM),
// reset before each operation (clear_refs 5); the figure before the operation is shown beside it,
// so that the operation's own share is the difference. The files live in the temporary folder
// (TMPDIR), as does the spool of decrypt and verify: 4 x SIZE of free space is needed.

#include "benchsupport.h"
#include "fixturekeys.h"
#include "testsupport.h"

#include <vesk/keyring.h>
#include <vesk/loader.h>
#include <vesk/message.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// A field of /proc/self/status in KiB.
long statusKiB(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Lets the kernel start the high-water mark again from the present size.
bool resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

bool writeRandom(const QString &path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator rng(42);
    for (qint64 left = size; left > 0; left -= chunk.size()) {
        rng.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
        if (f.write(chunk.constData(), qMin<qint64>(left, chunk.size())) < 0)
            return false;
    }
    return true;
}

enum Op { Encrypt, Decrypt, Sign, Verify };

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qint64 mib = 256;
    bool arrays = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc)
            mib = QByteArray(argv[++i]).toLongLong();
        else if (std::strcmp(argv[i], "--arrays") == 0)
            arrays = true;
        else
            mib = 0;
    }
    if (mib <= 0) {
        std::fprintf(stderr, "usage: bench_stream [--mib SIZE] [--arrays]\n");
        return 2;
    }

    QString error;
    std::unique_ptr<VESK::Provider> provider(
        VESK::ProviderLoader::load(QStringLiteral(VESK_GNUPG_PLUGIN), &error));
    if (!provider) {
        std::fprintf(stderr, "bench_stream: %s\n", qPrintable(error));
        return 1;
    }
    TestSupport::TestHome home;
    home.setAsGnupgHome();
    VESK::Keyring keyring(provider.get());
    if (!home.isValid() || !keyring.waitForReady(60000)) {
        std::fprintf(stderr, "bench_stream: no keyring: %s\n", qPrintable(keyring.errorText()));
        return 1;
    }
    QTemporaryDir dir;
    const QString plain = dir.filePath(QStringLiteral("plain"));
    if (!dir.isValid() || !writeRandom(plain, mib * 1024 * 1024)) {
        std::fprintf(stderr, "bench_stream: cannot write %lld MiB to %s\n", mib, qPrintable(dir.path()));
        return 1;
    }

    VESK::Message message(provider.get());
    message.setRecipients({keyring.publicKey(QString::fromLatin1(Fixture::BobId))});
    message.setSigner(keyring.secretKey(QString::fromLatin1(Fixture::BobId)));

    struct Step
    {
        Op op;
        const char *name;
        const char *in;
        const char *out;
    };
    const Step steps[] = {{Encrypt, "encrypt", "plain", "cipher"},
                          {Decrypt, "decrypt", "cipher", "decrypted"},
                          {Sign, "sign", "plain", "signed"},
                          {Verify, "verify", "signed", "verified"}};
    QByteArray version;
    BenchSupport::run(QStringLiteral("gpg"), {QStringLiteral("--version")}, QByteArray(), &version);
    std::printf("%lld MiB of random data, file to file, %s, %s\n", mib, arrays ? "byte arrays" : "streamed",
                version.split('\n').value(0).constData());
    std::printf("%-8s %10s %10s %10s %14s %14s  %s\n", "", "in MiB", "wall s", "MiB/s", "RSS before MiB",
                "peak RSS MiB", "outcome");
    int failures = 0;
    for (const Step &s : steps) {
        QFile in(dir.filePath(QString::fromLatin1(s.in)));
        QFile out(dir.filePath(QString::fromLatin1(s.out)));
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "bench_stream: cannot open the files of %s\n", s.name);
            return 1;
        }
        const qint64 inSize = in.size();
        resetPeak();
        const long before = statusKiB("VmRSS:");
        QElapsedTimer t;
        t.start();
        VESK::MessageResult r;
        if (arrays) {
            const QByteArray whole = in.readAll();
            switch (s.op) {
            case Encrypt:
                r = message.encrypt(whole);
                break;
            case Decrypt:
                r = message.decrypt(whole);
                break;
            case Sign:
                r = message.sign(whole);
                break;
            case Verify:
                r = message.verify(whole);
                break;
            }
            out.write(r.output);
        } else {
            switch (s.op) {
            case Encrypt:
                r = message.encrypt(&in, &out);
                break;
            case Decrypt:
                r = message.decrypt(&in, &out);
                break;
            case Sign:
                r = message.sign(&in, &out);
                break;
            case Verify:
                r = message.verify(&in, &out);
                break;
            }
        }
        out.close();
        const double secs = t.elapsed() / 1000.0;
        const long peak = statusKiB("VmHWM:");
        const bool same =
            (s.op != Decrypt && s.op != Verify) || QFile(out.fileName()).size() == mib * 1024 * 1024;
        const bool good = r.ok() && same && (s.op != Verify || r.verified());
        failures += good ? 0 : 1;
        std::printf("%-8s %10.1f %10.2f %10.1f %14.1f %14.1f  %s\n", s.name, inSize / 1048576.0, secs,
                    inSize / 1048576.0 / secs, before / 1024.0, peak / 1024.0,
                    good ? "ok"
                         : qPrintable(r.errorText.isEmpty() ? QStringLiteral("wrong output") : r.errorText));
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}
