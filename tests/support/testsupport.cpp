// SPDX-License-Identifier: LGPL-2.1-or-later
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport {

namespace {

// gpg-agent puts its sockets into the home (there is no /run/user here); sun_path holds 108 bytes.
constexpr int MaxSocketPath = 107;
// The sizeof counts the terminating zero, hence the minus one. The leading slash is part of the
// name, so it is 20 bytes long and a directory path may take at most 107 - 20 = 87 bytes.
constexpr int LongestSocketName = int(sizeof "/S.gpg-agent.browser") - 1;

// Returns an empty string when the directory cannot be made; FakeGpg takes that as its invalid
// state.
QString makeTempDir()
{
    // mkdtemp overwrites the six X in place, so the template has to be a writable byte array.
    // Being encoded already, its size is in bytes, the unit of the socket limit.
    QByteArray templ = QFile::encodeName(QDir::tempPath() + QStringLiteral("/vg-XXXXXX"));
    if (templ.size() + LongestSocketName > MaxSocketPath)
        qWarning("TestSupport: %s is too long a temporary path for gpg-agent's sockets; set TMPDIR",
                 templ.constData());
    if (!::mkdtemp(templ.data()))
        return QString();
    ::chmod(templ.constData(), 0700);
    return QFile::decodeName(templ);
}

// Copies the contents of from into to, which must already exist, and calls itself for each
// subdirectory. It stops at the first failure and leaves the partial copy for the caller to
// remove.
bool copyTree(const QString &from, const QString &to)
{
    QDir src(from);
    const QFileInfoList entries =
        src.entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &fi : entries) {
        const QString target = to + QLatin1Char('/') + fi.fileName();
        if (fi.isDir()) {
            if (!QDir().mkdir(target))
                return false;
            ::chmod(QFile::encodeName(target).constData(), 0700);
            if (!copyTree(fi.filePath(), target))
                return false;
        } else {
            if (!QFile::copy(fi.filePath(), target))
                return false;
            // QFile::copy carries the source's permissions over, so a read-only fixture file would
            // stay read-only in the copy. Owner read and write lets gpg change it.
            QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner);
        }
    }
    return true;
}

// Names that snapshot() skips: they come and go or change as gpg and its daemons run, and would
// show up as differences although no key or setting changed.
bool isLeftOut(const QString &name)
{
    return name.startsWith(QLatin1String("S.")) || name.endsWith(QLatin1String(".lock")) ||
           name.startsWith(QLatin1String(".#lk")) || name == QLatin1String("random_seed");
}

// Puts a saved variable back. The had flag keeps "was not set" apart from "was set to nothing",
// which the value alone would blur.
void setEnv(const char *name, bool had, const QByteArray &value)
{
    if (had)
        qputenv(name, value);
    else
        qunsetenv(name);
}

// A file that cannot be opened reads as empty, so callers cannot tell it from a file without
// contents.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

} // namespace

// An empty m_path marks the home as invalid: isValid(), gpg() and snapshot() go by it. It stays
// empty when there is no directory and is cleared again when the copy fails.
TestHome::TestHome(bool empty) : m_home(QStringLiteral("vg-"))
{
    m_path = m_home.path();
    if (m_path.isEmpty())
        return;
    if (m_path.toLocal8Bit().size() + LongestSocketName > MaxSocketPath)
        qWarning("TestSupport: %s is too long a temporary path for gpg-agent's sockets; set TMPDIR",
                 qPrintable(m_path));
    const QString home = fixturePath() + QStringLiteral("/home");
    bool ok;
    if (empty) {
        ok =
            QFile::copy(home + QStringLiteral("/gpg.conf"), m_path + QStringLiteral("/gpg.conf")) &&
            QFile::copy(home + QStringLiteral("/gpg-agent.conf"), m_path + QStringLiteral("/gpg-agent.conf"));
        QFile::setPermissions(m_path + QStringLiteral("/gpg.conf"), QFile::ReadOwner | QFile::WriteOwner);
        QFile::setPermissions(m_path + QStringLiteral("/gpg-agent.conf"),
                              QFile::ReadOwner | QFile::WriteOwner);
    } else {
        ok = copyTree(home, m_path);
    }
    // A half-copied home would make tests fail in confusing ways, so it is dropped as a whole.
    if (!ok) {
        qWarning("TestHome: cannot copy the fixture home %s", qPrintable(home));
        m_home.remove();
        m_path.clear();
        return;
    }
    // gpg-sq makes its certificate store from the home's keyring on its first run there, and a
    // second gpg-sq beside that run fails with "The database file is locked" (exit 1, no status
    // line): made once here, as a user's first gpg-sq command would, before any test starts several.
    // An empty home stays empty.
    if (!empty && gpgIsSequoia())
        runProgram(QStringLiteral("gpg"),
                   {QStringLiteral("--homedir"), m_path, QStringLiteral("--list-keys")}, QByteArray(),
                   nullptr, nullptr, 30000);
}

