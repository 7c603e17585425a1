// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sprocess.h"

#include <fcntl.h>

namespace gpgVESKPlugin {

SProcess::SProcess(QObject *parent) : QProcess(parent)
{
}

SProcess::~SProcess() = default;

void SProcess::setInheritedDescriptors(const QVector<int> &fds)
{
    m_inheritedFds = fds;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    setChildProcessModifier([this] { makeInheritedDescriptorsInheritable(); });
#endif
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
void SProcess::setupChildProcess()
{
    makeInheritedDescriptorsInheritable();
}
#endif

// Runs in the child after fork, before exec: async-signal-safe calls only, no allocation, no locks.
void SProcess::makeInheritedDescriptorsInheritable() const
{
    const int *fd = m_inheritedFds.constData();
    const int *end = fd + m_inheritedFds.size();
    for (; fd != end; ++fd)
        ::fcntl(*fd, F_SETFD, 0);
#ifdef F_SETPIPE_SZ
    // Larger pipes for the message data: with the default 64 KiB gpg and the host take turns in
    // small steps. A refusal (a lower system limit) leaves the pipe as it was.
    ::fcntl(0, F_SETPIPE_SZ, 1 << 20);
    ::fcntl(1, F_SETPIPE_SZ, 1 << 20);
#endif
}

} // namespace gpgVESKPlugin
