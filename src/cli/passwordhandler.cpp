// SPDX-License-Identifier: LGPL-2.1-or-later
#include "passwordhandler.h"

#include <cstdio>

#include "format.h"
#include "terminal.h"

TerminalPasswordHandler::TerminalPasswordHandler(int passphraseFd) : m_fd(passphraseFd)
{
    connect(this, &VESK::EventHandler::eventReady, this, &TerminalPasswordHandler::handle);
}

// The handler must have no parent, or Qt refuses to move it. It is moved before its start(), so
// that its slots run in the prompts thread from the first request on.
HandlerThread::HandlerThread(VESK::EventHandler *handler) : m_handler(handler)
{
    m_thread.setObjectName(QStringLiteral("prompts"));
    handler->moveToThread(&m_thread);
    m_thread.start();
    handler->start();
}

// The thread can only quit once a prompt in progress has returned, so this may wait for the user.
// The handler is deleted after the wait, when no code of its own can still be running.
HandlerThread::~HandlerThread()
{
    m_thread.quit();
    m_thread.wait();
    delete m_handler;
}

int TerminalPasswordHandler::takeDeclined(QString *key)
{
    // Reads and clears in one step, so a flag set by the handler's thread meanwhile shows up in
    // this call or in the next one. A passphrase without a terminal gives 4 and then 1, together
    // 5.
    const int declined = m_declined.fetchAndStoreOrdered(0);
    QMutexLocker lock(&m_mutex);
    if (key)
        *key = (declined & DeclinedNoTerminal) ? m_noTerminalKey : QString();
    return declined;
}

void TerminalPasswordHandler::setUnlistedKey(const QString &description)
{
    QMutexLocker lock(&m_mutex);
    m_unlisted = description;
}

// Id and user id are escaped because they end up in a prompt on the terminal; unlisted is used as
// it is.
QString TerminalPasswordHandler::describeKey(const VESK::KeyStoreEntry &entry, const QString &unlisted)
{
    if (entry.isNull() || entry.id().isEmpty())
        return unlisted.isEmpty() ? QStringLiteral("a symmetrically encrypted message") : unlisted;
    const QString name = entry.name();
    if (name.isEmpty())
        return QStringLiteral("key 0x%1").arg(Format::escaped(entry.id().toUpper()));
    return QStringLiteral("key 0x%1 (%2)").arg(Format::escaped(entry.id().toUpper()), Format::escaped(name));
}

QString TerminalPasswordHandler::requestText(const VESK::KeyStoreEntry &entry) const
{
    QMutexLocker lock(&m_mutex);
    return describeKey(entry, m_unlisted);
}

// Each request is answered exactly once, by a submit, a tokenOkay or a reject. A type other than
// these two is rejected as well and counts as a declined passphrase.
void TerminalPasswordHandler::handle(int id, const VESK::Event &e)
{
    bool accepted = false;
    if (e.type() == VESK::Event::Password) {
        VESK::SecureArray password;
        accepted = answerPassword(e, &password);
        if (accepted)
            submitPassword(id, password);
    } else if (e.type() == VESK::Event::Token) {
        accepted = answerToken(e);
        if (accepted)
            tokenOkay(id);
    }
    if (!accepted) {
        // Recorded before the reject, because the operation may end as soon as that arrives and
        // its caller then asks for the flags.
        m_declined.fetchAndOrOrdered(e.type() == VESK::Event::Token ? DeclinedCard : DeclinedPassphrase);
        reject(id);
    }
}

bool TerminalPasswordHandler::answerPassword(const VESK::Event &e, VESK::SecureArray *password)
{
    bool got;
    // One line answers one request, without a prompt and without a repeat, for a new passphrase
    // too.
    if (m_fd >= 0) {
        got = Terminal::readLine(m_fd, password);
    } else {
        // A new passphrase (a key being made, a symmetric encryption) is typed twice.
        const bool isNew = e.passwordStyle() == VESK::Event::StylePassword;
        const QString what = isNew ? QStringLiteral("the new passphrase") : requestText(e.keyStoreEntry());
        const QString prompt =
            isNew ? QStringLiteral("New passphrase: ") : QStringLiteral("Passphrase for %1: ").arg(what);
        bool noTerminal = false;
        got = Terminal::askTerminal(prompt, true, password, &noTerminal);
        // An empty first answer already declines, so it is not asked for again.
        if (got && isNew && !password->isEmpty()) {
            VESK::SecureArray again;
            got = Terminal::askTerminal(QStringLiteral("Repeat the new passphrase: "), true, &again,
                                        &noTerminal);
            if (got && again != *password) {
                std::fputs("vesk-pgp: the two passphrases differ\n", stderr);
                got = false;
            }
        }
        if (noTerminal) {
            // The key is stored before its flag is raised, so whoever sees DeclinedNoTerminal
            // finds the matching key.
            QMutexLocker lock(&m_mutex);
            m_noTerminalKey = what;
            m_declined.fetchAndOrOrdered(DeclinedNoTerminal);
        }
    }
    return got && !password->isEmpty();
}

bool TerminalPasswordHandler::answerToken(const VESK::Event &e)
{
    VESK::SecureArray line;
    // Any line that can be read means go on, whatever it says; when none can be read, the request
    // is declined.
    if (m_fd >= 0)
        return Terminal::readLine(m_fd, &line);
    const VESK::KeyStoreEntry entry = e.keyStoreEntry();
    const QString card = entry.isNull() ? QStringLiteral("your OpenPGP card")
                                        : QStringLiteral("the card of %1").arg(describeKey(entry));
    const QString prompt = QStringLiteral("Insert %1 and press Enter (c and Enter cancels): ").arg(card);
    if (!Terminal::askTerminal(prompt, false, &line))
        return false;
    // Only a lone c or C cancels: an empty line goes on, and so does a longer one such as "cc".
    return !(line.size() == 1 && (line.at(0) == 'c' || line.at(0) == 'C'));
}
