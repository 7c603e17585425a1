// SPDX-License-Identifier: LGPL-2.1-or-later
#include "terminal.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// State the signal handler reads to put the terminal back: written before the handler is
// installed, read only inside it.
volatile sig_atomic_t g_restoreFd = -1;
struct termios g_savedTermios;
struct sigaction g_oldInt, g_oldTerm, g_oldHup;

void restoreTerminalAndReraise(int sig)
{
    // Async-signal context: only tcsetattr, sigaction and raise.
    if (g_restoreFd >= 0)
        tcsetattr(g_restoreFd, TCSAFLUSH, &g_savedTermios);
    struct sigaction dfl;
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    dfl.sa_flags = 0;
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

// Keeps echo off for the life of the object and puts the terminal back in every way out.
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
        struct sigaction sa;
        sa.sa_handler = restoreTerminalAndReraise;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGINT, &sa, &g_oldInt);
        sigaction(SIGTERM, &sa, &g_oldTerm);
        sigaction(SIGHUP, &sa, &g_oldHup);
        tcsetattr(fd, TCSAFLUSH, &t);
        m_fd = fd;
    }
    ~EchoOff()
    {
        if (m_fd < 0)
            return;
        tcsetattr(m_fd, TCSAFLUSH, &g_savedTermios);
        sigaction(SIGINT, &g_oldInt, nullptr);
        sigaction(SIGTERM, &g_oldTerm, nullptr);
        sigaction(SIGHUP, &g_oldHup, nullptr);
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

int g_stopPipe[2] = {-1, -1};
struct sigaction g_stopOldInt, g_stopOldTerm;

void stopSignalHandler(int sig)
{
    const char c = char(sig);
    const int saved = errno;
    if (::write(g_stopPipe[1], &c, 1) < 0) {
        // Nothing can be done in a signal handler; the pipe is only full when a stop is pending.
    }
    errno = saved;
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

bool readLine(int fd, VESK::SecureArray *line)
{
    *line = VESK::SecureArray();
    bool any = false;
    for (;;) {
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

bool askTerminal(const QString &prompt, bool hidden, VESK::SecureArray *answer)
{
    Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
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
    if (g_stopPipe[0] >= 0 || ::pipe(g_stopPipe) != 0)
        return;
    for (int fd : g_stopPipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction sa;
    sa.sa_handler = stopSignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &g_stopOldInt);
    sigaction(SIGTERM, &sa, &g_stopOldTerm);
    m_notifier = new QSocketNotifier(g_stopPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::readPipe);
}

StopSignals::~StopSignals()
{
    if (!m_notifier)
        return;
    sigaction(SIGINT, &g_stopOldInt, nullptr);
    sigaction(SIGTERM, &g_stopOldTerm, nullptr);
    delete m_notifier;
    ::close(g_stopPipe[0]);
    ::close(g_stopPipe[1]);
    g_stopPipe[0] = g_stopPipe[1] = -1;
}

bool StopSignals::isValid() const
{
    return m_notifier != nullptr;
}

void StopSignals::readPipe()
{
    char c = 0;
    int last = 0;
    while (::read(g_stopPipe[0], &c, 1) == 1)
        last = c;
    if (last)
        Q_EMIT stopRequested(last);
}
