// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lockhandles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace gpgVESKPlugin {

namespace {

// Works out which home a gpg run used and clears from it the handle and lock files that a gpg
// ended by a signal left there. removeLockHandles reads the directory once, sorts the names into
// handles and possible locks, and unlinks after the scan. A handle must have the right name
// (isHandleName), be a regular file and hold the right text (holdsHandleText), while a lock counts
// through sharing a handle's inode. Checks and removals go through one directory descriptor, so
// they stay in the same directory even if its path is renamed meanwhile.
const QByteArray HandlePrefix = QByteArrayLiteral(".#lk0x");

bool isHexDigits(const QByteArray &s)
{
    // The loop below would accept an empty address, so it is refused here.
    if (s.isEmpty())
        return false;
    for (const char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// ".#lk0x<hex>.<node>.<pid>" exactly: the node name may hold dots, the address and the pid do not.
bool isHandleName(const QByteArray &name, const QByteArray &node, const QByteArray &pid)
{
    if (!name.startsWith(HandlePrefix))
        return false;
    // For node "box.lan" and pid 42 the tail is ".box.lan.42", and ".#lk0x55d0.box.lan.42" leaves
    // "55d0" to be checked for hex digits.
    const QByteArray tail = '.' + node + '.' + pid;
    if (!name.endsWith(tail))
        return false;
    return isHexDigits(name.mid(HandlePrefix.size(), name.size() - HandlePrefix.size() - tail.size()));
}

// What gpg writes into a handle: its pid right-aligned in ten places, a line feed, its node name,
// a line feed.
bool holdsHandleText(int dirFd, const char *name, const QByteArray &node, const QByteArray &pid)
{
    // Should the entry have changed since its fstatat, O_NOFOLLOW refuses a symbolic link and
    // O_NONBLOCK keeps the open from waiting on a FIFO.
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char buf[512];
    ssize_t got;
    do {
        got = ::read(fd, buf, sizeof buf);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    // A full buffer means that the file may go on, so it is not taken for a handle.
    if (got <= 0 || got == ssize_t(sizeof buf))
        return false;
    // The closing line feed yields a third, empty part: "        42\nbox\n" gives "        42",
    // "box" and "".
    const QList<QByteArray> lines = QByteArray(buf, int(got)).split('\n');
    return lines.size() == 3 && lines.at(0).trimmed() == pid && lines.at(1) == node && lines.at(2).isEmpty();
}

QByteArray nodeName()
{
    utsname u{};
    if (::uname(&u) != 0)
        return QByteArrayLiteral("unknown");
    return QByteArray(u.nodename);
}

} // namespace

QString gnupgHomeOf(const QStringList &arguments)
{
    const QString option = QStringLiteral("--homedir");
    for (qsizetype n = 0; n < arguments.size(); ++n) {
        const QString &a = arguments.at(n);
        if (a == option && n + 1 < arguments.size())
            return arguments.at(n + 1);
        if (a.startsWith(option + QLatin1Char('=')))
            return a.mid(option.size() + 1);
    }
    const QString env = qEnvironmentVariable("GNUPGHOME");
    if (!env.isEmpty())
        return env;
    return QDir::homePath() + QLatin1String("/.gnupg");
}

int removeLockHandles(const QString &dir, qint64 pid)
{
    if (dir.isEmpty() || pid <= 0)
        return 0;
    const int dirFd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    // On success the stream owns dirFd and closedir() closes it; only after a failure is it closed
    // directly.
    DIR *d = ::fdopendir(dirFd);
    if (!d) {
        ::close(dirFd);
        return 0;
    }
    const QByteArray node = nodeName();
    const QByteArray pidText = QByteArray::number(pid);

    struct Entry
    {
        QByteArray name;
        struct stat st;
    };
    QList<Entry> handles, locks;
    while (dirent *e = ::readdir(d)) {
        const QByteArray name(e->d_name);
        const bool handle = isHandleName(name, node, pidText);
        if (!handle && !name.endsWith(".lock"))
            continue;
        Entry entry{name, {}};
        if (::fstatat(dirFd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry.st.st_mode))
            continue;
        // A lock is a hard link to its handle, so a ".lock" file with a single link cannot be one.
        if (handle && holdsHandleText(dirFd, e->d_name, node, pidText))
            handles.append(entry);
        else if (!handle && entry.st.st_nlink > 1)
            locks.append(entry);
    }

    int removed = 0;
    for (const Entry &h : std::as_const(handles)) {
        // A lock the gpg held when it died is a second name of its handle.
        for (const Entry &l : std::as_const(locks)) {
            // Inode numbers are unique within one device only, hence both comparisons.
            if (l.st.st_dev == h.st.st_dev && l.st.st_ino == h.st.st_ino &&
                ::unlinkat(dirFd, l.name.constData(), 0) == 0)
                ++removed;
        }
        if (::unlinkat(dirFd, h.name.constData(), 0) == 0)
            ++removed;
    }
    ::closedir(d);
    return removed;
}

} // namespace gpgVESKPlugin
