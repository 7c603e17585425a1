// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_PASSWORDHANDLER_H
#define VESK_PGP_PASSWORDHANDLER_H

#include <vesk/askers.h>

#include <QAtomicInt>
#include <QMutex>
#include <QString>

#include <QThread>

// Answers the plug-in's passphrase and card requests for the command line: from a descriptor when
// one was given (one line per request), otherwise at the terminal with echo off. Without either it
// declines. Lives in a thread of its own, so that a blocking read never stalls the operation's
// event loop.
class TerminalPasswordHandler : public VESK::EventHandler
{
    Q_OBJECT
public:
    // passphraseFd < 0: ask at the terminal.
    explicit TerminalPasswordHandler(int passphraseFd);

    enum Declined { DeclinedNothing = 0, DeclinedPassphrase = 1, DeclinedCard = 2, DeclinedNoTerminal = 4 };
    // What was declined since the last call (no terminal, end of input, empty answer), or'ed; with
    // DeclinedNoTerminal, *key tells whose passphrase was needed.
    int takeDeclined(QString *key = nullptr);

    // How a request without a key store entry is described: the signing key the user named when
    // the key store was not read for it; empty: the request is for a symmetrically encrypted
    // message (every secret key gpg asks for is in the key store's listing).
    void setUnlistedKey(const QString &description);

    // "key 0x" + id and the user id in brackets (escaped), or the fallback description.
    static QString describeKey(const VESK::KeyStoreEntry &entry, const QString &unlisted = QString());

private:
    void handle(int id, const VESK::Event &e);
    bool answerPassword(const VESK::Event &e, VESK::SecureArray *password);
    bool answerToken(const VESK::Event &e);

    QString requestText(const VESK::KeyStoreEntry &entry) const;

    int m_fd;
    QAtomicInt m_declined;
    mutable QMutex m_mutex; // the two strings below: set from the main thread, read from ours
    QString m_unlisted;
    QString m_noTerminalKey;
};

// Runs an event handler in a thread of its own and registers it; at the end stops the thread and
// deletes the handler, which hands prompts back to whoever asked before.
class HandlerThread
{
public:
    explicit HandlerThread(VESK::EventHandler *handler);
    ~HandlerThread();
    HandlerThread(const HandlerThread &) = delete;
    HandlerThread &operator=(const HandlerThread &) = delete;

private:
    QThread m_thread;
    VESK::EventHandler *m_handler;
};

#endif