// The body runs before m_home is destroyed, so GNUPGHOME has its old value back by the time the
// home is torn down.
TestHome::~TestHome()
{
    if (m_exported)
        setEnv("GNUPGHOME", m_hadGnupgHome, m_oldGnupgHome);
}

bool TestHome::isValid() const
{
    return !m_path.isEmpty();
}

QString TestHome::path() const
{
    return m_path;
}

void TestHome::setAsGnupgHome()
{
    // Only the first call saves the old value. A second one would otherwise save this home's own
    // path, and the destructor would restore that.
    if (!m_exported) {
        m_hadGnupgHome = qEnvironmentVariableIsSet("GNUPGHOME");
        m_oldGnupgHome = qgetenv("GNUPGHOME");
        m_exported = true;
    }
    qputenv("GNUPGHOME", QFile::encodeName(m_path));
}

// Passing --homedir makes this work without setAsGnupgHome(). The run is limited to 60 seconds,
// and a timeout gives -1 as well.
int TestHome::gpg(const QStringList &arguments, const QByteArray &input, QByteArray *out,
                  QByteArray *err) const
{
    if (m_path.isEmpty())
        return -1;
    QStringList args;
    args << QStringLiteral("--homedir") << m_path << QStringLiteral("--batch") << QStringLiteral("--no-tty");
    args += arguments;
    return runProgram(QStringLiteral("gpg"), args, input, out, err, 60000);
}

