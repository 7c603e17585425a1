// SPDX-License-Identifier: LGPL-2.1-or-later
#include "session.h"

#include "format.h"
#include "passwordhandler.h"
#include "terminal.h"

#include <vesk/keyring.h>
#include <vesk/loader.h>
#include <vesk/properties.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// Start-up of the key store runs gpg five times; a gpg that hangs must not hang us for ever.
constexpr int KeyStoreStartTimeoutMs = 120000;

// Flushed at once, so that the line keeps its place among what gpg or a prompt writes.
void printLine(FILE *stream, const QString &line)
{
    std::fputs(line.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

QString describeEntry(const VESK::KeyStoreEntry &e)
{
    return Format::entryName(e);
}

// A key known only by the id the user gave: gpg finds it in its keyrings.
class KeyNamedById : public VESK::PGPKeyContext
{
public:
    // Holds nothing but the id and the flags: the key is marked as being in the keyring, and gpg
    // has to look it up by that id.
    KeyNamedById(VESK::Provider *p, const QString &id, bool secret) : VESK::PGPKeyContext(p)
    {
        m_props.keyId = id;
        m_props.isSecret = secret;
        m_props.inKeyring = true;
    }
    VESK::Provider::Context *clone() const override { return new KeyNamedById(*this); }
    const VESK::PGPKeyContextProps *props() const override { return &m_props; }
    // There is no key material behind the id, so the exports are empty and the imports below
    // report a decoding error.
    QByteArray toBinary() const override { return QByteArray(); }
    QString toAscii() const override { return QString(); }
    VESK::ConvertResult fromBinary(const QByteArray &) override { return VESK::ErrorDecode; }
    VESK::ConvertResult fromAscii(const QString &) override { return VESK::ErrorDecode; }

private:
    KeyNamedById(const KeyNamedById &) = default;
    VESK::PGPKeyContextProps m_props;
};

} // namespace

Session::Session(const QString &command, const GlobalOptions &options)
    : m_command(command), m_options(options)
{
}

// The order matters. Queued diagnostics are delivered while the keyring and this object can still
// take part, the keyring goes before the provider it was made with, and the provider is shut down
// before it is deleted. The handler thread goes last, so the handler is still there during that
// shutdown. Members that were never set are null, which delete accepts.
Session::~Session()
{
    deliverPending();
    delete m_keyring;
    if (m_provider) {
        m_provider->deinit();
        delete m_provider;
    }
    delete m_handlerThread;
}

// Checks the options first and tells the user what is wrong. False means that the run should not
// go on; the environment may by then have been changed in part.
bool Session::prepareEnvironment()
{
    if (!m_options.homedir.isEmpty()) {
        const QFileInfo home(m_options.homedir);
        if (!home.isDir()) {
            fail(QStringLiteral("--homedir: no such directory '%1'").arg(m_options.homedir), ExitUsage);
            return false;
        }
        // Made absolute so that the path does not depend on a working directory: "keys", given in
        // /tmp, becomes /tmp/keys. Child processes inherit the variable, and readOnlyHome() reads
        // it back.
        qputenv("GNUPGHOME", QFile::encodeName(QDir::toNativeSeparators(home.absoluteFilePath())));
    }
    if (m_options.passphraseFd >= 0 && !Terminal::isOpenDescriptor(m_options.passphraseFd)) {
        fail(QStringLiteral("--passphrase-fd: descriptor %1 is not open").arg(m_options.passphraseFd),
             ExitUsage);
        return false;
    }
    // The passphrase source is ours alone; gpg gets each passphrase on its command pipe.
    if (m_options.passphraseFd > 2)
        Terminal::keepFromChildren(m_options.passphraseFd);
    // Results are written out as they come (encrypt, sign) or kept in a private file until their
    // outcome is known (decrypt, verify): the plug-in need not hold a whole message.
    VESK::setProperty(QStringLiteral("pgp-stream-output"), true);
    // A gpg configured to ask through its own pinentry needs to know our terminal; gpg-agent runs
    // detached from it.
    if (qEnvironmentVariableIsEmpty("GPG_TTY")) {
        const QString tty = Terminal::terminalName();
        if (!tty.isEmpty())
            qputenv("GPG_TTY", tty.toLocal8Bit());
    }
    if (m_options.alwaysTrust)
        VESK::setProperty(QStringLiteral("pgp-always-trust"), true);
    return true;
}

// On success m_provider is set and belongs to this object; the keyring and the key contexts need
// it, so this runs before them.
bool Session::loadProvider()
{
    QString path = m_options.plugin;
    if (path.isEmpty()) {
        const QString here = QCoreApplication::applicationDirPath();
        // Tried in this order: beside the program, at the relative path from there, then the
        // installed place. The first one that exists is taken, even if it then fails to load.
        const QStringList candidates{
            here + QStringLiteral("/" VESK_PLUGIN_FILE_NAME),
            QDir::cleanPath(here + QStringLiteral("/" VESK_PLUGIN_RELATIVE_PATH "/" VESK_PLUGIN_FILE_NAME)),
            QStringLiteral(VESK_PLUGIN_INSTALL_PATH "/" VESK_PLUGIN_FILE_NAME)};
        // Stays in force when no candidate exists, so that the failure message names the install
        // directory.
        path = QStringLiteral(VESK_PLUGIN_INSTALL_PATH);
        for (const QString &c : candidates) {
            if (QFileInfo::exists(c)) {
                path = c;
                break;
            }
        }
    }
    QString error;
    m_pluginPath = QFileInfo(path).absoluteFilePath();
    m_provider = VESK::ProviderLoader::load(m_pluginPath, &error);
    if (!m_provider) {
        fail(QStringLiteral("cannot load the plug-in %1: %2").arg(path, error));
        return false;
    }
    return true;
}

// A second call does nothing. The HandlerThread deletes the handler, so m_terminalHandler is only
// a borrowed pointer and must not be deleted here.
void Session::installTerminalHandler()
{
    if (m_terminalHandler)
        return;
    m_terminalHandler = new TerminalPasswordHandler(m_options.passphraseFd);
    m_handlerThread = new HandlerThread(m_terminalHandler);
}

int Session::takeDeclined(QString *key)
{
    // Without a handler nothing was declined, and *key is left untouched.
    return m_terminalHandler ? m_terminalHandler->takeDeclined(key) : 0;
}

// Needs a loaded provider. Diagnostics are connected once, when the keyring is made, and only for
// a verbose run.
VESK::Keyring *Session::keyring()
{
    if (!m_keyring) {
        m_keyring = new VESK::Keyring(m_provider);
        if (m_options.verbose)
            connect(m_keyring, &VESK::Keyring::diagnosticText, this, &Session::showDiagnostics);
    }
    return m_keyring;
}

bool Session::loadKeyStore()
{
    // A store that is ready is not started twice. One that is still loading, as after a wait that
    // ran out, gives false at once and without a second message.
    if (m_keyring && (m_keyring->isReady() || m_keyring->isLoading()))
        return m_keyring->isReady();
    keyring();
    if (!m_keyring->storeList()) {
        fail(QStringLiteral("the plug-in offers no key store"));
        return false;
    }
    // The keyring's own bounded wait would not end at a stop signal: this one does.
    QEventLoop loop;
    connect(m_keyring, &VESK::Keyring::ready, &loop, &QEventLoop::quit);
    if (StopSignals *stop = StopSignals::instance())
        connect(stop, &StopSignals::stopRequested, &loop, &QEventLoop::quit);
    // With the loop as its context, the timer cannot fire into it after this function has
    // returned.
    QTimer::singleShot(KeyStoreStartTimeoutMs, &loop, &QEventLoop::quit);
    m_keyring->start();
    // A stop that came before the connection above sends no new signal, so waiting would last
    // until the timeout.
    if (!StopSignals::pending())
        loop.exec();
    // A stop is no failure of the key store, so nothing is printed; the caller can tell it by
    // StopSignals::pending().
    if (StopSignals::pending())
        return false;
    if (m_keyring->isReady())
        return true;
    switch (m_keyring->loadError()) {
    case VESK::Keyring::LoadError::ProgramNotStarted:
        fail(QStringLiteral("cannot read the GnuPG keyrings (is gpg installed?)"));
        break;
    case VESK::Keyring::LoadError::NoKeyStore:
    case VESK::Keyring::LoadError::Failed:
    case VESK::Keyring::LoadError::TimedOut:
        fail(m_keyring->errorText());
        break;
    case VESK::Keyring::LoadError::None:
        // Still loading: our wait ran out.
        fail(QStringLiteral("cannot read the GnuPG keyrings: gpg did not finish within %1 s")
                 .arg(KeyStoreStartTimeoutMs / 1000));
        break;
    }
    return false;
}

VESK::KeyStoreListContext *Session::keyStore() const
{
    return m_keyring ? m_keyring->storeList() : nullptr;
}

QString Session::readOnlyHome() const
{
    // Looks at the first store of the list. An empty answer can also mean that there is no key
    // store list yet.
    if (!keyStore() || !keyStore()->isReadOnly(0))
        return QString();
    // The home gpg runs with: --homedir became GNUPGHOME in prepareEnvironment().
    QString home = qEnvironmentVariable("GNUPGHOME");
    // Without GNUPGHOME, the usual default of gpg is named: .gnupg in the user's home directory.
    if (home.isEmpty())
        home = QDir::homePath() + QStringLiteral("/.gnupg");
    return QStringLiteral("the GnuPG home %1 is read-only")
        .arg(Format::escaped(QDir::toNativeSeparators(home)));
}

// Empty when the secret keys could be listed, and also when there is no key store list to ask.
QString Session::unlistedSecretKeys() const
{
    if (!keyStore() || keyStore()->secretKeysListed(0))
        return QString();
    // A read-only home is the more exact reason, so it is named when it applies; otherwise only
    // the fact is told.
    const QString home = readOnlyHome();
    return home.isEmpty() ? QStringLiteral("the key store could not list the secret keys")
                          : home + QStringLiteral(", and gpg cannot start its agent there");
}

// A read-only home stops additions and removals alike, so it is checked first; the missing ability
// to delete matters only for a removal.
QString Session::whyKeyringUnchanged(bool removal) const
{
    const QString readOnly = readOnlyHome();
    if (!readOnly.isEmpty())
        return readOnly;
    if (removal && keyStore() && !keyStore()->canRemoveEntries(0))
        return QStringLiteral("this gpg cannot delete keys");
    return QString();
}

QList<VESK::KeyStoreEntry> Session::entries() const
{
    return m_keyring ? m_keyring->entries() : QList<VESK::KeyStoreEntry>();
}

// *entry is set only on success. The keyring has to be loaded before, since without it there are
// no matches and the user is told that no key fits.
bool Session::resolveKey(const QString &query, bool secret, VESK::KeyStoreEntry *entry)
{
    QList<VESK::KeyStoreEntry> matches = m_keyring ? m_keyring->find(query) : QList<VESK::KeyStoreEntry>();
    if (secret) {
        QList<VESK::KeyStoreEntry> withSecret;
        for (const VESK::KeyStoreEntry &e : matches) {
            if (e.entryType() == VESK::KeyStoreEntry::TypePGPSecretKey)
                withSecret << e;
        }
        const QString unlisted = unlistedSecretKeys();
        // Must come before the next check: when secret keys could not be listed, their entries do
        // not show as secret ones, and to say that only the public key is there could be false.
        if (withSecret.isEmpty() && !matches.isEmpty() && !unlisted.isEmpty()) {
            fail(QStringLiteral("no secret key of %1 can be used: %2")
                     .arg(describeEntry(matches.first()), unlisted));
            return false;
        }
        if (withSecret.isEmpty() && !matches.isEmpty()) {
            fail(QStringLiteral("no secret key for '%1': %2 has only its public key in the keyring")
                     .arg(Format::escaped(query), describeEntry(matches.first())));
            return false;
        }
        // Narrowed before the ambiguity check: of three keys that match a name, one with a secret
        // key is enough for a clear answer.
        matches = withSecret;
    }
    if (matches.isEmpty()) {
        fail(QStringLiteral("no key matches '%1' (see vesk-pgp keys)").arg(Format::escaped(query)));
        return false;
    }
    if (matches.size() > 1) {
        QStringList names;
        for (const VESK::KeyStoreEntry &e : matches)
            names << describeEntry(e);
        // Names the matches, so that the user can pick an id from the message.
        fail(QStringLiteral("'%1' is ambiguous, it matches %2; give a key id")
                 .arg(Format::escaped(query), names.join(QStringLiteral(", "))));
        return false;
    }
    *entry = matches.first();
    return true;
}

// On success the public key is always set, the secret one only when secret is true. On failure the
// user has been told, except when a stop signal ended the loading.
bool Session::messageKey(const QString &query, bool secret, VESK::SecureMessageKey *key)
{
    QString hex = query.trimmed();
    if (hex.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        hex = hex.mid(2);
    // Exactly 16 or 40 hex digits count, after an optional 0x: "0xabcdef0123456789" has 16 and
    // goes to gpg in capitals. An id of 8 digits, or a fingerprint with spaces inside, goes
    // through the key store.
    static const QRegularExpression exactRe(QStringLiteral("^(?:[0-9A-Fa-f]{16}|[0-9A-Fa-f]{40})$"));
    if (exactRe.match(hex).hasMatch()) {
        VESK::PGPKey pub;
        pub.change(new KeyNamedById(m_provider, hex.toUpper(), false));
        key->setPGPPublicKey(pub);
        if (secret) {
            VESK::PGPKey sec;
            sec.change(new KeyNamedById(m_provider, hex.toUpper(), true));
            key->setPGPSecretKey(sec);
            // Without the key store the prompt has no entry to name the key by: the user's id does.
            if (m_terminalHandler)
                m_terminalHandler->setUnlistedKey(QStringLiteral("key 0x") + hex.toUpper());
        }
        return true;
    }
    if (!loadKeyStore())
        return false;
    VESK::KeyStoreEntry e;
    if (!resolveKey(query, secret, &e))
        return false;
    key->setPGPPublicKey(e.pgpPublicKey());
    if (secret)
        key->setPGPSecretKey(e.pgpSecretKey());
    return true;
}

// Only prints and hands the code back; ending the run is up to the caller.
int Session::fail(const QString &message, int code) const
{
    note(message);
    return code;
}

// The message is printed as it stands, so text from keys or from a query has to be escaped before
// it gets here, as resolveKey() does.
void Session::note(const QString &message) const
{
    printLine(stderr, m_command.isEmpty() ? QStringLiteral("vesk-pgp: %1").arg(message)
                                          : QStringLiteral("vesk-pgp: %1: %2").arg(m_command, message));
}

void Session::showDiagnostics(const QString &text) const
{
    // Checked here so that callers such as runMessage() can pass their text on without asking for
    // the option.
    if (!m_options.verbose || text.isEmpty())
        return;
    // The text is escaped but keeps its lines. A missing last newline is added below, so that the
    // next message starts on a line of its own.
    std::fputs(Format::escapedLines(text).toLocal8Bit().constData(), stderr);
    if (!text.endsWith(QLatin1Char('\n')))
        std::fputc('\n', stderr);
    std::fflush(stderr);
}

void Session::deliverPending()
{
    // The key store hands its diagnostic text over by queued calls; without this, what an import
    // or a delete said would be dropped at the exit.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}
