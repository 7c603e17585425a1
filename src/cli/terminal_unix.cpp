// SPDX-License-Identifier: LGPL-2.1-or-later
#include "terminal.h"

#include <vesk/synchronizer.h>

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace {

// State the signal handler reads: written before a handler can run, read only inside it.
volatile sig_atomic_t g_restoreFd = -1;
struct termios g_savedTermios;
volatile sig_atomic_t g_pendingSignal = 0;
StopSignals *g_stopInstance = nullptr;
int g_stopPipe[2] = {-1, -1};
const int StopSignalList[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_stopOld[3];

// A slot's folder is -1 when free and -2 while its name is being written; the handler only
// reads slots with a folder.
struct TemporaryName
{
    std::atomic<int> dir{-1};
    char name[NAME_MAX + 1];
};
TemporaryName g_temporaryNames[16];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the table");

void removeTemporaryNames()
{
    for (TemporaryName &t : g_temporaryNames) {
        const int dir = t.dir.load(std::memory_order_acquire);
        if (dir >= 0)
            unlinkat(dir, t.name, 0);
    }
}

void putTerminalBack()
{
    if (g_restoreFd >= 0)
        tcsetattr(g_restoreFd, TCSAFLUSH, &g_savedTermios);
}

void stopSignalHandler(int sig)
{
    // Async-signal context: only write, unlinkat, tcsetattr, sigaction and raise.
    const int saved = errno;
    if (g_pendingSignal != 0) {
        // Asked twice: the clean end is taking too long, or hangs.
        removeTemporaryNames();
        putTerminalBack();
        struct sigaction dfl;
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        dfl.sa_flags = 0;
        sigaction(sig, &dfl, nullptr);
        raise(sig);
        return;
    }
    g_pendingSignal = sig;
    const char c = char(sig);
    if (::write(g_stopPipe[1], &c, 1) < 0) {
        // Nothing can be done in a signal handler; the flag is set all the same.
    }
    errno = saved;
}

// Keeps echo off for the life of the object; a stop signal ends the read, so the destructor puts
// the terminal back in every way out (and the handler does, when a second signal kills us).
class EchoOff
{
public:
    explicit EchoOff(int fd)
    {
        if (tcgetattr(fd, &g_savedTermios) != 0)
            return;
        struct termios t = g_savedTermios;
        t.c_lflag &= ~tcflag_t(ECHO);
        t.c_lflag |= ECHONL;
        g_restoreFd = fd;
        tcsetattr(fd, TCSAFLUSH, &t);
        m_fd = fd;
    }
    ~EchoOff()
    {
        if (m_fd < 0)
            return;
        tcsetattr(m_fd, TCSAFLUSH, &g_savedTermios);
        g_restoreFd = -1;
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    int m_fd = -1;
};

class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

void writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= n;
    }
}

} // namespace

namespace Terminal {

bool isTerminal(int fd)
{
    return ::isatty(fd) == 1;
}

bool isOpenDescriptor(int fd)
{
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

QString terminalName()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (!isTerminal(fd))
            continue;
        if (const char *name = ::ttyname(fd))
            return QString::fromLocal8Bit(name);
    }
    return QString();
}

void keepFromChildren(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool readLine(int fd, VESK::SecureArray *line)
{
    *line = VESK::SecureArray();
    bool any = false;
    for (;;) {
        // Waits in short steps, so that a stop signal ends a prompt nobody answers.
        struct pollfd pfd = {fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 200);
        if (g_pendingSignal != 0)
            return false;
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        any = true;
        if (c == '\n')
            break;
        line->append(c);
    }
    if (line->size() > 0 && line->at(line->size() - 1) == '\r')
        line->resize(line->size() - 1);
    return any;
}

bool askTerminal(const QString &prompt, bool hidden, VESK::SecureArray *answer, bool *noTerminal)
{
    Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (noTerminal)
        *noTerminal = tty.get() < 0;
    if (tty.get() < 0)
        return false;
    // Starts on a clean line even when a progress bar is drawn there.
    writeAll(tty.get(), "\r\033[K" + prompt.toLocal8Bit());
    bool ok;
    if (hidden) {
        EchoOff echoOff(tty.get());
        ok = readLine(tty.get(), answer);
    } else {
        ok = readLine(tty.get(), answer);
    }
    return ok;
}

} // namespace Terminal

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    if (g_stopPipe[0] >= 0 || ::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_pendingSignal = 0;
    struct sigaction sa;
    sa.sa_handler = stopSignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
        sigaction(StopSignalList[i], &sa, &g_stopOld[i]);
    m_notifier = new QSocketNotifier(g_stopPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::readPipe);
    g_stopInstance = this;
}

StopSignals *StopSignals::instance()
{
    return g_stopInstance;
}

StopSignals::~StopSignals()
{
    if (!m_notifier)
        return;
    g_stopInstance = nullptr;
    for (int i = 0; i < 3; ++i)
        sigaction(StopSignalList[i], &g_stopOld[i], nullptr);
    delete m_notifier;
    ::close(g_stopPipe[0]);
    ::close(g_stopPipe[1]);
    g_stopPipe[0] = g_stopPipe[1] = -1;
}

bool StopSignals::isValid() const
{
    return m_notifier != nullptr;
}

int StopSignals::pending()
{
    return g_pendingSignal;
}

void StopSignals::clearPending()
{
    g_pendingSignal = 0;
}

void StopSignals::exitWithPendingSignal()
{
    const int sig = g_pendingSignal;
    if (sig == 0)
        return;
    VESK::Synchronizer::requestStop();
    std::fflush(stdout);
    std::fflush(stderr);
    struct sigaction dfl;
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    dfl.sa_flags = 0;
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig); // not reached
}

void StopSignals::readPipe()
{
    char c = 0;
    while (::read(g_stopPipe[0], &c, 1) == 1) {
    }
    if (!g_pendingSignal)
        return;
    // Ends every gpg the plug-in started and every blocking call in progress, before anything
    // else: a gpg left to finish (a delete waiting for a lock) would act after the user cancelled.
    VESK::Synchronizer::requestStop();
    Q_EMIT stopRequested(g_pendingSignal);
}

namespace TemporaryNames {

int add(int dirFd, const QByteArray &name)
{
    if (dirFd < 0 || name.isEmpty() || name.size() > NAME_MAX)
        return -1;
    for (int i = 0; i < int(sizeof g_temporaryNames / sizeof g_temporaryNames[0]); ++i) {
        TemporaryName &t = g_temporaryNames[i];
        int expected = -1;
        if (!t.dir.compare_exchange_strong(expected, -2))
            continue;
        std::memcpy(t.name, name.constData(), size_t(name.size()));
        t.name[name.size()] = '\0';
        t.dir.store(dirFd, std::memory_order_release);
        return i;
    }
    return -1;
}

void remove(int slot)
{
    if (slot >= 0 && slot < int(sizeof g_temporaryNames / sizeof g_temporaryNames[0]))
        g_temporaryNames[slot].dir.store(-1, std::memory_order_release);
}

} // namespace TemporaryNames