// Keys are paths relative to the home, so snapshots compare by file whatever the temporary
// directory is called.
QMap<QString, QByteArray> TestHome::snapshot() const
{
    QMap<QString, QByteArray> files;
    if (m_path.isEmpty())
        return files;
    QDirIterator it(m_path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir root(m_path);
    while (it.hasNext()) {
        const QString file = it.next();
        if (isLeftOut(it.fileName()))
            continue;
        struct stat st;
        // lstat does not follow links, so symbolic links, sockets and pipes are passed over, as is
        // a file that vanished since it was listed.
        if (::lstat(QFile::encodeName(file).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        files.insert(root.relativeFilePath(file), readFile(file));
    }
    return files;
}

QString fakeGpgPath()
{
    return QFile::decodeName(VESK_FAKEGPG_PATH);
}

QString fixturePath()
{
    return QFile::decodeName(VESK_FIXTURE_DIR);
}

bool gpgIsSequoia()
{
    // The first call decides for the whole process: whichever gpg PATH names then is the one
    // asked, and later changes to PATH do not alter the answer. If gpg cannot be run, the output
    // is empty and the answer is false.
    static const bool sequoia = [] {
        QByteArray out;
        runProgram(QStringLiteral("gpg"), {QStringLiteral("--version")}, QByteArray(), &out, nullptr, 30000);
        // "gpg (GnuPG-compatible Sequoia Chameleon) 2.2.40", the spaces in the name no-break ones.
        return out.left(out.indexOf('\n')).contains("Sequoia");
    }();
    return sequoia;
}

bool gpgAsksSymmetricPassphraseFirst()
{
    static const bool first = [] {
        QByteArray out;
        runProgram(QStringLiteral("gpg"), {QStringLiteral("--version")}, QByteArray(), &out, nullptr, 30000);
        // The version is the last word of the first line: "gpg (GnuPG) 2.4.7" gives 2, 4, 7 and so
        // true, while 2.2.40 gives false. Empty output yields fewer than two parts, hence also
        // false.
        const QList<QByteArray> version = out.left(out.indexOf('\n')).split(' ').last().split('.');
        return version.size() >= 2 && (version.at(0).toInt() > 2 || version.at(1).toInt() >= 3);
    }();
    return first;
}

FakeGpg::FakeGpg(const QByteArray &script)
{
    m_dir = makeTempDir();
    if (m_dir.isEmpty())
        return;
    QDir().mkdir(recordPath());
    // The old values must be saved before the qputenv calls below replace them.
    m_hadScript = qEnvironmentVariableIsSet("FAKEGPG_SCRIPT");
    m_oldScript = qgetenv("FAKEGPG_SCRIPT");
    m_hadRecord = qEnvironmentVariableIsSet("FAKEGPG_RECORD");
    m_oldRecord = qgetenv("FAKEGPG_RECORD");
    setScript(script);
    qputenv("FAKEGPG_SCRIPT", QFile::encodeName(scriptPath()));
    qputenv("FAKEGPG_RECORD", QFile::encodeName(recordPath()));
}

FakeGpg::~FakeGpg()
{
    // Without a directory the constructor saved nothing and exported nothing, so restoring here
    // would wrongly unset variables that the caller had set.
    if (m_dir.isEmpty())
        return;
    setEnv("FAKEGPG_SCRIPT", m_hadScript, m_oldScript);
    setEnv("FAKEGPG_RECORD", m_hadRecord, m_oldRecord);
    QDir(m_dir).removeRecursively();
}

bool FakeGpg::isValid() const
{
    return !m_dir.isEmpty() && QFileInfo::exists(scriptPath());
}

void FakeGpg::setScript(const QByteArray &script)
{
    if (m_dir.isEmpty())
        return;
    QFile f(scriptPath());
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(script);
    // Records of the previous run have to go, or recorded() would return them for any file the
    // next run does not write.
    const QDir records(recordPath());
    const QStringList old = records.entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : old)
        QFile::remove(records.filePath(name));
}

// Stays empty without a directory, so it never turns into "/script" at the file system root.
QString FakeGpg::scriptPath() const
{
    return m_dir.isEmpty() ? QString() : m_dir + QStringLiteral("/script");
}

QString FakeGpg::recordPath() const
{
    return m_dir.isEmpty() ? QString() : m_dir + QStringLiteral("/record");
}

QByteArray FakeGpg::recorded(const QString &name) const
{
    if (m_dir.isEmpty())
        return QByteArray();
    return readFile(recordPath() + QLatin1Char('/') + name);
}

// With the record "a\nb\n" the split gives "a", "b" and "", and the loop returns the first two. An
// argument that itself holds a line feed comes back in pieces.
QStringList FakeGpg::arguments() const
{
    QStringList args;
    const QByteArray data = recorded(QStringLiteral("args"));
    const QList<QByteArray> lines = data.split('\n');
    // Every argument ends in a line feed, so the last piece is the empty tail.
    for (int i = 0; i + 1 < lines.size(); ++i)
        args << QString::fromLocal8Bit(lines.at(i));
    return args;
}

QList<int> FakeGpg::inheritedDescriptors() const
{
    QList<int> fds;
    const QList<QByteArray> lines = recorded(QStringLiteral("fds")).split('\n');
    for (const QByteArray &line : lines) {
        bool ok = false;
        const int fd = line.toInt(&ok);
        // Drops whatever is not a number, such as the empty piece after the last line feed.
        if (ok)
            fds << fd;
    }
    return fds;
}

qint64 FakeGpg::pid() const
{
    // Runs started side by side may each have written their pid into the record: take the first.
    return recorded(QStringLiteral("pid")).split('\n').value(0).trimmed().toLongLong();
}

// The time limit applies to the start and to the run separately. When the start fails, err
// receives QProcess's error text; after a timeout, out and err hold what the program had written
// until it was killed.
int runProgram(const QString &program, const QStringList &arguments, const QByteArray &input, QByteArray *out,
               QByteArray *err, int timeoutMs)
{
    QProcess proc;
    proc.start(program, arguments);
    if (!proc.waitForStarted(timeoutMs)) {
        if (out)
            out->clear();
        if (err)
            *err = proc.errorString().toLocal8Bit();
        return -1;
    }
    if (!input.isEmpty())
        proc.write(input);
    // Signals end of input once the pending data is written; a program that reads its standard
    // input to the end would otherwise wait until the timeout.
    proc.closeWriteChannel();
    const bool ended = proc.waitForFinished(timeoutMs);
    if (!ended) {
        proc.kill();
        // Waits for the killed process to be reaped, so it does not linger among childProcesses().
        proc.waitForFinished(5000);
    }
    if (out)
        *out = proc.readAllStandardOutput();
    if (err)
        *err = proc.readAllStandardError();
    if (!ended || proc.exitStatus() != QProcess::NormalExit)
        return -1;
    return proc.exitCode();
}

// Reads the parent pid of every process from /proc. The list is empty when /proc cannot be opened,
// just as when there are no children.
QList<qint64> childProcesses()
{
    QList<qint64> children;
    const pid_t self = ::getpid();
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return children;
    while (struct dirent *e = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only entries whose whole name is a positive number; "self" converts to 0 and is
        // passed over.
        if (pid <= 0 || *end != '\0')
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // gone meanwhile
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so cut at the last ')'.
        const QByteArray line = stat.readAll();
        const int close = line.lastIndexOf(')');
        if (close < 0)
            continue;
        // Skips the parenthesis and the space after it: "42 (a) b) S 7 ..." leaves "S 7 ...",
        // where field 0 is the state and field 1 the parent pid.
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() >= 2 && fields.at(1).toLongLong() == self)
            children << pid;
    }
    ::closedir(proc);
    // readdir promises no order.
    std::sort(children.begin(), children.end());
    return children;
}

// Returns -1 when the listing cannot be opened, so a caller comparing two counts should check for
// that first.
int openDescriptorCount()
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    // Reading the directory itself takes a descriptor, which appears in the listing and must not
    // be counted.
    const int own = ::dirfd(dir);
    int count = 0;
    while (struct dirent *e = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (*end == '\0' && end != e->d_name && fd != own)
            ++count;
    }
    ::closedir(dir);
    return count;
}

} // namespace TestSupport
