// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_TESTS_CLIRUN_H
#define VESK_TESTS_CLIRUN_H

// What the tests of vesk-pgp share: the program run as a process without a terminal, the data they
// feed it, and what they look for afterwards.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace CliRun {

// Runs without a controlling terminal, as in CI, so that a prompt can never wait for a person
// at the terminal that runs the tests.
class NoTerminalProcess : public QProcess
{
public:
    NoTerminalProcess()
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        setChildProcessModifier([] { ::setsid(); });
#endif
    }

protected:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    void setupChildProcess() override
    {
        ::setsid();
    }
#endif
};

struct Run
{
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// /bin/sh -c script in env, without a terminal; *signal (when given) is the signal that ended it,
// 0 when none did.
inline Run runShell(const QString &script, const QProcessEnvironment &env, int *signal = nullptr)
{
    NoTerminalProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("/bin/sh"), QStringList() << QStringLiteral("-c") << script);
    Run r;
    if (!p.waitForStarted() || !p.waitForFinished(120000))
        return r;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    if (signal)
        *signal = p.exitStatus() == QProcess::CrashExit ? p.exitCode() : 0;
    return r;
}

// Bytes that do not compress: gpg's compression must not make a large message small.
inline QByteArray noise(qint64 size)
{
    QByteArray out(int(size), Qt::Uninitialized);
    quint64 x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < out.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = char(x >> 24);
    }
    return out;
}

// The names in a folder, to see that no temporary file was left behind.
inline QStringList namesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                               QDir::Name);
}

// The size of the biggest file in dir that process pid has open, named or not (an unnamed
// temporary file shows as "dir/#inode (deleted)"); -1 when it has none open there.
inline qint64 writtenInto(qint64 pid, const QString &dir)
{
    const QByteArray fds = "/proc/" + QByteArray::number(pid) + "/fd";
    const QByteArray prefix = QFile::encodeName(dir) + '/';
    qint64 biggest = -1;
    for (const QString &fd :
         QDir(QString::fromLatin1(fds)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QByteArray path = fds + '/' + fd.toLatin1();
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.constData(), target, sizeof target);
        struct stat st;
        if (n > 0 && QByteArray(target, int(n)).startsWith(prefix) && ::stat(path.constData(), &st) == 0)
            biggest = qMax(biggest, qint64(st.st_size));
    }
    return biggest;
}

} // namespace CliRun

#endif
