// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mypgpkeycontext.h"

#include "contexthelpers.h"
#include "gpglocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#endif

namespace gpgVESKPlugin {

namespace {

// A tool (gpgconf, gpg-connect-agent) of the same installation as the gpg we run.
QString gnupgTool(const QString &tool)
{
    const QString gpg = findGpgProgram();
    const QString name =
        gpg.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) ? tool + QLatin1String(".exe") : tool;
    if (!gpg.contains(QLatin1Char('/')) && !gpg.contains(QLatin1Char('\\')))
        return name;
    return QFileInfo(gpg).absolutePath() + QLatin1Char('/') + name;
}

QByteArray runTool(const QString &tool, const QStringList &arguments)
{
    QProcess p;
    p.start(gnupgTool(tool), arguments);
    if (!p.waitForStarted(10000))
        return QByteArray();
    p.closeWriteChannel();
    p.waitForFinished(10000);
    return p.readAllStandardOutput();
}

// True once the process has ended. The agent is a daemon reparented to init, which may reap it
// late, so a zombie counts as ended.
bool processGone(qint64 pid)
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
    return true; // Windows: the sockets going is the sign we have
#endif
}

// The process id of the agent serving home, asked without starting one; 0 when none runs.
qint64 agentPid(const QString &home)
{
    const QByteArray out =
        runTool(QStringLiteral("gpg-connect-agent"),
                QStringList() << QStringLiteral("--homedir") << home << QStringLiteral("--no-autostart")
                              << QStringLiteral("getinfo pid") << QStringLiteral("/bye"));
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith("D "))
            return line.mid(2).trimmed().toLongLong();
    }
    return 0;
}

// A GnuPG home of its own for one import. gpg 2.1 and later ignore the secret keyring option and
// would put secret keys, trust data and agent state into the user's home; this home takes them
// instead. Its gpg.conf makes every run non-interactive: "batch" imports protected secret keys
// without asking for their passphrase, and loopback mode keeps the agent from ever starting a
// pinentry. Going out of scope stops the home's daemons and removes everything in it.
class ImportHome
{
public:
    ImportHome()
        : m_dir(QDir::tempPath() +
                QLatin1String("/vesk_gnupg_XXXXXX")) // short: agent socket paths are limited
    {
        if (!m_dir.isValid())
            return;
        QFile conf(m_dir.path() + QLatin1String("/gpg.conf"));
        m_valid = conf.open(QIODevice::WriteOnly) && conf.write("batch\npinentry-mode loopback\n") > 0;
    }

    ~ImportHome()
    {
        if (!m_dir.isValid())
            return;
        // Wait for the daemons to go, so that nothing of this import outlives the call. The agent
        // acknowledges the kill before it has removed its sockets and exited; removing the home
        // meanwhile races with its clean-up and can leave the directory, or the agent, behind.
        const qint64 agent = agentPid(m_dir.path());
        runTool(QStringLiteral("gpgconf"), QStringList()
                                               << QStringLiteral("--homedir") << m_dir.path()
                                               << QStringLiteral("--kill") << QStringLiteral("all"));
        const QDir home(m_dir.path());
        const QStringList sockets{QStringLiteral("S.*")};
        for (int n = 0; n < 100; ++n) {
            if (home.entryList(sockets, QDir::System | QDir::Hidden).isEmpty() && processGone(agent))
                break;
            QThread::msleep(20);
        }
    }

    ImportHome(const ImportHome &) = delete;
    ImportHome &operator=(const ImportHome &) = delete;

    bool isValid() const { return m_valid; }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};

void runAndRelay(GpgOp *op)
{
    waitUntilFinished(op);
    relayDiagnosticText(op->readDiagnosticText());
}

} // namespace

MyPGPKeyContext::MyPGPKeyContext(VESK::Provider *p) : VESK::PGPKeyContext(p)
{
}

VESK::Provider::Context *MyPGPKeyContext::clone() const
{
    return new MyPGPKeyContext(*this);
}

const VESK::PGPKeyContextProps *MyPGPKeyContext::props() const
{
    return &properties;
}

