// SPDX-License-Identifier: LGPL-2.1-or-later
// A stand-in for gpg that does exactly what a test script tells it, for the cases the real gpg
// cannot be made to produce on demand (cut status lines, crashes, hangs, floods, leaked children).
//
// It understands the descriptor arguments our runner passes to gpg: "--status-fd N",
// "--command-fd N" (also "--status-fd=N" and "--command-fd=N") and any argument "-&N" (an extra
// input descriptor). Every other argument is only recorded.
//
// Environment:
//   FAKEGPG_SCRIPT=FILE  the script to run; unset means an empty script (exit 0 at once).
//   FAKEGPG_RECORD=DIR   record into DIR, flushed as data arrives (readable after a kill):
//     args     every argument (argv[1..]) followed by a line feed, in order
//     stdin    everything read from standard input (readstdin, echostdin)
//     command  everything read from the command descriptor (readcommand, readcommandall)
//     aux      everything read from the "-&N" descriptors (readaux), in argument order
//     pid      the fake's process id, in decimal, then a line feed
//     fds      the descriptors open when the fake started, one number per line, ascending
//
// Script: one action per line, run in order; empty lines and lines starting with '#' are skipped,
// a CR before the LF is dropped. TEXT is the rest of the line after one space, with the escapes
// \n \r \t \\ \0 \xHH.
//   status TEXT            "[GNUPG:] " TEXT "\n" to the status descriptor
//   statusraw TEXT         TEXT as it is to the status descriptor
//   stdout TEXT            TEXT to standard output
//   stderr TEXT            TEXT to standard error
//   stdoutfile PATH        the contents of the file PATH (no escapes) to standard output
//   stdoutrepeat N TEXT    TEXT N times to standard output
//   stderrrepeat N TEXT    TEXT N times to standard error
//   statusrepeat N TEXT    "[GNUPG:] " TEXT "\n" N times to the status descriptor
//   statusrawrepeat N TEXT TEXT N times to the status descriptor
//   sleep MS               sleep MS milliseconds
//   readstdin              read standard input to its end
//   readaux                read every "-&N" descriptor to its end
//   readcommand            read one line (through its LF) from the command descriptor; EOF first
//                          just ends the read
//   readcommandall         read the command descriptor to its end
//   readcommandbyte        read one byte from the command descriptor (an answer with no line end)
//   closestatus, closecommand, closestdin, closestdout, closestderr, closeaux
//   echostdin              copy standard input to standard output until EOF
//   exit N                 exit with code N
//   kill SIG               send itself signal SIG (default disposition restored first)
//   ignoresignal SIG       ignore signal SIG from now on (SIGTERM, say)
//   hang                   sleep until killed
//   spawnchild MS          fork a child that holds every inherited descriptor for MS
//                          milliseconds, then exits; the fake itself goes on
//   ifarg ARG ACTION       run the action line ACTION only when ARG is one of the arguments (ACTION
//                          may be another ifarg, for "all of these arguments")
//   iffile PATH ACTION     run the action line ACTION only when the file PATH exists
//   waitfile PATH          sleep until the file PATH exists
//   append PATH TEXT       append TEXT and a line feed to the file PATH (created if missing)
// The end of the script exits 0. An unknown or malformed line writes "fakegpg: ..." to standard
// error and exits 99; so does a script that cannot be read.
//
// SIGPIPE is ignored: a write to a pipe nobody reads any more stops writing to that descriptor
// and the script goes on.

#include "hexdigit.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int ExitBadScript = 99;

int statusFd = -1;
int commandFd = -1;
std::vector<int> auxFds;
bool stdinOpen = true;
bool stdoutOpen = true;
bool stderrOpen = true;

int recStdin = -1;
int recCommand = -1;
int recAux = -1;

[[noreturn]] void fail(const std::string &message)
{
    std::string text = "fakegpg: " + message + "\n";
    if (stderrOpen) {
        ssize_t ignored = ::write(2, text.data(), text.size());
        (void)ignored;
    }
    _exit(ExitBadScript);
}

