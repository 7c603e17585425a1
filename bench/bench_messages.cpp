// SPDX-License-Identifier: LGPL-2.1-or-later
// Message operations through the provider's message context, beside the same operations run as
// plain gpg processes, alternating, in one run:
//
//  - 1 KiB: detached armoured sign, detached verify, armoured encrypt and decrypt, OPS of each in a
//    row, with Alice's passphrase-protected RSA key. The fixture home's agent caches nothing, so
//    every signing and decryption asks for the passphrase: the context's handler answers it, the
//    plain gpg gets it with --passphrase. The key is protected at the lowest s2k count (below).
//    A third runner stands beside them: the least any runner that follows gpg's status lines can
//    do (leastRunner below), which gives the floor under the in-process figure.
//  - 64 MiB of random data, encrypted to Bob and decrypted: in-process through the context,
//    through vesk-pgp, and gpg alone reading and writing files, ROUNDS times each, alternating.
//
//   bench_messages [--ops OPS] [--mib SIZE] [--rounds ROUNDS] [--small-only | --large-only]
//                  [--only sign|verify|encrypt|decrypt]
//   bench_messages --profile encrypt|decrypt [--mib SIZE] [--rounds ROUNDS]
//
// --only runs only the 1 KiB operation of that name. --profile runs only the in-process 64 MiB operation of
// one direction, for perf or callgrind.
//
// Times are medians; the ratios compare medians of the same run. CPU times are the benchmark's own
// process (getrusage) for in-process runs, and the child with everything it waited for (wait4)
// for vesk-pgp and gpg. Peak RSS is the high-water mark of this process, and of the child or the
// largest process it waited for.

#include "benchsupport.h"
#include "fixturekeys.h"
#include "mykeystorelist.h"
#include "mymessagecontext.h"
#include "testsupport.h"

#include <vesk/askers.h>
#include <vesk/provider.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace gpgVESKPlugin;

using namespace BenchSupport;

namespace {

QString L(const char *s)
{
    return QString::fromLatin1(s);
}

double cpuSeconds(const rusage &r)
{
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double selfCpuSeconds()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return cpuSeconds(r);
}

// The gpg processes this process has reaped.
double childrenCpuSeconds()
{
    rusage r{};
    getrusage(RUSAGE_CHILDREN, &r);
    return cpuSeconds(r);
}

// Involuntary context switches of the gpg processes this process has reaped: how often they were
// preempted, by this process or anything else.
long childrenPreemptions()
{
    rusage r{};
    getrusage(RUSAGE_CHILDREN, &r);
    return r.ru_nivcsw;
}

long selfPeakRssKiB()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_maxrss;
}

struct Sample
{
    double ms = 0;
    double cpuS = 0;
    double childCpuS = 0;
    long childPreemptions = 0;
    long peakRssKiB = 0;
    bool ok = false;
};

// Children are started by a small process forked at the very start, before this one grows: a
// child's peak RSS would otherwise begin at this process's size (the kernel carries the parent's
// high-water mark over the exec), and vesk-pgp's figure would be ours.
struct SpawnResult
{
    double ms;
    double cpuS;
    long peakRssKiB;
    int ok;
};

int spawnRequests = -1;
int spawnResults = -1;

