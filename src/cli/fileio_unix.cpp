// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fileio.h"

#include "format.h"
#include "terminal.h"

#include <QDir>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <utility>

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

// The descriptor that /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N stand for, -1 for any
// other name: written to as the descriptor it is, so that the link is never followed.
int descriptorOfName(const QByteArray &name)
{
    if (name == "/dev/stdout")
        return 1;
    if (name == "/dev/stderr")
        return 2;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!name.startsWith(prefix))
            continue;
        const QByteArray digits = name.mid(int(std::strlen(prefix)));
        bool ok = false;
        const int fd = digits.toInt(&ok);
        return ok && fd >= 0 && digits == QByteArray::number(fd) ? fd : -1;
    }
    return -1;
}

// .BASE.XXXXXX with six random characters; BASE cut so that the name stays a valid one.
QByteArray temporaryNameFor(const QByteArray &base)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray name = "." + base.left(NAME_MAX - 8) + ".";
    for (int i = 0; i < 6; ++i)
        name += chars[QRandomGenerator::system()->bounded(int(sizeof chars - 1))];
    return name;
}

// Links an unnamed file (O_TMPFILE) as name in dir. Without the right to link by descriptor
// (CAP_DAC_READ_SEARCH), the kernel lets its /proc link be followed instead.
int linkDescriptor(int fd, int dir, const char *name)
{
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT && errno != EPERM)
        return -1;
    const QByteArray proc = "/proc/self/fd/" + QByteArray::number(fd);
    return ::linkat(AT_FDCWD, proc.constData(), dir, name, AT_SYMLINK_FOLLOW);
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

// A symbolic link is followed only when it cannot be another user's trap: ours, or root's (the
// system's), or else the folder owner's in a folder nobody else may write into. Kept whatever
// the system's protected_symlinks says, and for every component, where the kernel looks at the
// last one only.
bool mayFollowLink(const struct stat &folder, uid_t owner)
{
    if (owner == ::geteuid() || owner == 0)
        return true;
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != 0)
        return false;
    return owner == folder.st_uid;
}

constexpr long ProcSuperMagic = 0x9fa0;

// A path walked one component at a time: each is opened with O_PATH|O_NOFOLLOW from "/" (or the
// current folder) and the folder it sits in, so that no link is followed by the kernel on our
// behalf. A link that passes mayFollowLink() is read from its own descriptor and its target
// walked the same way; /proc's links (fd/N, cwd, ...) name no path and are left to the kernel,
// once the rule has passed them.
class PathWalk
{
public:
    enum Last {
        Folder, // every component is a folder: dir() is the last one
        File    // the last component is left in base(), after the links at it were followed
    };
    PathWalk() = default;
    ~PathWalk() { reset(-1); }
    PathWalk(const PathWalk &) = delete;
    PathWalk &operator=(const PathWalk &) = delete;

