// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fileio.h"

#include "format.h"
#include "terminal.h"

#include <QDir>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 CopyChunk = 64 * 1024;

QString systemText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

bool writeAllFd(int fd, const char *p, qint64 n, int *err)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, size_t(qMin<qint64>(n, 1 << 20)));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            *err = w < 0 ? errno : EIO;
            return false;
        }
        p += w;
        n -= w;
    }
    return true;
}

QByteArray directoryOf(const QByteArray &name)
{
    const int slash = name.lastIndexOf('/');
    if (slash < 0)
        return QByteArray(".");
    return slash == 0 ? QByteArray("/") : name.left(slash);
}

QByteArray baseOf(const QByteArray &name)
{
    return name.mid(name.lastIndexOf('/') + 1);
}

// An unnamed file only we can read: O_TMPFILE where the file system has it, otherwise a named one
// removed at once.
int unnamedTemporaryFile(int *err)
{
    QByteArray dir = qgetenv("TMPDIR");
    if (dir.isEmpty())
        dir = "/tmp";
#ifdef O_TMPFILE
    const int fd = ::open(dir.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
#endif
    QByteArray templ = dir + "/vesk-pgp-XXXXXX";
    const int named = ::mkostemp(templ.data(), O_CLOEXEC);
    if (named < 0) {
        *err = errno;
        return -1;
    }
    ::unlink(templ.constData());
    return named;
}

} // namespace

bool isStandardStream(const QByteArray &name)
{
    return name.isEmpty() || name == "-";
}

QString shownFileName(const QByteArray &name, bool input)
{
    if (isStandardStream(name))
        return input ? QStringLiteral("standard input") : QStringLiteral("standard output");
    return Format::escapedBytes(name);
}

InputFile::~InputFile()
{
    if (m_ownFd && m_fd >= 0)
        ::close(m_fd);
}

bool InputFile::open(const QByteArray &name, QString *error)
{
    m_name = name;
    if (isStandardStream(name)) {
        m_fd = 0;
    } else {
        m_fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (m_fd < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(shownFileName(name, true), systemText(errno));
            return false;
        }
        m_ownFd = true;
    }
    struct stat st;
    if (::fstat(m_fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = QStringLiteral("cannot read %1: %2").arg(shownFileName(name, true), systemText(EISDIR));
            return false;
        }
        // A file whose size the system does not know (/proc) is read like a pipe.
        m_size = S_ISREG(st.st_mode) && st.st_size > 0 ? qint64(st.st_size) : -1;
        m_dev = st.st_dev;
        m_ino = st.st_ino;
        m_haveIdentity = S_ISREG(st.st_mode);
    }
    return true;
}

void InputFile::openBytes(const QByteArray &data)
{
    m_bytes = data;
    m_size = data.size();
}

bool InputFile::isReady() const
{
    if (waitableDescriptor() < 0)
        return true;
    struct pollfd pfd = {m_fd, POLLIN, 0};
    return ::poll(&pfd, 1, 0) != 0;
}

QByteArray InputFile::read(qint64 max, bool *ok, QString *error)
{
    if (m_fd < 0) {
        *ok = true;
        const QByteArray part = m_bytes.mid(int(m_bytesRead), int(max));
        m_bytesRead += part.size();
        return part;
    }
    while (!isReady()) {
        if (StopSignals::pending()) {
            *ok = false;
            *error = QStringLiteral("interrupted");
            return QByteArray();
        }
        struct pollfd pfd = {m_fd, POLLIN, 0};
        ::poll(&pfd, 1, 200);
    }
    QByteArray buf(int(max), Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(m_fd, buf.data(), size_t(max));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *ok = false;
            *error = QStringLiteral("cannot read %1: %2").arg(shownFileName(m_name, true), systemText(errno));
            return QByteArray();
        }
        *ok = true;
        buf.resize(int(n));
        return buf;
    }
}

bool InputFile::readAll(QByteArray *data, QString *error)
{
    data->clear();
    for (;;) {
        bool ok = false;
        const QByteArray chunk = read(CopyChunk, &ok, error);
        if (!ok)
            return false;
        if (chunk.isEmpty())
            return true;
        data->append(chunk);
    }
}

OutputFile::~OutputFile()
{
    discard();
}

bool OutputFile::fail(const QString &what, int err, QString *error) const
{
    *error = QStringLiteral("%1 %2: %3").arg(what, shownFileName(m_name, false), systemText(err));
    return false;
}

