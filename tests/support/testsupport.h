// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_TESTSUPPORT_H
#define VESK_TESTSUPPORT_H

// Shared by the test programs: fresh GnuPG homes made from the committed fixture, gpg runs inside
// them, and the scriptable fake gpg.

#include "throwawayhome.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace TestSupport {

// A fresh copy of the committed fixture GnuPG home in a new temporary directory (mode 700). Its
// gpg.conf has "pinentry-mode loopback", its gpg-agent.conf "default-cache-ttl 0" and
// "max-cache-ttl 0", so every run that needs a protected key asks for its passphrase. The destructor
// stops the home's daemons and removes the directory (gnupgHome::ThrowawayHome). With setAsGnupgHome() the
// home is also exported as GNUPGHOME for this process and its children until the destructor restores the
// previous value.
class TestHome
{
public:
    // empty = true gives a new home with the two configuration files but no keys.
    explicit TestHome(bool empty = false);
    ~TestHome();
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

    bool isValid() const;
    QString path() const;
    void setAsGnupgHome();

    // Runs the real gpg with --homedir path() --batch --no-tty and the arguments; standard input gets
    // input. Returns the exit code (-1 when gpg could not be run).
    int gpg(const QStringList &arguments, const QByteArray &input = QByteArray(), QByteArray *out = nullptr,
            QByteArray *err = nullptr) const;

    // Every file below the home with its contents, for before/after comparisons (sockets and lock
    // files left out).
    QMap<QString, QByteArray> snapshot() const;

private:
    gnupgHome::ThrowawayHome m_home;
    QString m_path;
    QByteArray m_oldGnupgHome;
    bool m_hadGnupgHome = false;
    bool m_exported = false;
};

// Path of the fake gpg helper program (tests/support/fakegpg.cpp documents its script language and
// what it records).
QString fakeGpgPath();

// A fake gpg run prepared for the test: writes the script into a new temporary directory and exports
// FAKEGPG_SCRIPT and FAKEGPG_RECORD (a "record" folder beside it) for this process and its
// children. The destructor restores both variables and removes the directory. Not for use from two
// threads: the environment is process-wide.
class FakeGpg
{
public:
    explicit FakeGpg(const QByteArray &script = QByteArray());
    ~FakeGpg();
    FakeGpg(const FakeGpg &) = delete;
    FakeGpg &operator=(const FakeGpg &) = delete;

    bool isValid() const;
    QString program() const { return fakeGpgPath(); }
    // Replaces the script (and empties the records) for the next run.
    void setScript(const QByteArray &script);
    QString scriptPath() const;
    QString recordPath() const;

    // A record file of the last run: "args", "stdin", "command", "aux", "pid", "fds". Empty when the
    // fake did not write it.
    QByteArray recorded(const QString &name) const;
    // The arguments the fake was started with.
    QStringList arguments() const;
    // The descriptors open in the fake when it started.
    QList<int> inheritedDescriptors() const;
    // The fake's process id (one of them when runs went side by side), 0 when it did not run.
    qint64 pid() const;

private:
    QString m_dir;
    QByteArray m_oldScript, m_oldRecord;
    bool m_hadScript = false, m_hadRecord = false;
};
// Path of the committed fixture folder (keys, listings written by gpg 2.2, scripts).
QString fixturePath();

// True when "gpg" on PATH is gpg-sq, the Sequoia Chameleon, which users put there as gpg (its
// --version names it; asked once per process).
bool gpgIsSequoia();

// gpg 2.3 and later ask for a message's symmetric passphrase before they try its public-key
// recipients; gpg 2.2 tries the secret keys it has first (asked once per process).
bool gpgAsksSymmetricPassphraseFirst();

// Skips the test when "gpg" is gpg-sq, printing what it lacks: reason is a string literal.
#define VESK_SKIP_ON_GPG_SQ(reason)                                                                          \
    do {                                                                                                     \
        if (TestSupport::gpgIsSequoia())                                                                     \
            QSKIP("gpg-sq: " reason);                                                                        \
    } while (false)

// Runs a program with arguments and input; returns its exit code, -1 when it could not be started,
// was killed by a signal or did not end within timeoutMs (it is killed then).
int runProgram(const QString &program, const QStringList &arguments, const QByteArray &input = QByteArray(),
               QByteArray *out = nullptr, QByteArray *err = nullptr, int timeoutMs = 60000);

// Pids of processes whose parent is this process (children not yet reaped included), ascending.
QList<qint64> childProcesses();
// Number of open descriptors of this process.
int openDescriptorCount();

// While it exists, "gpg" on PATH is the fake gpg.
class FakeOnPath
{
public:
    FakeOnPath() : m_oldPath(qgetenv("PATH"))
    {
        m_ok =
            m_dir.isValid() && QFile::link(TestSupport::fakeGpgPath(), m_dir.filePath(QStringLiteral("gpg")));
        qputenv("PATH", QFile::encodeName(m_dir.path()) + ':' + m_oldPath);
    }
    ~FakeOnPath() { qputenv("PATH", m_oldPath); }
    bool isValid() const { return m_ok; }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
    bool m_ok = false;
};

// While it exists, PATH names only an empty folder, so "gpg" cannot be found.
class NoGpgOnPath
{
public:
    NoGpgOnPath() : m_old(qgetenv("PATH")) { qputenv("PATH", QFile::encodeName(m_empty.path())); }
    ~NoGpgOnPath() { qputenv("PATH", m_old); }

private:
    QTemporaryDir m_empty;
    QByteArray m_old;
};

} // namespace TestSupport

#endif
