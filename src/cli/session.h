// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_SESSION_H
#define VESK_PGP_SESSION_H

// One run of vesk-pgp: the environment gpg gets, the loaded provider, the key store, the
// passphrase handler, and how failures are told.

#include "cliargs.h"

#include <vesk/askers.h>
#include <vesk/contexts.h>
#include <vesk/keys.h>

#include <QList>
#include <QObject>
#include <QString>

namespace VESK {
class Keyring;
}

class HandlerThread;
class TerminalPasswordHandler;

class Session : public QObject
{
    Q_OBJECT
public:
    Session(const QString &command, const GlobalOptions &options);
    ~Session() override;

    const GlobalOptions &options() const { return m_options; }
    QString command() const { return m_command; }

    // Points gpg at the GnuPG home and sets the host properties; before any context exists.
    bool prepareEnvironment();
    // The plug-in: --plugin, else the one built next to this program, else the installed one.
    bool loadProvider();
    VESK::Provider *provider() const { return m_provider; }
    QString pluginPath() const { return m_pluginPath; }
    // Answers prompts from --passphrase-fd or at the terminal.
    void installTerminalHandler();
    // What our handler declined since the last call (TerminalPasswordHandler::Declined), and, when
    // there was no terminal to ask on, the key whose passphrase was needed.
    int takeDeclined(QString *key = nullptr);

    // The keyring, made on first use without loading it (imports and key data need no listing).
    VESK::Keyring *keyring();
    // Starts the keyring and waits until it has read the keys.
    bool loadKeyStore();
    // The key store list under the keyring, for writing and removing entries and watching.
    VESK::KeyStoreListContext *keyStore() const;
    // Why the key store cannot write, or cannot know the secret keys: "the GnuPG home HOME is
    // read-only" (and that gpg cannot start its agent there); empty when it can.
    QString readOnlyHome() const;
    QString unlistedSecretKeys() const;
    // Why the key store could not change the keyring (a removal when removal), as far as it knows:
    // readOnlyHome(), or that this gpg cannot delete keys; empty when it does not know.
    QString whyKeyringUnchanged(bool removal) const;
    // The keyring's entries; empty before loadKeyStore().
    QList<VESK::KeyStoreEntry> entries() const;

    // Finds the one entry a user's KEYID means (key id, fingerprint or part of a user id); with
    // secret, among those with a secret key. Tells the user and returns false otherwise.
    bool resolveKey(const QString &query, bool secret, VESK::KeyStoreEntry *entry);
    // The key of a message operation: a full fingerprint or a long key id goes to gpg as given,
    // without starting the key store (gpg tells when there is no such key); anything else is
    // resolved through the key store.
    bool messageKey(const QString &query, bool secret, VESK::SecureMessageKey *key);

    // "vesk-pgp: COMMAND: message" on standard error; returns ExitFailure for "return fail(...)".
    int fail(const QString &message, int code = ExitFailure) const;
    void note(const QString &message) const;
    // gpg's diagnostic text on standard error, with -v.
    void showDiagnostics(const QString &text) const;
    // Delivers what the key store has queued for us (its diagnostic text), before the end.
    void deliverPending();

private:
    QString m_command;
    GlobalOptions m_options;
    QString m_pluginPath;
    VESK::Provider *m_provider = nullptr;
    VESK::Keyring *m_keyring = nullptr;
    TerminalPasswordHandler *m_terminalHandler = nullptr;
    HandlerThread *m_handlerThread = nullptr;
};

#endif