bool OutputFile::open(const QByteArray &name, const Options &options, QString *error)
{
    m_name = name;
    m_overwrite = options.overwrite;
    if (isStandardStream(name)) {
        m_toStdout = true;
        m_fd = 1;
        return !options.holdUntilCommit || holdInTemporaryFile(error);
    }

    struct stat st;
    const bool exists = ::stat(name.constData(), &st) == 0;
    if (!exists && errno != ENOENT)
        return fail(QStringLiteral("cannot write"), errno, error);
    if (exists && options.input && options.input->hasIdentity() && st.st_dev == options.input->device() &&
        st.st_ino == options.input->inode()) {
        *error = QStringLiteral("%1 is the input file; write the result elsewhere")
                     .arg(shownFileName(name, false));
        return false;
    }
    if (exists && S_ISDIR(st.st_mode))
        return fail(QStringLiteral("cannot write"), EISDIR, error);
    if (exists && !S_ISREG(st.st_mode)) {
        // A device, a FIFO or a socket stays what it is: the result goes into it.
        m_fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (m_fd < 0)
            return fail(QStringLiteral("cannot write"), errno, error);
        m_ownTarget = true;
        return !options.holdUntilCommit || holdInTemporaryFile(error);
    }
    if (exists && !options.overwrite) {
        *error = QStringLiteral("%1 exists; use --yes to overwrite").arg(shownFileName(name, false));
        return false;
    }
    if (exists) {
        m_mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        m_mode = 0666 & ~mask;
    }
    QByteArray templ = directoryOf(name) + "/." + baseOf(name) + ".XXXXXX";
    m_fd = ::mkostemp(templ.data(), O_CLOEXEC); // mode 600: nobody else reads a partial result
    if (m_fd < 0)
        return fail(QStringLiteral("cannot write"), errno, error);
    m_tempName = templ;
    m_replace = true;
    return true;
}

bool OutputFile::holdInTemporaryFile(QString *error)
{
    int err = 0;
    const int spool = unnamedTemporaryFile(&err);
    if (spool < 0) {
        *error = QStringLiteral("cannot make a temporary file: %1").arg(systemText(err));
        return false;
    }
    m_target = m_fd;
    m_fd = spool;
    m_held = true;
    return true;
}

bool OutputFile::sendHeld(bool *copied, int *err)
{
    *copied = false;
    bool any = false;
    for (;;) {
        const ssize_t n = ::sendfile(m_target, m_fd, nullptr, size_t(1) << 30);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Nothing sent yet: the target takes ordinary writes instead.
            if (!any && (errno == EINVAL || errno == ENOSYS))
                return true;
            *err = errno;
            return false;
        }
        if (n == 0) {
            *copied = true;
            return true;
        }
        any = true;
    }
}

bool OutputFile::write(const QByteArray &data, QString *error)
{
    int err = 0;
    if (!writeAllFd(m_fd, data.constData(), data.size(), &err))
        return fail(QStringLiteral("cannot write"), err, error);
    return true;
}

bool OutputFile::commit(QString *error)
{
    int err = 0;
    if (m_held) {
        if (::lseek(m_fd, 0, SEEK_SET) != 0)
            return fail(QStringLiteral("cannot write"), errno, error);
        // The kernel copies from the page cache straight into the target; a target it cannot send
        // to (one opened for appending, say) gets the copy through our buffer.
        bool copied = false;
        if (!sendHeld(&copied, &err))
            return fail(QStringLiteral("cannot write"), err, error);
        QByteArray buf(copied ? 0 : int(CopyChunk), Qt::Uninitialized);
        while (!copied) {
            const ssize_t n = ::read(m_fd, buf.data(), size_t(buf.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(QStringLiteral("cannot write"), errno, error);
            if (n == 0)
                break;
            if (!writeAllFd(m_target, buf.constData(), n, &err))
                return fail(QStringLiteral("cannot write"), err, error);
        }
        ::close(m_fd);
        m_fd = m_target;
        m_target = -1;
        m_held = false;
        return true;
    }
    if (!m_replace)
        return true;
    if (::fchmod(m_fd, m_mode) != 0 || ::close(m_fd) != 0) {
        err = errno;
        m_fd = -1;
        return fail(QStringLiteral("cannot write"), err, error);
    }
    m_fd = -1;
    if (m_overwrite) {
        if (::rename(m_tempName.constData(), m_name.constData()) != 0)
            return fail(QStringLiteral("cannot write"), errno, error);
    } else {
        // A file made under the name meanwhile is not replaced either.
        if (::link(m_tempName.constData(), m_name.constData()) != 0) {
            const int linkErr = errno;
            struct stat st;
            if (linkErr == EEXIST || ::lstat(m_name.constData(), &st) == 0) {
                *error =
                    QStringLiteral("%1 exists; use --yes to overwrite").arg(shownFileName(m_name, false));
                return false;
            }
            // A file system without hard links: the name was free a moment ago.
            if (linkErr != EPERM && linkErr != EOPNOTSUPP && linkErr != ENOSYS)
                return fail(QStringLiteral("cannot write"), linkErr, error);
            if (::rename(m_tempName.constData(), m_name.constData()) != 0)
                return fail(QStringLiteral("cannot write"), errno, error);
        } else {
            ::unlink(m_tempName.constData());
        }
    }
    m_tempName.clear();
    m_replace = false;
    return true;
}

void OutputFile::discard()
{
    if (m_held)
        ::close(m_fd);
    else if (m_fd >= 0 && (m_replace || m_ownTarget))
        ::close(m_fd);
    if (m_held && m_ownTarget && m_target >= 0)
        ::close(m_target);
    m_fd = -1;
    m_target = -1;
    m_held = false;
    m_ownTarget = false;
    if (!m_tempName.isEmpty())
        ::unlink(m_tempName.constData());
    m_tempName.clear();
    m_replace = false;
}