bool readFully(int fd, void *buf, size_t n)
{
    char *p = static_cast<char *>(buf);
    while (n) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool writeFully(int fd, const void *buf, size_t n)
{
    const char *p = static_cast<const char *>(buf);
    while (n) {
        const ssize_t r = ::write(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// A request is: GNUPGHOME, standard input file, standard output file, program, arguments, each
// ending in a zero byte, after its total length. One child with standard error discarded, timed
// from the spawn to its reaping; its CPU time and peak RSS include the processes it waited for.
[[noreturn]] void spawnerLoop(int requests, int results)
{
    for (;;) {
        uint32_t size = 0;
        if (!readFully(requests, &size, sizeof size))
            _exit(0);
        std::vector<char> req(size);
        if (!readFully(requests, req.data(), size))
            _exit(0);
        std::vector<char *> fields;
        for (size_t at = 0; at < req.size(); at += std::strlen(req.data() + at) + 1)
            fields.push_back(req.data() + at);
        SpawnResult res{0, 0, 0, 0};
        if (fields.size() >= 4) {
            setenv("GNUPGHOME", fields[0], 1);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 0, *fields[1] ? fields[1] : "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 1, *fields[2] ? fields[2] : "/dev/null",
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
            std::vector<char *> argv(fields.begin() + 3, fields.end());
            argv.push_back(nullptr);
            timespec t0{}, t1{};
            clock_gettime(CLOCK_MONOTONIC, &t0);
            pid_t pid = 0;
            int status = 0;
            rusage r{};
            if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0 &&
                wait4(pid, &status, 0, &r) == pid) {
                clock_gettime(CLOCK_MONOTONIC, &t1);
                res.ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
                res.cpuS = cpuSeconds(r);
                res.peakRssKiB = r.ru_maxrss;
                res.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            posix_spawn_file_actions_destroy(&fa);
        }
        if (!writeFully(results, &res, sizeof res))
            _exit(0);
    }
}

bool startSpawner()
{
    int req[2], res[2];
    if (pipe(req) != 0 || pipe(res) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::close(req[1]);
        ::close(res[0]);
        spawnerLoop(req[0], res[1]);
    }
    ::close(req[0]);
    ::close(res[1]);
    spawnRequests = req[1];
    spawnResults = res[0];
    return true;
}

Sample spawnTimed(const QString &program, const QStringList &args, const QString &in, const QString &out)
{
    QByteArray req = qgetenv("GNUPGHOME") + '\0' + QFile::encodeName(in) + '\0' + QFile::encodeName(out) +
                     '\0' + QFile::encodeName(program) + '\0';
    for (const QString &a : args)
        req += a.toLocal8Bit() + '\0';
    const uint32_t size = uint32_t(req.size());
    Sample s;
    SpawnResult res{};
    if (!writeFully(spawnRequests, &size, sizeof size) || !writeFully(spawnRequests, req.constData(), size) ||
        !readFully(spawnResults, &res, sizeof res))
        return s;
    s.ms = res.ms;
    s.cpuS = res.cpuS;
    s.peakRssKiB = res.peakRssKiB;
    s.ok = res.ok;
    return s;
}

// The least a runner can do that follows gpg's status lines as they come, as every runner must that
// answers prompts: no objects and no event loop, only the six pipes of a run (standard input,
// output and error, status, command and, for a detached signature, the auxiliary input), the input
// written before the start, one poll() loop over status, output, error and the child's pidfd, and
// a passphrase written to the command pipe when gpg asks for it. It runs in this process, with
// gpg's arguments as the message context builds them, so that the difference to the in-process
// figure is ours alone.
struct LeastRun
{
    QStringList args; // after the status and command options; "-&?" is the auxiliary input
    QByteArray in, aux;
    QByteArray answer = QByteArray(Fixture::AlicePassphrase) + '\n'; // to every passphrase prompt
};

Sample leastRunner(const LeastRun &job)
{
    Sample s;
    QElapsedTimer t;
    t.start();
    const bool withAux = job.args.contains(L("-&?"));
    int in[2], out[2], err[2], status[2], command[2], aux[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(status, O_CLOEXEC) ||
        pipe2(command, O_CLOEXEC) || (withAux && pipe2(aux, O_CLOEXEC)))
        return s;
    // A kibibyte fits any pipe: the input is in place before gpg looks for it.
    if (::write(in[1], job.in.constData(), size_t(job.in.size())) != job.in.size() ||
        (withAux && ::write(aux[1], job.aux.constData(), size_t(job.aux.size())) != job.aux.size()))
        return s;
    ::close(in[1]);
    if (withAux)
        ::close(aux[1]);

    QList<QByteArray> argStore{"gpg",
                               "--no-tty",
                               "--enable-special-filenames",
                               "--status-fd",
                               QByteArray::number(status[1]),
                               "--command-fd",
                               QByteArray::number(command[0])};
    for (const QString &a : job.args)
        argStore += a == L("-&?") ? "-&" + QByteArray::number(aux[0]) : a.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // dup2 onto itself clears close-on-exec in the child alone.
    posix_spawn_file_actions_adddup2(&fa, status[1], status[1]);
    posix_spawn_file_actions_adddup2(&fa, command[0], command[0]);
    if (withAux)
        posix_spawn_file_actions_adddup2(&fa, aux[0], aux[0]);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "gpg", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    for (int fd : {in[0], out[1], err[1], status[1], command[0], aux[0]})
        if (fd >= 0)
            ::close(fd);
    const int pidfd = spawned == 0 ? int(syscall(SYS_pidfd_open, pid, 0)) : -1;
    int exitStatus = -1;
    if (pidfd >= 0) {
        QByteArray statusText, output;
        int open[3] = {status[0], out[0], err[0]};
        bool alive = true;
        char buf[65536];
        while (alive || open[0] >= 0 || open[1] >= 0 || open[2] >= 0) {
            pollfd p[4];
            int n = 0;
            for (int fd : open)
                if (fd >= 0)
                    p[n++] = pollfd{fd, POLLIN, 0};
            if (alive)
                p[n++] = pollfd{pidfd, POLLIN, 0};
            if (::poll(p, nfds_t(n), 10000) <= 0)
                break;
            for (int k = 0; k < n; ++k) {
                if (!p[k].revents)
                    continue;
                if (p[k].fd == pidfd) {
                    siginfo_t info{};
                    if (waitid(idtype_t(P_PIDFD), id_t(pidfd), &info, WEXITED) == 0)
                        exitStatus = info.si_code == CLD_EXITED ? info.si_status : -1;
                    alive = false;
                    continue;
                }
                const ssize_t r = ::read(p[k].fd, buf, sizeof buf);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r > 0 && p[k].fd == out[0])
                    output.append(buf, r);
                if (r > 0 && p[k].fd == status[0]) {
                    statusText.append(buf, r);
                    qsizetype eol;
                    while ((eol = statusText.indexOf('\n')) >= 0) {
                        if (statusText.startsWith("[GNUPG:] GET_HIDDEN ") &&
                            !writeFully(command[1], job.answer.constData(), size_t(job.answer.size())))
                            break;
                        statusText.remove(0, eol + 1);
                    }
                }
                if (r <= 0)
                    for (int &fd : open)
                        if (fd == p[k].fd) {
                            ::close(fd);
                            fd = -1;
                        }
            }
        }
        for (int fd : open)
            if (fd >= 0)
                ::close(fd);
        ::close(pidfd);
        s.ok = exitStatus == 0 && (output.size() > 0 || job.args.contains(L("--verify")));
    } else {
        for (int fd : {status[0], out[0], err[0]})
            ::close(fd);
        if (spawned == 0)
            waitpid(pid, nullptr, 0);
    }
    ::close(command[1]);
    s.ms = t.nsecsElapsed() / 1e6;
    return s;
}

struct MessageJob
{
    VESK::MessageContext::Operation op = VESK::MessageContext::Encrypt;
    VESK::SecureMessage::Format format = VESK::SecureMessage::Binary;
    VESK::SecureMessageKeyList keys;
    QByteArray detachedSignature;
};

// One operation through a fresh message context, fed in chunks of at most 1 MiB as an application
// reading a file would, and waited for synchronously. result gets the output (or the detached
// signature).
Sample runInProcess(NullProvider *provider, const MessageJob &job, const QByteArray &input,
                    QByteArray *result = nullptr)
{
    Sample s;
    const double cpu0 = selfCpuSeconds();
    const double childCpu0 = childrenCpuSeconds();
    const long childPreemptions0 = childrenPreemptions();
    QElapsedTimer t;
    t.start();
    {
        MyMessageContext m(provider);
        switch (job.op) {
        case VESK::MessageContext::Encrypt:
            m.prepareEncrypt(job.keys);
            break;
        case VESK::MessageContext::Sign:
            m.prepareSign(job.keys, VESK::SecureMessage::Detached, false, false);
            break;
        case VESK::MessageContext::Verify:
            m.prepareVerify(job.detachedSignature);
            break;
        default:
            break;
        }
        m.start(job.format, job.op);
        // The chunks refer to input, which outlives the operation: the caller's data in memory,
        // handed over without a copy of our own.
        constexpr qsizetype Chunk = 1 << 20;
        for (qsizetype at = 0; at < input.size(); at += Chunk)
            m.update(QByteArray::fromRawData(input.constData() + at,
                                             int(qMin<qsizetype>(Chunk, input.size() - at))));
        m.end();
        m.waitForFinished(-1);
        s.ok = m.success();
        const QByteArray out = job.op == VESK::MessageContext::Sign ? m.signature() : m.read();
        if (result)
            *result = out;
        if (job.op == VESK::MessageContext::Verify)
            s.ok = s.ok && m.signers().size() == 1 &&
                   m.signers().first().identityResult() == VESK::SecureMessageSignature::Valid;
        if (!s.ok)
            std::fprintf(stderr, "in-process operation %d failed:\n%s\n", int(job.op),
                         qPrintable(m.diagnosticText().right(2000)));
    }
    // The finished action is deleted from the event loop; that belongs to the operation's cost.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    s.ms = t.nsecsElapsed() / 1e6;
    s.cpuS = selfCpuSeconds() - cpu0;
    s.childCpuS = childrenCpuSeconds() - childCpu0;
    s.childPreemptions = childrenPreemptions() - childPreemptions0;
    s.peakRssKiB = selfPeakRssKiB();
    return s;
}

bool writeFile(const QString &name, const QByteArray &data)
{
    QFile f(name);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray readFile(const QString &name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void printPair(const char *what, const std::vector<double> &ours, const std::vector<double> &theirs,
               const char *oursName, const char *theirsName, const char *unit = "ms")
{
    const double a = median(ours), b = median(theirs);
    std::printf("  %-22s %-12s %9.2f %s   %-10s %9.2f %s   ratio %5.3f\n", what, oursName, a, unit,
                theirsName, b, unit, b > 0 ? a / b : 0.0);
}

struct Bench
{
    NullProvider provider;
    QString work;
    QString vesk;
    QStringList gpgBase;
    int failures = 0;

    VESK::SecureMessageKey publicKey(const char *id)
    {
        VESK::SecureMessageKey k;
        k.setPGPPublicKey(lookupPublicKey(L(id)));
        return k;
    }

    VESK::SecureMessageKey secretKey(const char *id)
    {
        VESK::SecureMessageKey k;
        k.setPGPSecretKey(lookupSecretKey(L(id)));
        return k;
    }

    Sample gpg(const QStringList &args, const QString &in, const QString &out)
    {
        Sample s = spawnTimed(L("gpg"), gpgBase + args, in, out);
        if (!s.ok)
            ++failures;
        // The key store list watches the home, which gpg touched: those notices belong to this
        // run, not to the next in-process operation.
        QCoreApplication::processEvents();
        return s;
    }

    void small(int ops, const QString &only)
    {
        const QString alice = L("0x") + L(Fixture::AliceId);
        QByteArray data(1024, Qt::Uninitialized);
        for (int n = 0; n < data.size(); ++n)
            data[n] = char('a' + n % 26);
        for (int n = 70; n < data.size(); n += 71)
            data[n] = '\n';
        const QString dataFile = work + L("/small.txt");
        writeFile(dataFile, data);

        MessageJob sign;
        sign.op = VESK::MessageContext::Sign;
        sign.format = VESK::SecureMessage::Ascii;
        sign.keys << secretKey(Fixture::AliceId);
        MessageJob encrypt;
        encrypt.op = VESK::MessageContext::Encrypt;
        encrypt.format = VESK::SecureMessage::Ascii;
        encrypt.keys << publicKey(Fixture::AliceId);

        QByteArray signature, ciphertext;
        if (!runInProcess(&provider, sign, data, &signature).ok ||
            !runInProcess(&provider, encrypt, data, &ciphertext).ok) {
            std::printf("1 KiB: the first operations failed\n");
            ++failures;
            return;
        }
        const QString sigFile = work + L("/small.sig");
        const QString msgFile = work + L("/small.gpg");
        writeFile(sigFile, signature);
        writeFile(msgFile, ciphertext);
        MessageJob verify;
        verify.op = VESK::MessageContext::Verify;
        verify.detachedSignature = signature;
        MessageJob decrypt;
        decrypt.op = VESK::MessageContext::Decrypt;
        decrypt.format = VESK::SecureMessage::Ascii;

        const QStringList pass{L("--passphrase"), L(Fixture::AlicePassphrase)};
        struct Case
        {
            const char *name;
            MessageJob job;
            QByteArray input;
            QStringList gpgArgs;
            QString gpgIn;
            LeastRun least;
        };
        // The least runner gets the arguments the message context gives gpg.
        const QList<Case> cases{
            {"sign (detached, armor)",
             sign,
             data,
             pass + QStringList{L("--armor"), L("--local-user"), alice, L("--detach-sign")},
             dataFile,
             {{L("--armor"), L("--default-key"), alice, L("--local-user"), alice, L("--detach-sign")},
              data,
              {}}},
            {"verify (detached)",
             verify,
             data,
             QStringList{L("--verify"), sigFile, L("-")},
             dataFile,
             {{L("--verify"), L("-"), L("-&?")}, signature, data}},
            {"encrypt (armor)",
             encrypt,
             data,
             QStringList{L("--armor"), L("-r"), alice, L("--encrypt")},
             dataFile,
             {{L("--armor"), L("--encrypt"), L("--recipient"), alice}, data, {}}},
            {"decrypt (armor)",
             decrypt,
             ciphertext,
             pass + QStringList{L("--decrypt")},
             msgFile,
             {{L("--decrypt")}, ciphertext, {}}},
        };

        std::printf("1 KiB operations, %d in a row each, alternating with the least runner and a gpg process "
                    "per operation:\n",
                    ops);
        const QString outFile = work + L("/small.out");
        for (const Case &c : cases) {
            if (!only.isEmpty() && !QString::fromLatin1(c.name).startsWith(only))
                continue;
            std::vector<double> ours, least, theirs, oursCpu;
            for (int n = 0; n < ops; ++n) {
                const Sample a = runInProcess(&provider, c.job, c.input);
                const Sample l = leastRunner(c.least);
                QCoreApplication::processEvents();
                const Sample b = gpg(c.gpgArgs, c.gpgIn, outFile);
                if (!a.ok || !l.ok)
                    ++failures;
                ours.push_back(a.ms);
                oursCpu.push_back(a.cpuS * 1e3);
                least.push_back(l.ms);
                theirs.push_back(b.ms);
            }
            printPair(c.name, ours, theirs, "in-process", "gpg");
            printPair("", least, theirs, "least run", "gpg");
            std::printf("  %-22s our CPU per op %.2f ms\n", "", median(oursCpu));
            std::fflush(stdout);
        }
        std::printf("  peak RSS of this process: %ld KiB\n\n", selfPeakRssKiB());
    }

    // Only the in-process runs of one direction, for a profiler's view of this process.
    void profile(bool enc, int mib, int rounds)
    {
        QByteArray plain(qsizetype(mib) << 20, Qt::Uninitialized);
        QRandomGenerator gen(20261221);
        gen.fillRange(reinterpret_cast<quint32 *>(plain.data()), plain.size() / 4);
        MessageJob job;
        job.op = VESK::MessageContext::Encrypt;
        job.keys << publicKey(Fixture::BobId);
        QByteArray cipher;
        runInProcess(&provider, job, plain, &cipher);
        if (!enc)
            job.op = VESK::MessageContext::Decrypt;
        for (int n = 0; n < rounds; ++n) {
            const Sample s = runInProcess(&provider, job, enc ? plain : cipher);
            std::printf("%s %d MiB in-process: %.1f ms, CPU of this process %.3f s, of its gpg %.3f s, gpg "
                        "preempted %ld times%s\n",
                        enc ? "encrypt" : "decrypt", mib, s.ms, s.cpuS, s.childCpuS, s.childPreemptions,
                        s.ok ? "" : " (failed)");
        }
    }

    void large(int mib, int rounds)
    {
        const QString bob = L("0x") + L(Fixture::BobId);
        const QString plainFile = work + L("/large.bin");
        const QString cipherFile = work + L("/large.gpg");
        const QString outFile = work + L("/large.out");
        QByteArray plain(qsizetype(mib) << 20, Qt::Uninitialized);
        QRandomGenerator gen(20261221);
        gen.fillRange(reinterpret_cast<quint32 *>(plain.data()), plain.size() / 4);
        writeFile(plainFile, plain);
        if (!gpg(QStringList{L("-r"), bob, L("--encrypt")}, plainFile, cipherFile).ok) {
            std::printf("%d MiB: gpg could not encrypt\n", mib);
            return;
        }
        const QByteArray cipher = readFile(cipherFile);

        MessageJob encrypt;
        encrypt.op = VESK::MessageContext::Encrypt;
        encrypt.keys << publicKey(Fixture::BobId);
        MessageJob decrypt;
        decrypt.op = VESK::MessageContext::Decrypt;

        const QStringList veskBase{L("-q")};
        struct Way
        {
            std::vector<double> ms, cpu;
            long rss = 0;
            void add(const Sample &s)
            {
                ms.push_back(s.ms);
                cpu.push_back(s.cpuS);
                rss = std::max(rss, s.peakRssKiB);
            }
        };

        std::printf("%d MiB of random data, %d rounds, alternating (in-process, vesk-pgp, gpg alone):\n", mib,
                    rounds);
        for (int dir = 0; dir < 2; ++dir) {
            const bool enc = dir == 0;
            Way in, cli, alone;
            for (int n = 0; n < rounds; ++n) {
                QByteArray out;
                const Sample a = runInProcess(&provider, enc ? encrypt : decrypt, enc ? plain : cipher, &out);
                if (!a.ok || (!enc && out != plain))
                    ++failures;
                out.clear();
                in.add(a);

                const QStringList veskArgs =
                    enc ? veskBase + QStringList{L("encrypt"), L("-r"), bob, plainFile, L("-o"), outFile}
                        : veskBase + QStringList{L("decrypt"), cipherFile, L("-o"), outFile};
                QFile::remove(outFile);
                const Sample b = spawnTimed(vesk, veskArgs, QString(), QString());
                if (!b.ok)
                    ++failures;
                cli.add(b);

                alone.add(enc ? gpg(QStringList{L("-r"), bob, L("--encrypt")}, plainFile, outFile)
                              : gpg(QStringList{L("--decrypt")}, cipherFile, outFile));
            }
            const char *what = enc ? "encrypt" : "decrypt";
            printPair(what, in.ms, alone.ms, "in-process", "gpg alone");
            printPair(what, cli.ms, alone.ms, "vesk-pgp", "gpg alone");
            std::printf("  %-22s CPU: in-process (this process only) %.3f s, vesk-pgp with its gpg %.3f s, "
                        "gpg alone %.3f s\n",
                        what, median(in.cpu), median(cli.cpu), median(alone.cpu));
            std::printf(
                "  %-22s peak RSS: this process %ld KiB, vesk-pgp (or its gpg) %ld KiB, gpg alone %ld "
                "KiB\n",
                what, in.rss, cli.rss, alone.rss);
            std::fflush(stdout);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (!startSpawner()) {
        std::fprintf(stderr, "bench_messages: cannot fork the process that starts the children\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    int ops = 200, mib = 64, rounds = 5;
    bool small = true, large = true;
    QString profile, only;
    const QStringList args = app.arguments();
    for (int n = 1; n < args.size(); ++n) {
        const QString &a = args.at(n);
        if (a == L("--ops") && n + 1 < args.size())
            ops = args.at(++n).toInt();
        else if (a == L("--mib") && n + 1 < args.size())
            mib = args.at(++n).toInt();
        else if (a == L("--rounds") && n + 1 < args.size())
            rounds = args.at(++n).toInt();
        else if (a == L("--small-only"))
            large = false;
        else if (a == L("--large-only"))
            small = false;
        else if (a == L("--profile") && n + 1 < args.size())
            profile = args.at(++n);
        else if (a == L("--only") && n + 1 < args.size())
            only = args.at(++n);
        else {
            std::fprintf(stderr, "usage: bench_messages [--ops N] [--mib M] [--rounds R] [--small-only | "
                                 "--large-only]\n"
                                 "                      [--only sign|verify|encrypt|decrypt]\n"
                                 "       bench_messages --profile encrypt|decrypt [--mib M] [--rounds R]\n");
            return 2;
        }
    }

    TestSupport::TestHome home;
    QTemporaryDir work;
    if (!home.isValid() || !work.isValid()) {
        std::fprintf(stderr, "bench_messages: cannot make the GnuPG home or the work folder\n");
        return 1;
    }
    home.setAsGnupgHome();
    {
        // The agent's unlocking of the key at its calibrated s2k count (some 300 ms, the same for both
        // sides) would hide the cost of everything else: the bench home's copy of Alice's key is
        // protected again, with the same passphrase, at the lowest count.
        QFile conf(home.path() + L("/gpg-agent.conf"));
        const QString pw = work.path() + L("/passphrase");
        const QByteArray line = QByteArray(Fixture::AlicePassphrase) + '\n';
        if (!conf.open(QIODevice::Append) || conf.write("s2k-count 65536\n") < 0 ||
            !writeFile(pw, line + line + line))
            return 1;
        conf.close();
        const Sample s =
            spawnTimed(L("gpg"),
                       QStringList{L("--batch"), L("--pinentry-mode"), L("loopback"), L("--passphrase-fd"),
                                   L("0"), L("--passwd"), L(Fixture::AliceId)},
                       pw, QString());
        if (!s.ok) {
            std::fprintf(stderr, "bench_messages: cannot protect the key again\n");
            return 1;
        }
    }

    Bench b;
    b.work = work.path();
    b.vesk = QCoreApplication::applicationDirPath() + L("/vesk-pgp");
    b.gpgBase = QStringList{L("--batch"), L("--no-tty")};

    // Prompts describe the key through the key store list, as in an application.
    MyKeyStoreList list(&b.provider);
    {
        QEventLoop loop;
        QObject::connect(&list, &VESK::KeyStoreListContext::busyEnd, &loop, &QEventLoop::quit);
        list.start();
        loop.exec();
    }
    VESK::CallbackHandler handler;
    handler.setPasswordCallback([](const VESK::Event &, VESK::SecureArray *password) {
        *password = VESK::SecureArray(Fixture::AlicePassphrase);
        return true;
    });
    handler.start();

    std::printf("gpg: %s\n\n", qPrintable(QString::fromLocal8Bit([] {
                    QProcess p;
                    p.start(L("gpg"), QStringList{L("--version")});
                    p.waitForFinished();
                    return p.readAllStandardOutput().split('\n').value(0);
                }())));
    if (!profile.isEmpty()) {
        b.profile(profile == L("encrypt"), mib, rounds);
        return 0;
    }
    if (small)
        b.small(ops, only);
    if (large)
        b.large(mib, rounds);
    if (b.failures)
        std::printf("\n%d operations failed\n", b.failures);
    return b.failures ? 1 : 0;
}
