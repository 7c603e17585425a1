// SPDX-License-Identifier: LGPL-2.1-or-later
#include "spool_p.h"

#include <QDir>
#include <QFile>
#include <QIODevice>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QTemporaryFile>
#endif

namespace VESK {

namespace {

constexpr qint64 ChunkSize = 64 * 1024;

} // namespace

#ifdef Q_OS_UNIX

struct Spool::File
{
    int fd = -1;
    ~File()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // A file nobody else can reach: unnamed from the start where the system allows it, otherwise
    // made exclusively (mode 600, a fresh name nobody planted) and unlinked at once.
    bool open(bool unnamedFirst, QString *error)
    {
        // Empty when TMPDIR names a folder that does not exist: never "/" in its place.
        const QString tempPath = QDir::tempPath();
        if (tempPath.isEmpty()) {
            *error =
                QStringLiteral("cannot make a private file: the temporary folder (TMPDIR) does not exist");
            return false;
        }
        const QByteArray dir = QFile::encodeName(tempPath);
#ifdef O_TMPFILE
        // O_EXCL: the file can never be given a name later. A file system without unnamed files
        // (EOPNOTSUPP, EISDIR on old kernels) takes the other way.
        if (unnamedFirst)
            fd = ::open(dir.constData(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0)
            return true;
#else
        Q_UNUSED(unnamedFirst);
#endif
        QByteArray name = dir + "/vesk-spool-XXXXXX";
        fd = ::mkstemp(name.data());
        if (fd < 0) {
            *error = QStringLiteral("cannot make a private file in %1: %2")
                         .arg(tempPath, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        ::unlink(name.constData());
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return true;
    }

    bool write(const char *data, qint64 size, QString *error)
    {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size_t(size));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                *error = QStringLiteral("cannot keep the output aside: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(n < 0 ? errno : ENOSPC)));
                return false;
            }
            data += n;
            size -= n;
        }
        return true;
    }

    // Copies the file from its start to out.
    bool copyTo(QIODevice *out, const bool *stop, QString *error)
    {
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            *error = QStringLiteral("cannot read the output kept aside: %1")
                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        QByteArray buffer(ChunkSize, Qt::Uninitialized);
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = QStringLiteral("cannot read the output kept aside: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(errno)));
                return false;
            }
            if (n == 0 || (stop && *stop))
                return true;
            if (out->write(buffer.constData(), n) != n) {
                *error = QStringLiteral("cannot write the output: %1").arg(out->errorString());
                return false;
            }
        }
    }
};

#else

struct Spool::File
{
    QTemporaryFile f;

    bool open(bool, QString *error)
    {
        if (f.open())
            return true;
        *error = QStringLiteral("cannot make a private file: %1").arg(f.errorString());
        return false;
    }

    bool write(const char *data, qint64 size, QString *error)
    {
        if (f.write(data, size) == size)
            return true;
        *error = QStringLiteral("cannot keep the output aside: %1").arg(f.errorString());
        return false;
    }

    bool copyTo(QIODevice *out, const bool *stop, QString *error)
    {
        if (!f.seek(0)) {
            *error = QStringLiteral("cannot read the output kept aside: %1").arg(f.errorString());
            return false;
        }
        while (!f.atEnd() && !(stop && *stop)) {
            const QByteArray chunk = f.read(ChunkSize);
            if (chunk.isEmpty()) {
                *error = QStringLiteral("cannot read the output kept aside: %1").arg(f.errorString());
                return false;
            }
            if (out->write(chunk) != chunk.size()) {
                *error = QStringLiteral("cannot write the output: %1").arg(out->errorString());
                return false;
            }
        }
        return true;
    }
};

#endif

Spool::Spool(qint64 memoryBound, bool unnamedFirst) : memoryBound(memoryBound), unnamedFirst(unnamedFirst)
{
}

Spool::~Spool() = default;

bool Spool::inFile() const
{
    return file != nullptr;
}

bool Spool::append(const QByteArray &data)
{
    if (data.isEmpty())
        return true;
    if (limit > 0 && total + qint64(data.size()) > limit) {
        over = true;
        error = QStringLiteral("the output is larger than the limit of %1 bytes").arg(limit);
        return false;
    }
    if (!file && memory.size() + qint64(data.size()) > memoryBound && !moveToFile())
        return false;
    if (file && !file->write(data.constData(), data.size(), &error))
        return false;
    if (!file)
        memory += data;
    total += data.size();
    return true;
}

bool Spool::moveToFile()
{
    auto f = std::make_unique<File>();
    if (!f->open(unnamedFirst, &error) || !f->write(memory.constData(), memory.size(), &error))
        return false;
    file = std::move(f);
    memory = QByteArray();
    return true;
}

bool Spool::releaseTo(QIODevice *out, const bool *stop)
{
    bool ok = true;
    if (file) {
        ok = file->copyTo(out, stop, &error);
    } else if (out->write(memory) != memory.size()) {
        error = QStringLiteral("cannot write the output: %1").arg(out->errorString());
        ok = false;
    }
    discard();
    return ok;
}

void Spool::discard()
{
    file.reset();
    memory = QByteArray();
    total = 0;
}

} // namespace VESK
