#ifndef VESK_TESTSUPPORT_H
#define VESK_TESTSUPPORT_H

// Shared by the test programs: fresh GnuPG homes made from the committed fixture, gpg runs inside
// them, and the scriptable fake gpg.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace TestSupport {

// A fresh copy of the committed fixture GnuPG home in a new temporary directory (mode 700). Its
// gpg.conf has "pinentry-mode loopback", its gpg-agent.conf "default-cache-ttl 0". The destructor
// stops the home's gpg-agent and dirmngr and removes the directory. With setAsGnupgHome() the home
// is also exported as GNUPGHOME for this process and its children until the destructor restores the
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
    QString m_path;
    QByteArray m_oldGnupgHome;
    bool m_hadGnupgHome = false;
    bool m_exported = false;
};

// Path of the fake gpg helper program.
QString fakeGpgPath();
// Path of the committed fixture folder (keys, listings written by gpg 2.2, scripts).
QString fixturePath();

// Runs a program with arguments and input; returns its exit code, -1 when it could not be started or
// did not end within timeoutMs.
int runProgram(const QString &program, const QStringList &arguments, const QByteArray &input = QByteArray(),
               QByteArray *out = nullptr, QByteArray *err = nullptr, int timeoutMs = 60000);

// Pids of processes whose parent is this process (children not yet reaped included).
QList<qint64> childProcesses();
// Number of open descriptors of this process.
int openDescriptorCount();

} // namespace TestSupport

#endif
