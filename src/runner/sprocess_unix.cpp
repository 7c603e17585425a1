// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sprocess.h"

#include "processreaper.h"

#include <fcntl.h>
#include <unistd.h>

namespace gpgVESKPlugin {

SProcess::SProcess(QObject *parent) : QProcess(parent)
{
    // The child's standard input and error are the runner's pipes: QProcess leaves 0 and 2 as
    // they are, and the child's set-up below replaces them. Standard output stays QProcess's.
    setInputChannelMode(QProcess::ForwardedInputChannel);
    setProcessChannelMode(QProcess::ForwardedErrorChannel);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    setChildProcessModifier([this] { prepareChild(); });
#endif
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
    // The set-up makes system calls only: it may run in a vfork child, which spares copying this
    // process's page tables for every gpg.
    setUnixProcessParameters(QProcess::UnixProcessFlag::UseVFork);
#endif
}

SProcess::~SProcess()
{
    ProcessReaper::untrack(this);
}

void SProcess::setInheritedDescriptors(const QVector<int> &fds)
{
    m_inheritedFds = fds;
}

void SProcess::setStandardDescriptors(int in, int out, int err)
{
    m_standardFds[0] = in;
    m_standardFds[1] = out;
    m_standardFds[2] = err;
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
void SProcess::setupChildProcess()
{
    prepareChild();
}
#endif

// Runs in the child after fork (or vfork), before exec: async-signal-safe calls only, no
// allocation, no locks, nothing written to memory.
void SProcess::prepareChild() const
{
    const int *fd = m_inheritedFds.constData();
    const int *end = fd + m_inheritedFds.size();
    for (; fd != end; ++fd)
        ::fcntl(*fd, F_SETFD, 0);
    // dup2 gives the new descriptor without close-on-exec; the pipe ends it copies keep theirs and
    // are gone at exec.
    for (int n = 0; n < 3; ++n) {
        if (m_standardFds[n] >= 0)
            ::dup2(m_standardFds[n], n);
    }
#ifdef F_SETPIPE_SZ
    // A larger pipe for the output: with the default 64 KiB gpg and the host take turns in small
    // steps. A refusal (a lower system limit) leaves the pipe as it was.
    ::fcntl(1, F_SETPIPE_SZ, 1 << 20);
#endif
}

} // namespace gpgVESKPlugin
