// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_GNUPG_THROWAWAYHOME_H
#define VESK_GNUPG_THROWAWAYHOME_H

// A GnuPG home that lives only as long as its owner. Header-only on purpose: the plug-in, vesk-pgp,
// the test support and the benchmarks all use it, and vesk-pgp links nothing but the host library.
// It needs Qt Core and nothing else of this project.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gnupgHome {

// A private (mode 700) directory <temp>/<prefix>XXXXXX used as a GnuPG home. It records its owner
// (process id and start time, with the pid namespace and the boot those belong to) in the file
// "owner", so that a home whose process died without cleaning up (SIGKILL, power cut) can be told
// apart from a live one and removed by removeAbandoned(). A process id means something only in its
// own pid namespace: the temporary folder may be shared with a container of the same user.
// remove(), also run by the destructor, stops the home's daemons by the one rule of stopDaemons()
// and then deletes the tree.
class ThrowawayHome
{
public:
    // Keep prefix short: gpg-agent puts its sockets into the home, and a socket path holds 107 bytes.
    // gpgProgram selects the GnuPG installation whose gpgconf and gpg-connect-agent stop the daemons.
    explicit ThrowawayHome(const QString &prefix, const QString &gpgProgram = QStringLiteral("gpg"))
        : m_gpg(gpgProgram)
    {
        const QByteArray templ = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + prefix) + "XXXXXX";
#ifdef Q_OS_UNIX
        QByteArray buffer = templ;
        if (!::mkdtemp(buffer.data()))
            return;
        m_path = QFile::decodeName(buffer);
#else
        for (int n = 0; n < 100 && m_path.isEmpty(); ++n) {
            const QString candidate = QFile::decodeName(templ.left(templ.size() - 6)) +
                                      QString::number(QCoreApplication::applicationPid() * 100 + n, 36);
            if (QDir().mkdir(candidate))
                m_path = candidate;
        }
        if (m_path.isEmpty())
            return;
#endif
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (!writeFile(QStringLiteral("owner"), ownerRecord(QCoreApplication::applicationPid()))) {
            QDir(m_path).removeRecursively();
            m_path.clear();
        }
    }

    ~ThrowawayHome()
    {
        remove();
    }

    ThrowawayHome(const ThrowawayHome &) = delete;
    ThrowawayHome &operator=(const ThrowawayHome &) = delete;

    bool isValid() const
    {
        return !m_path.isEmpty();
    }
    QString path() const
    {
        return m_path;
    }

    // Writes a file below the home (mode 600, parent folders made private); false on any failure.
    bool writeFile(const QString &relativePath, const QByteArray &contents) const
    {
        if (m_path.isEmpty())
            return false;
        const QString file = m_path + QLatin1Char('/') + relativePath;
        const QString dir = QFileInfo(file).absolutePath();
        if (!QDir().mkpath(dir))
            return false;
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        return f.write(contents) == contents.size() && f.flush();
    }

    // Runs gpg with --homedir path() --batch --no-tty and the arguments; input goes to its standard
    // input. The exit code, or -1 when gpg could not run, crashed or outlived timeoutMs (it is killed).
    int gpg(const QStringList &arguments, const QByteArray &input = QByteArray(), QByteArray *out = nullptr,
            QByteArray *err = nullptr, int timeoutMs = 120000) const
    {
        return run(m_gpg,
                   QStringList() << QStringLiteral("--homedir") << m_path << QStringLiteral("--batch")
                                 << QStringLiteral("--no-tty") << arguments,
                   input, out, err, timeoutMs);
    }

    // Deletes every secret key the home's agent keeps on disk, for a caller done with them.
    void discardSecretKeys() const
    {
        if (!m_path.isEmpty())
            QDir(m_path + QStringLiteral("/private-keys-v1.d")).removeRecursively();
    }

    // Stops the daemons, then deletes the home. Does nothing the second time.
    void remove()
    {
        if (m_path.isEmpty())
            return;
        stopDaemons(m_path, m_gpg);
        QDir(m_path).removeRecursively();
        m_path.clear();
    }

    // The one rule for stopping a home's daemons: ask the agent for its process id (without starting
    // one), have gpgconf kill every daemon, then wait (at most 2 s) until the agent's socket in the
    // home is gone and the process has ended. The agent acknowledges the kill before it has removed
    // its sockets and exited; deleting the home meanwhile races with its own clean-up and can leave
    // the directory, or the agent, behind.
    static void stopDaemons(const QString &home, const QString &gpgProgram = QStringLiteral("gpg"))
    {
        const qint64 agent = agentPid(home, gpgProgram);
        run(tool(gpgProgram, QStringLiteral("gpgconf")),
            QStringList() << QStringLiteral("--homedir") << home << QStringLiteral("--kill")
                          << QStringLiteral("all"),
            QByteArray(), nullptr, nullptr, 20000);
        const QString socket = home + QStringLiteral("/S.gpg-agent");
        const QDeadlineTimer deadline(2000);
        while (!deadline.hasExpired() && (QFileInfo::exists(socket) || !processGone(agent)))
            QThread::msleep(10);
    }

    // Removes, agent first, every <temp>/<prefix>* home of this user whose owner is provably dead:
    // recorded in an earlier boot, or in this boot and this pid namespace by a process that no
    // longer exists. Homes of another pid namespace (its process ids are not ours to look up), homes
    // without a full owner record (being made right now, made by an older version, or not made by
    // this class) and anything not a private directory of this user are left alone. Returns how
    // many were removed.
    static int removeAbandoned(const QString &prefix, const QString &gpgProgram = QStringLiteral("gpg"))
    {
        int removed = 0;
#ifdef Q_OS_UNIX
        const QDir temp(QDir::tempPath());
        const QStringList names = temp.entryList(QStringList(prefix + QLatin1Char('*')),
                                                 QDir::Dirs | QDir::Hidden | QDir::NoSymLinks);
        for (const QString &name : names) {
            const QString home = temp.filePath(name);
            struct stat st;
            if (::lstat(QFile::encodeName(home).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
                continue;
            QFile record(home + QStringLiteral("/owner"));
            if (!record.open(QIODevice::ReadOnly))
                continue;
            if (!ownerProvablyDead(record.read(256)))
                continue;
            stopDaemons(home, gpgProgram);
            if (QDir(home).removeRecursively())
                ++removed;
        }
#else
        Q_UNUSED(prefix);
        Q_UNUSED(gpgProgram);
#endif
        return removed;
    }

    // "pid start-time pid-namespace boot-id\n" of a process of this pid namespace: with the start
    // time a reused process id does not pass for the owner. A process that does not exist, or has
    // ended and is not yet reaped, has the start time "-"; what cannot be read is "?".
    static QByteArray ownerRecord(qint64 pid)
    {
        return processStart(pid) + ' ' + pidNamespace() + ' ' + bootId() + '\n';
    }

    // The pid namespace of this process ("4026531836"), "?" when it cannot be read.
    static QByteArray pidNamespace()
    {
#ifdef Q_OS_UNIX
        // A link "pid:[4026531836]".
        const QByteArray link = QFile::encodeName(QFile::symLinkTarget(QStringLiteral("/proc/self/ns/pid")));
        const int open = link.indexOf('[');
        const int close = link.indexOf(']');
        if (open >= 0 && close > open + 1)
            return link.mid(open + 1, close - open - 1);
#endif
        return "?";
    }

    // This boot of the kernel, shared by every namespace on it; "?" when it cannot be read.
    static QByteArray bootId()
    {
        QFile f(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray id = f.read(64).trimmed();
            if (!id.isEmpty() && !id.contains(' '))
                return id;
        }
        return "?";
    }

private:
    // "pid start-time" as seen in this pid namespace.
    static QByteArray processStart(qint64 pid)
    {
        QByteArray start = "-";
#ifdef Q_OS_UNIX
        if (::kill(pid_t(pid), 0) == 0 || errno == EPERM) {
            start = "?";
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (stat.open(QIODevice::ReadOnly)) {
                // "pid (comm) state ppid ...": comm may hold anything, so count fields after the last ')'.
                const QByteArray line = stat.readAll();
                const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
                // Field 22 of the whole line, the start time, is the 20th after the command name. A
                // killed process waits as a zombie until its parent (init, often slow) reaps it:
                // it has ended all the same.
                if (fields.value(0) == "Z" || fields.value(0) == "X")
                    start = "-";
                else if (fields.size() > 19)
                    start = fields.at(19);
            }
        }
#endif
        return QByteArray::number(pid) + ' ' + start;
    }

    // Only what this process can prove: an owner of an earlier boot is gone with it; one of this
    // boot and this pid namespace is gone when its process is (ended, or its id taken by another).
    static bool ownerProvablyDead(const QByteArray &owner)
    {
        if (!owner.endsWith('\n'))
            return false;
        const QList<QByteArray> fields = owner.trimmed().split(' ');
        if (fields.size() != 4)
            return false;
        bool ok = false;
        const qint64 pid = fields.at(0).toLongLong(&ok);
        if (!ok || pid <= 0)
            return false;
        const QByteArray boot = bootId();
        if (boot == "?" || fields.at(3) == "?")
            return false;
        if (fields.at(3) != boot)
            return true;
        const QByteArray ns = pidNamespace();
        if (ns == "?" || fields.at(2) != ns)
            return false;
        const QByteArray now = processStart(pid);
        return now.endsWith(" -") || now != fields.at(0) + ' ' + fields.at(1);
    }

    // A tool of the same installation as gpgProgram.
    static QString tool(const QString &gpgProgram, const QString &name)
    {
        const QString file = gpgProgram.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)
                                 ? name + QLatin1String(".exe")
                                 : name;
        if (!gpgProgram.contains(QLatin1Char('/')) && !gpgProgram.contains(QLatin1Char('\\')))
            return file;
        return QFileInfo(gpgProgram).absolutePath() + QLatin1Char('/') + file;
    }

    static int run(const QString &program, const QStringList &arguments, const QByteArray &input,
                   QByteArray *out, QByteArray *err, int timeoutMs)
    {
        QProcess p;
        p.start(program, arguments);
        if (!p.waitForStarted(timeoutMs))
            return -1;
        if (!input.isEmpty())
            p.write(input);
        p.closeWriteChannel();
        const bool ended = p.waitForFinished(timeoutMs);
        if (!ended) {
            p.kill();
            p.waitForFinished(5000);
        }
        if (out)
            *out = p.readAllStandardOutput();
        if (err)
            *err = p.readAllStandardError();
        if (!ended || p.exitStatus() != QProcess::NormalExit)
            return -1;
        return p.exitCode();
    }

    // The agent serving home, asked without starting one; 0 when none runs.
    static qint64 agentPid(const QString &home, const QString &gpgProgram)
    {
        QByteArray out;
        run(tool(gpgProgram, QStringLiteral("gpg-connect-agent")),
            QStringList() << QStringLiteral("--homedir") << home << QStringLiteral("--no-autostart")
                          << QStringLiteral("getinfo pid") << QStringLiteral("/bye"),
            QByteArray(), &out, nullptr, 10000);
        for (const QByteArray &line : out.split('\n')) {
            if (line.startsWith("D "))
                return line.mid(2).trimmed().toLongLong();
        }
        return 0;
    }

    // True once the process has ended. The agent is a daemon reparented to init, which may reap it
    // late, so a zombie counts as ended.
    static bool processGone(qint64 pid)
    {
        if (pid <= 0)
            return true;
#ifdef Q_OS_UNIX
        if (::kill(pid_t(pid), 0) != 0)
            return errno == ESRCH;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray fields = stat.readAll();
        const int end = fields.lastIndexOf(')');
        return end >= 0 && fields.mid(end + 2, 1) == "Z";
#else
        return true; // Windows: the socket going is the sign we have
#endif
    }

    QString m_gpg;
    QString m_path;
};

} // namespace gnupgHome

#endif