QByteArray MyPGPKeyContext::exportFromKeyring(bool ascii) const
{
    GpgOp gpg(findGpgProgram());
    gpg.setAsciiFormat(ascii);
    gpg.doExportKey(properties.keyId);
    runAndRelay(&gpg);
    if (!gpg.success())
        return QByteArray();
    return gpg.read();
}

QByteArray MyPGPKeyContext::toBinary() const
{
    if (!properties.inKeyring)
        return cachedBinary;
    return exportFromKeyring(false);
}

QString MyPGPKeyContext::toAscii() const
{
    if (!properties.inKeyring)
        return cachedAscii;
    return QString::fromLocal8Bit(exportFromKeyring(true));
}

VESK::ConvertResult MyPGPKeyContext::fromBinary(const QByteArray &a)
{
    ImportHome home;
    if (!home.isValid())
        return VESK::ErrorDecode;

    const QString pattern = home.path() + QLatin1String("/vesk_gnupg_tmp.XXXXXX.gpg");
    QTemporaryFile publicRing(pattern);
    if (!publicRing.open())
        return VESK::ErrorDecode;
    QTemporaryFile secretRing(pattern);
    if (!secretRing.open())
        return VESK::ErrorDecode;
    // gpg fills existing empty files as keyrings; the whole home goes away with ImportHome.
    publicRing.setAutoRemove(false);
    secretRing.setAutoRemove(false);
    const QString publicPath = publicRing.fileName();
    const QString secretPath = secretRing.fileName();
    publicRing.close();
    secretRing.close();

    GpgOp gpg(findGpgProgram());
    gpg.setHomeDir(home.path());
    gpg.setKeyrings(publicPath, secretPath);

    // A failed import shows as empty listings below.
    gpg.doImportKey(a);
    runAndRelay(&gpg);

    gpg.doListPublicKeys();
    runAndRelay(&gpg);
    if (!gpg.success())
        return VESK::ErrorDecode;

    GpgOp::KeyEntry key;
    bool secret = false;
    QList<GpgOp::KeyEntry> keys = gpg.keys();
    if (keys.isEmpty()) {
        gpg.doListSecretKeys();
        runAndRelay(&gpg);
        if (!gpg.success())
            return VESK::ErrorDecode;
        keys = gpg.keys();
        if (keys.isEmpty())
            return VESK::ErrorDecode;
        secret = true;
    }
    key = keys.first();
    if (key.parts.isEmpty())
        return VESK::ErrorDecode;
    const QString keyId = key.parts.first().id;

    gpg.setAsciiFormat(false);
    gpg.doExportKey(keyId);
    runAndRelay(&gpg);
    if (!gpg.success())
        return VESK::ErrorDecode;
    cachedBinary = gpg.read();

    gpg.setAsciiFormat(true);
    gpg.doExportKey(keyId);
    runAndRelay(&gpg);
    if (!gpg.success())
        return VESK::ErrorDecode;
    cachedAscii = QString::fromLocal8Bit(gpg.read());

    setFromKeyEntry(key, secret, false, false);
    return VESK::ConvertGood;
}

VESK::ConvertResult MyPGPKeyContext::fromAscii(const QString &s)
{
    return fromBinary(s.toLocal8Bit());
}

void MyPGPKeyContext::setFromKeyEntry(const GpgOp::KeyEntry &entry, bool isSecret, bool inKeyring,
                                      bool isTrusted)
{
    if (entry.parts.isEmpty())
        return;
    const GpgOp::KeyPart &primary = entry.parts.first();
    properties.keyId = primary.id;
    properties.userIds = entry.userIds;
    properties.isSecret = isSecret;
    properties.creationDate = primary.creationDate;
    properties.expirationDate = primary.expirationDate;
    properties.fingerprint = primary.fingerprint.toLower();
    properties.inKeyring = inKeyring;
    properties.isTrusted = isTrusted;
    properties.isRevoked = entry.isRevoked;
    properties.isExpired = entry.isExpired;
    properties.isDisabled = entry.isDisabled;
}

} // namespace gpgVESKPlugin
