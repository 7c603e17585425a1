// SPDX-License-Identifier: LGPL-2.1-or-later
// A gpg that floods one of its channels: the time and the peak memory of one decryption through
// GpgOp, the way a host runs it (output and diagnostic text taken as they come), for each flood.
//
//   bench_floods [NAME...]        default: every flood below
//
// Each flood runs in a child process of its own (this program, started again), so that its peak
// resident size is its own; the figures come from wait4().

#include "gpgop.h"

#include "testsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gpgVESKPlugin;

namespace {

struct Flood
{
    const char *name;
    const char *what;
    QByteArray script;
};

QList<Flood> floods()
{
    const QByteArray unit64 = QByteArray("0123456789abcdef").repeated(4);
    const auto count = [](qint64 bytes, int unit) { return QByteArray::number(bytes / unit); };
    constexpr qint64 MiB = 1024 * 1024;
    QList<Flood> list;
    for (const qint64 size : {64 * MiB, 256 * MiB, 1024 * MiB})
        list += Flood{size == 1024 * MiB  ? "status-unended-1g"
                      : size == 256 * MiB ? "status-unended-256m"
                                          : "status-unended-64m",
                      "status bytes without a line feed",
                      "readstdin\nstatusraw [GNUPG:] \nstatusrawrepeat " + count(size, 64) + " " + unit64 +
                          "\nexit 0\n"};
    // "[GNUPG:] PROGRESS " + 64 + "\n" is 83 bytes.
    list += Flood{"status-lines-128m", "128 MiB of status lines",
                  "readstdin\nstatusrepeat " + count(128 * MiB, 83) + " PROGRESS " + unit64 + "\nexit 2\n"};
    list += Flood{"stderr-128m", "128 MiB of standard error",
                  "readstdin\nstderrrepeat " + count(128 * MiB, 64) + " " + unit64 + "\nexit 2\n"};
    return list;
}

// The child's part: one decryption of an empty message, its flood played by the fake gpg.
int runOne(const QByteArray &script)
{
    TestSupport::FakeGpg fake(script);
    GpgOp op(fake.program());
    QEventLoop loop;
    qint64 output = 0;
    qint64 diagnostics = 0;
    QObject::connect(&op, &GpgOp::readyRead, &loop, [&] { output += op.read().size(); });
    QObject::connect(&op, &GpgOp::readyReadDiagnosticText, &loop,
                     [&] { diagnostics += op.readDiagnosticText().size(); });
    QObject::connect(&op, &GpgOp::finished, &loop, &QEventLoop::quit);
    op.doDecrypt();
    op.endWrite();
    loop.exec();
    output += op.read().size();
    diagnostics += op.readDiagnosticText().size();
    std::printf("%s %lld %lld\n", op.success() ? "success" : "failure", static_cast<long long>(output),
                static_cast<long long>(diagnostics));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--one") == 0) {
        QCoreApplication app(argc, argv);
        for (const Flood &f : floods())
            if (f.name == QByteArray(argv[2]))
                return runOne(f.script);
        return 2;
    }

    QStringList wanted;
    for (int i = 1; i < argc; ++i)
        wanted += QString::fromLocal8Bit(argv[i]);

    std::printf("%-20s %-34s %10s %10s %12s  %s\n", "flood", "", "wall s", "cpu s", "peak RSS MB",
                "outcome, output bytes, diagnostic characters");
    for (const Flood &f : floods()) {
        if (!wanted.isEmpty() && !wanted.contains(QString::fromLatin1(f.name)))
            continue;
        std::fflush(stdout);
        QElapsedTimer timer;
        timer.start();
        int report[2];
        if (::pipe(report) != 0)
            return 1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(report[1], 1);
            ::close(report[0]);
            ::close(report[1]);
            ::execl("/proc/self/exe", argv[0], "--one", f.name, static_cast<char *>(nullptr));
            _exit(127);
        }
        ::close(report[1]);
        int status = 0;
        struct rusage usage = {};
        if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid)
            return 1;
        char line[256] = {};
        const ssize_t n = ::read(report[0], line, sizeof line - 1);
        ::close(report[0]);
        if (n > 0 && line[n - 1] == '\n')
            line[n - 1] = '\0';
        const double wall = timer.elapsed() / 1000.0;
        const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        std::printf("%-20s %-34s %10.2f %10.2f %12.1f  %s\n", f.name, f.what, wall, cpu,
                    usage.ru_maxrss / 1024.0,
                    WIFEXITED(status) && WEXITSTATUS(status) == 0 ? line : "child failed");
    }
    return 0;
}
