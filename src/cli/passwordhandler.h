// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_PASSWORDHANDLER_H
#define VESK_PGP_PASSWORDHANDLER_H

#include <vesk/askers.h>

#include <QAtomicInt>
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

    enum Declined { DeclinedNothing = 0, DeclinedPassphrase = 1, DeclinedCard = 2 };
    // What was declined since the last call (no terminal, end of input, empty answer), or'ed.
    int takeDeclined();

    // "0x" + id and the user id in brackets, or a plain description when the entry is empty.
    static QString describeKey(const VESK::KeyStoreEntry &entry);

private:
    void handle(int id, const VESK::Event &e);
    bool answerPassword(const VESK::Event &e, VESK::SecureArray *password);
    bool answerToken(const VESK::Event &e);

    int m_fd;
    QAtomicInt m_declined;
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
