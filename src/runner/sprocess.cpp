#include "sprocess.h"

#include <fcntl.h>

namespace gpgVESKPlugin {

SProcess::SProcess(QObject *parent)
    : QProcess(parent)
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
}

} // namespace gpgVESKPlugin