// Writes everything; on any error (EPIPE above all) the descriptor is given up.
void writeAll(int &fd, const char *data, size_t size)
{
    while (fd >= 0 && size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fd = -1; // stop writing, but keep the descriptor open: the runner sees what it sees
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Record descriptors are never given up silently on a full disk; a lost record would fool a test.
void record(int fd, const char *data, size_t size)
{
    if (fd < 0)
        return;
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(std::string("cannot write a record file: ") + std::strerror(errno));
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

int openRecord(const std::string &dir, const char *name)
{
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("cannot create " + path + ": " + std::strerror(errno));
    return fd;
}

bool parseNumber(const std::string &text, long long *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *value = v;
    return true;
}

std::string unescape(const std::string &in, int lineNo)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= in.size())
            fail("line " + std::to_string(lineNo) + ": backslash at the end of the line");
        switch (in[i]) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            out += '\0';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x': {
            int hi = i + 1 < in.size() ? gpgVESKPlugin::hexDigitValue(in[i + 1]) : -1;
            int lo = i + 2 < in.size() ? gpgVESKPlugin::hexDigitValue(in[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                fail("line " + std::to_string(lineNo) + ": \\x needs two hex digits");
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default:
            fail("line " + std::to_string(lineNo) + ": unknown escape \\" + in[i]);
        }
    }
    return out;
}

void sleepMs(long long ms)
{
    if (ms <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// Reads fd until EOF (or, with untilLf, through the first LF), copying into the record and, for
// echo, to standard output. Reads byte by byte for a line so nothing past the LF is consumed.
void drain(int fd, int rec, bool untilLf, bool echo)
{
    if (fd < 0)
        return;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, untilLf ? 1 : sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (n == 0)
            return;
        record(rec, buf, static_cast<size_t>(n));
        if (echo) {
            int out = stdoutOpen ? 1 : -1;
            writeAll(out, buf, static_cast<size_t>(n));
            if (out < 0)
                stdoutOpen = false;
        }
        if (untilLf && buf[0] == '\n')
            return;
    }
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void writeStream(int which, const std::string &text)
{
    // which: 1 stdout, 2 stderr, 0 status
    if (which == 0) {
        writeAll(statusFd, text.data(), text.size());
        return;
    }
    bool &open = which == 1 ? stdoutOpen : stderrOpen;
    int fd = open ? which : -1;
    writeAll(fd, text.data(), text.size());
    if (fd < 0)
        open = false;
}

void writeRepeated(int which, long long count, const std::string &text)
{
    if (count <= 0 || text.empty())
        return;
    // Batch the copies so a flood of millions of short lines does not cost a syscall each.
    std::string chunk;
    long long perChunk = std::max<long long>(1, 65536 / static_cast<long long>(text.size()));
    if (perChunk > count)
        perChunk = count;
    for (long long i = 0; i < perChunk; ++i)
        chunk += text;
    long long left = count;
    while (left >= perChunk) {
        writeStream(which, chunk);
        left -= perChunk;
    }
    for (long long i = 0; i < left; ++i)
        writeStream(which, text);
}

void recordOpenFds(int rec)
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    int own = ::dirfd(dir);
    std::vector<long long> fds;
    while (struct dirent *e = ::readdir(dir)) {
        long long fd;
        if (parseNumber(e->d_name, &fd) && fd != own && fd != rec)
            fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string text;
    for (long long fd : fds)
        text += std::to_string(fd) + "\n";
    record(rec, text.data(), text.size());
}

bool readFile(const std::string &path, std::string *contents)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        contents->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

int parseFdArg(const char *text)
{
    long long v;
    if (!parseNumber(text, &v) || v < 0 || v > 1000000)
        fail(std::string("bad descriptor number '") + text + "'");
    return static_cast<int>(v);
}

// Splits "N TEXT" for the repeat actions.
void splitCount(const std::string &rest, int lineNo, long long *count, std::string *text)
{
    size_t space = rest.find(' ');
    std::string number = space == std::string::npos ? rest : rest.substr(0, space);
    if (!parseNumber(number, count) || *count < 0)
        fail("line " + std::to_string(lineNo) + ": bad count '" + number + "'");
    *text = space == std::string::npos ? std::string() : unescape(rest.substr(space + 1), lineNo);
}

long long numberArg(const std::string &rest, int lineNo)
{
    long long v;
    if (!parseNumber(rest, &v))
        fail("line " + std::to_string(lineNo) + ": bad number '" + rest + "'");
    return v;
}

std::vector<std::string> arguments;

bool pathExists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void appendLine(const std::string &path, const std::string &text, int lineNo)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("line " + std::to_string(lineNo) + ": cannot open " + path);
    const std::string line = text + "\n";
    // One write with O_APPEND: lines of two fakes running at once never interleave.
    if (::write(fd, line.data(), line.size()) != ssize_t(line.size()))
        fail("line " + std::to_string(lineNo) + ": cannot append to " + path);
    ::close(fd);
}

void runLine(const std::string &line, int lineNo)
{
    size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    long long n = 0;
    std::string text;

    if (word == "status") {
        writeStream(0, "[GNUPG:] " + unescape(rest, lineNo) + "\n");
    } else if (word == "statusraw") {
        writeStream(0, unescape(rest, lineNo));
    } else if (word == "stdout") {
        writeStream(1, unescape(rest, lineNo));
    } else if (word == "stderr") {
        writeStream(2, unescape(rest, lineNo));
    } else if (word == "stdoutfile") {
        if (!readFile(rest, &text))
            fail("line " + std::to_string(lineNo) + ": cannot read " + rest);
        writeStream(1, text);
    } else if (word == "stdoutrepeat") {
        splitCount(rest, lineNo, &n, &text);
        writeRepeated(1, n, text);
    } else if (word == "stderrrepeat") {
        splitCount(rest, lineNo, &n, &text);
        writeRepeated(2, n, text);
    } else if (word == "statusrepeat") {
        splitCount(rest, lineNo, &n, &text);
        writeRepeated(0, n, "[GNUPG:] " + text + "\n");
    } else if (word == "statusrawrepeat") {
        splitCount(rest, lineNo, &n, &text);
        writeRepeated(0, n, text);
    } else if (word == "sleep") {
        sleepMs(numberArg(rest, lineNo));
    } else if (word == "readstdin") {
        if (stdinOpen)
            drain(0, recStdin, false, false);
    } else if (word == "readaux") {
        for (int fd : auxFds)
            drain(fd, recAux, false, false);
    } else if (word == "readcommand") {
        drain(commandFd, recCommand, true, false);
    } else if (word == "readcommandall") {
        drain(commandFd, recCommand, false, false);
    } else if (word == "readcommandbyte") {
        char c = 0;
        ssize_t n;
        while ((n = ::read(commandFd, &c, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1)
            record(recCommand, &c, 1);
    } else if (word == "closestatus") {
        closeFd(statusFd);
    } else if (word == "closecommand") {
        closeFd(commandFd);
    } else if (word == "closeaux") {
        for (int &fd : auxFds)
            closeFd(fd);
    } else if (word == "closestdin") {
        if (stdinOpen)
            ::close(0);
        stdinOpen = false;
    } else if (word == "closestdout") {
        if (stdoutOpen)
            ::close(1);
        stdoutOpen = false;
    } else if (word == "closestderr") {
        if (stderrOpen)
            ::close(2);
        stderrOpen = false;
    } else if (word == "echostdin") {
        if (stdinOpen)
            drain(0, recStdin, false, true);
    } else if (word == "exit") {
        _exit(static_cast<int>(numberArg(rest, lineNo)));
    } else if (word == "kill") {
        int sig = static_cast<int>(numberArg(rest, lineNo));
        ::signal(sig, SIG_DFL);
        ::kill(::getpid(), sig);
        // A signal whose default is to ignore (or to stop) lets us come back here: go on.
    } else if (word == "ignoresignal") {
        ::signal(static_cast<int>(numberArg(rest, lineNo)), SIG_IGN);
    } else if (word == "hang") {
        for (;;)
            ::pause();
    } else if (word == "spawnchild") {
        long long ms = numberArg(rest, lineNo);
        pid_t pid = ::fork();
        if (pid < 0)
            fail(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            sleepMs(ms);
            _exit(0);
        }
    } else if (word == "ifarg") {
        const size_t end = rest.find(' ');
        if (end == std::string::npos)
            fail("line " + std::to_string(lineNo) + ": ifarg needs an action");
        const std::string wanted = rest.substr(0, end);
        for (const std::string &a : arguments) {
            if (a == wanted) {
                runLine(rest.substr(end + 1), lineNo);
                break;
            }
        }
    } else if (word == "iffile") {
        const size_t end = rest.find(' ');
        if (end == std::string::npos)
            fail("line " + std::to_string(lineNo) + ": iffile needs an action");
        if (pathExists(rest.substr(0, end)))
            runLine(rest.substr(end + 1), lineNo);
    } else if (word == "waitfile") {
        while (!pathExists(rest))
            sleepMs(10);
    } else if (word == "append") {
        const size_t end = rest.find(' ');
        appendLine(rest.substr(0, end),
                   end == std::string::npos ? std::string() : unescape(rest.substr(end + 1), lineNo), lineNo);
    } else {
        fail("line " + std::to_string(lineNo) + ": unknown action '" + word + "'");
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);

    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        arguments.push_back(a);
        if (std::strcmp(a, "--status-fd") == 0 && i + 1 < argc)
            statusFd = parseFdArg(argv[++i]);
        else if (std::strncmp(a, "--status-fd=", 12) == 0)
            statusFd = parseFdArg(a + 12);
        else if (std::strcmp(a, "--command-fd") == 0 && i + 1 < argc)
            commandFd = parseFdArg(argv[++i]);
        else if (std::strncmp(a, "--command-fd=", 13) == 0)
            commandFd = parseFdArg(a + 13);
        else if (a[0] == '-' && a[1] == '&' && a[2] != '\0')
            auxFds.push_back(parseFdArg(a + 2));
    }

    if (const char *dir = std::getenv("FAKEGPG_RECORD"); dir && *dir) {
        const std::string d = dir;
        int fds = openRecord(d, "fds");
        recordOpenFds(fds);
        ::close(fds);
        int args = openRecord(d, "args");
        for (int i = 1; i < argc; ++i) {
            record(args, argv[i], std::strlen(argv[i]));
            record(args, "\n", 1);
        }
        ::close(args);
        int pidRec = openRecord(d, "pid");
        std::string pid = std::to_string(::getpid()) + "\n";
        record(pidRec, pid.data(), pid.size());
        ::close(pidRec);
        recStdin = openRecord(d, "stdin");
        recCommand = openRecord(d, "command");
        recAux = openRecord(d, "aux");
    }

    std::string script;
    if (const char *path = std::getenv("FAKEGPG_SCRIPT"); path && *path) {
        if (!readFile(path, &script))
            fail(std::string("cannot read the script ") + path + ": " + std::strerror(errno));
    }

    int lineNo = 0;
    size_t pos = 0;
    while (pos < script.size()) {
        size_t end = script.find('\n', pos);
        if (end == std::string::npos)
            end = script.size();
        std::string line = script.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        runLine(line, lineNo);
    }
    return 0;
}