    // False with error() set (an errno), or with error() 0 and refused() naming the link that was
    // not followed.
    bool walk(const QByteArray &path, Last last)
    {
        m_err = 0;
        m_refused.clear();
        m_base.clear();
        m_kernelFollows = false;
        m_refusedIsFile = false;
        m_todo.clear();
        if (!start(path.startsWith('/')))
            return false;
        push(path);
        int links = 0;
        while (!m_todo.isEmpty()) {
            const QByteArray c = m_todo.takeLast();
            const QByteArray shown = joined(m_shown, c);
            const bool isLast = m_todo.isEmpty();
            if (last == File && isLast) {
                const int fd = ::openat(m_dir, c.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0 && errno != ENOENT)
                    return error(errno);
                struct stat st;
                const bool link = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
                if (!link) {
                    if (fd >= 0)
                        ::close(fd);
                    m_base = c; // the caller opens it, and meets a link that came meanwhile
                    return true;
                }
                if (!follow(fd, st, c, shown, true, &links))
                    return false;
                if (m_kernelFollows)
                    return true;
                continue;
            }
            int fd = ::openat(m_dir, c.constData(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                reset(fd);
                m_shown = shown;
                continue;
            }
            if (errno != ENOTDIR && errno != ELOOP)
                return error(errno);
            fd = ::openat(m_dir, c.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || ::fstat(fd, &st) != 0) {
                const int err = errno;
                if (fd >= 0)
                    ::close(fd);
                return error(err);
            }
            if (!S_ISLNK(st.st_mode)) {
                ::close(fd);
                return error(ENOTDIR);
            }
            if (!follow(fd, st, c, shown, false, &links))
                return false;
            if (m_kernelFollows) {
                m_kernelFollows = false;
                fd = ::openat(m_dir, c.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0)
                    return error(errno);
                reset(fd);
                m_shown = shown;
            }
        }
        if (last == File)
            m_base = ".";
        return true;
    }

    int dir() const { return m_dir; }
    // Takes the folder's descriptor from the walk.
    int takeDir() { return std::exchange(m_dir, -1); }
    const QByteArray &base() const { return m_base; }
    // The last component is one of /proc's links, to be opened without O_NOFOLLOW.
    bool kernelFollows() const { return m_kernelFollows; }
    int error() const { return m_err; }
    // The link not followed, as the path reads up to it.
    const QByteArray &refused() const { return m_refused; }
    // The link not followed stands where a file is looked for, not a folder.
    bool refusedIsFile() const { return m_refusedIsFile; }

private:
    bool start(bool absolute)
    {
        const int fd = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return error(errno);
        reset(fd);
        m_shown = absolute ? QByteArray("/") : QByteArray();
        return true;
    }
    // Queues path's components; a path that ends in "/" names a folder, whose "." is kept.
    void push(const QByteArray &path)
    {
        const QList<QByteArray> parts = path.split('/');
        if (path.endsWith('/') && path != "/")
            m_todo.append(QByteArray("."));
        for (int i = int(parts.size()) - 1; i >= 0; --i) {
            if (!parts.at(i).isEmpty() && parts.at(i) != ".")
                m_todo.append(parts.at(i));
        }
    }
    static QByteArray joined(const QByteArray &folder, const QByteArray &c)
    {
        if (folder.isEmpty())
            return c;
        return folder.endsWith('/') ? folder + c : folder + '/' + c;
    }
    // The link fd (O_PATH, taken over) named c in the current folder, where a file is looked for
    // when atFile.
    bool follow(int fd, const struct stat &st, const QByteArray &c, const QByteArray &shown, bool atFile,
                int *links)
    {
        struct stat folder;
        if (::fstat(m_dir, &folder) != 0) {
            const int err = errno;
            ::close(fd);
            return error(err);
        }
        if (!mayFollowLink(folder, st.st_uid)) {
            ::close(fd);
            m_refused = shown;
            m_refusedIsFile = atFile;
            return false;
        }
        if (++*links > 40) {
            ::close(fd);
            return error(ELOOP);
        }
        struct statfs fs;
        if (::fstatfs(fd, &fs) == 0 && long(fs.f_type) == ProcSuperMagic) {
            ::close(fd);
            m_kernelFollows = true;
            m_base = c;
            return true;
        }
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlinkat(fd, "", target.data(), size_t(target.size()));
        const int err = errno;
        ::close(fd);
        if (n < 0)
            return error(err);
        if (n >= ssize_t(target.size()))
            return error(ENAMETOOLONG);
        target.resize(int(n));
        if (target.startsWith('/') && !start(true))
            return false;
        push(target);
        if (m_todo.isEmpty())
            m_todo.append(QByteArray("."));
        return true;
    }
    bool error(int err)
    {
        m_err = err;
        return false;
    }
    void reset(int fd)
    {
        if (m_dir >= 0)
            ::close(m_dir);
        m_dir = fd;
    }

    int m_dir = -1;
    int m_err = 0;
    QByteArray m_shown; // the current folder as the path reads
    QByteArray m_base;
    QByteArray m_refused;
    QList<QByteArray> m_todo; // the components still to walk, the next one last
    bool m_kernelFollows = false;
    bool m_refusedIsFile = false;
};

// Why the walk ended, for a message on name.
QString walkProblem(const PathWalk &walk, const QByteArray &name, bool input)
{
    if (walk.error() != 0) {
        return QStringLiteral("%1 %2: %3")
            .arg(input ? QStringLiteral("cannot read") : QStringLiteral("cannot write"),
                 shownFileName(name, input), systemText(walk.error()));
    }
    const QString what = walk.refusedIsFile() ? QStringLiteral("file") : QStringLiteral("folder");
    const QString why =
        QStringLiteral("%1 is a symbolic link that belongs to another user; name the %2 itself")
            .arg(Format::escapedBytes(walk.refused()), what);
    return walk.refused() == name ? why : QStringLiteral("%1: %2").arg(shownFileName(name, input), why);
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
        // The same care as for an output: a file named through another user's link in a shared
        // folder is not the file the user meant, and may be one only we can read.
        PathWalk walk;
        if (!walk.walk(name, PathWalk::File)) {
            *error = walkProblem(walk, name, true);
            return false;
        }
        m_fd = ::openat(walk.dir(), walk.base().constData(),
                        O_RDONLY | O_CLOEXEC | O_NOCTTY | (walk.kernelFollows() ? 0 : O_NOFOLLOW));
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
    if (m_dir >= 0)
        ::close(m_dir);
}

bool OutputFile::fail(const QString &what, int err, QString *error) const
{
    *error = QStringLiteral("%1 %2: %3").arg(what, shownFileName(m_name, false), systemText(err));
    return false;
}

bool OutputFile::refuse(const QString &why, QString *error) const
{
    *error = why.arg(shownFileName(m_name, false));
    return false;
}

bool OutputFile::open(const QByteArray &name, const Options &options, QString *error)
{
    m_name = name;
    m_overwrite = options.overwrite;
    const int stream = isStandardStream(name) ? 1 : descriptorOfName(name);
    if (stream >= 0) {
        if (!Terminal::isOpenDescriptor(stream))
            return fail(QStringLiteral("cannot write"), EBADF, error);
        m_toStdout = true;
        m_fd = stream;
        return !options.holdUntilCommit || holdInTemporaryFile(error);
    }

    // The folder is held open, so that every later step (the checks, the write, the final name)
    // acts in the same folder even when a path above it changes meanwhile. It is reached one
    // component at a time, through no link another user may have planted.
    m_base = baseOf(name);
    if (m_base.isEmpty() || m_base == "." || m_base == "..")
        return fail(QStringLiteral("cannot write"), EISDIR, error);
    PathWalk walk;
    if (!walk.walk(directoryOf(name), PathWalk::Folder)) {
        *error = walkProblem(walk, name, false);
        return false;
    }
    m_dir = walk.takeDir();
    struct stat folder;
    if (::fstat(m_dir, &folder) != 0)
        return fail(QStringLiteral("cannot write"), errno, error);
    struct stat st;
    const bool exists = ::fstatat(m_dir, m_base.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        return fail(QStringLiteral("cannot write"), errno, error);
    if (exists && S_ISLNK(st.st_mode))
        return refuse(QStringLiteral("%1 is a symbolic link; name the file itself"), error);
    if (exists && options.input && options.input->hasIdentity() && st.st_dev == options.input->device() &&
        st.st_ino == options.input->inode())
        return refuse(QStringLiteral("%1 is the input file; write the result elsewhere"), error);
    if (exists && S_ISDIR(st.st_mode))
        return fail(QStringLiteral("cannot write"), EISDIR, error);
    // What another user put into a folder that others may write into is a trap until shown
    // otherwise: the kernel's protected_fifos and protected_regular rules, kept whatever the
    // system's setting. A file of another user is replaced only in a folder of our own.
    const uid_t me = ::geteuid();
    const bool foreign = exists && st.st_uid != me;
    const bool sharedFolder = (folder.st_mode & S_ISVTX) != 0 && folder.st_uid != st.st_uid;
    if (exists && !S_ISREG(st.st_mode)) {
        if (foreign && sharedFolder)
            return refuse(QStringLiteral("%1 belongs to another user; write the result elsewhere"), error);
        if (!openNode(st, error))
            return false;
        return !options.holdUntilCommit || holdInTemporaryFile(error);
    }
    if (exists && !options.overwrite)
        return refuse(QStringLiteral("%1 exists; use --yes to overwrite"), error);
    if (foreign && folder.st_uid != me)
        return refuse(QStringLiteral("%1 belongs to another user; write the result elsewhere"), error);
    // Only the permission bits of a file of our own carry over: never set-id or sticky bits, and
    // never what another user chose.
    if (exists && !foreign) {
        m_mode = st.st_mode & 0777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        m_mode = 0666 & ~mask;
    }
    return openReplacement(error);
}

bool OutputFile::openNode(const struct stat &st, QString *error)
{
    // Without O_NONBLOCK, opening a FIFO waits for a reader inside the kernel, where a stop signal
    // cannot end it; a device may wait for its line the same way.
    for (;;) {
        m_fd = ::openat(m_dir, m_base.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
        if (m_fd >= 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != ENXIO || !S_ISFIFO(st.st_mode))
            return fail(QStringLiteral("cannot write"), errno, error);
        if (StopSignals::pending()) {
            *error = QStringLiteral("interrupted");
            return false;
        }
        ::poll(nullptr, 0, 100); // no reader yet
    }
    m_ownTarget = true;
    struct stat now;
    if (::fstat(m_fd, &now) != 0)
        return fail(QStringLiteral("cannot write"), errno, error);
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        return refuse(QStringLiteral("%1 was replaced while it was opened; try again"), error);
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(QStringLiteral("cannot write"), errno, error);
    return true;
}

bool OutputFile::openReplacement(QString *error)
{
    // An unnamed file is named only once it is whole, so that nothing is left behind by a kill.
#ifdef O_TMPFILE
    m_fd = ::openat(m_dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (m_fd >= 0) {
        m_unnamed = true;
        m_replace = true;
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return fail(QStringLiteral("cannot write"), errno, error);
#endif
    int err = 0;
    if (!nameTemporaryFile(&err))
        return fail(QStringLiteral("cannot write"), err, error);
    m_replace = true;
    return true;
}

bool OutputFile::nameTemporaryFile(int *err)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = temporaryNameFor(m_base);
        // Listed before it exists, so that a second stop signal at any moment finds it.
        m_tempSlot = TemporaryNames::add(m_dir, name);
        if (m_tempSlot < 0) {
            *err = EMFILE;
            return false;
        }
        int rc;
        if (m_fd >= 0) {
            rc = linkDescriptor(m_fd, m_dir, name.constData());
        } else {
            rc = m_fd =
                ::openat(m_dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }
        if (rc >= 0) {
            m_tempName = name;
            return true;
        }
        *err = errno;
        TemporaryNames::remove(m_tempSlot);
        m_tempSlot = -1;
        if (*err != EEXIST)
            return false;
    }
    return false;
}

void OutputFile::forgetTemporaryName()
{
    TemporaryNames::remove(m_tempSlot);
    m_tempSlot = -1;
    m_tempName.clear();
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
    const bool done = commitReplacement(error);
    discard();
    return done;
}

bool OutputFile::commitReplacement(QString *error)
{
    if (::fchmod(m_fd, m_mode) != 0)
        return fail(QStringLiteral("cannot write"), errno, error);
    if (m_unnamed && !m_overwrite) {
        // The name is taken only when it is still free.
        if (linkDescriptor(m_fd, m_dir, m_base.constData()) == 0)
            return ::close(std::exchange(m_fd, -1)) == 0 ||
                   fail(QStringLiteral("cannot write"), errno, error);
        if (errno == EEXIST)
            return refuse(QStringLiteral("%1 exists; use --yes to overwrite"), error);
        return fail(QStringLiteral("cannot write"), errno, error);
    }
    // A link cannot replace a name: the whole file gets a fresh name of its own, renamed over
    // the target at once.
    int err = 0;
    if (m_unnamed && !nameTemporaryFile(&err))
        return fail(QStringLiteral("cannot write"), err, error);
    if (::close(std::exchange(m_fd, -1)) != 0)
        return fail(QStringLiteral("cannot write"), errno, error);
    if (m_overwrite) {
        if (::renameat(m_dir, m_tempName.constData(), m_dir, m_base.constData()) != 0)
            return fail(QStringLiteral("cannot write"), errno, error);
        forgetTemporaryName();
        return true;
    }
    // A file made under the name meanwhile is not replaced either.
    if (::linkat(m_dir, m_tempName.constData(), m_dir, m_base.constData(), 0) == 0)
        return true; // discard() removes the temporary name
    const int linkErr = errno;
    struct stat st;
    if (linkErr == EEXIST || ::fstatat(m_dir, m_base.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return refuse(QStringLiteral("%1 exists; use --yes to overwrite"), error);
    // A file system without hard links: the name was free a moment ago.
    if (linkErr != EPERM && linkErr != EOPNOTSUPP && linkErr != ENOSYS)
        return fail(QStringLiteral("cannot write"), linkErr, error);
    if (::renameat(m_dir, m_tempName.constData(), m_dir, m_base.constData()) != 0)
        return fail(QStringLiteral("cannot write"), errno, error);
    forgetTemporaryName();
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
        ::unlinkat(m_dir, m_tempName.constData(), 0);
    forgetTemporaryName();
    m_replace = false;
    m_unnamed = false;
}

bool haveSpareDescriptors(int needed, int *spare)
{
    // Taken and given back at once: nothing else runs yet that could take them meanwhile. "/"
    // is there even where /dev is not.
    int taken[256];
    int count = 0;
    const int first = ::open("/", O_PATH | O_CLOEXEC);
    if (first >= 0)
        taken[count++] = first;
    while (first >= 0 && count < needed && count < int(sizeof taken / sizeof taken[0])) {
        const int fd = ::fcntl(first, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            break;
        taken[count++] = fd;
    }
    for (int i = 0; i < count; ++i)
        ::close(taken[i]);
    if (spare)
        *spare = count;
    return count >= needed;
}
