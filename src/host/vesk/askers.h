// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_ASKERS_H
#define VESK_ASKERS_H

#include "keys.h"
#include "securearray.h"
#include "vesk_export.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace VESK {

// What an asker wants from the user.
class VESK_EXPORT Event
{
public:
    enum Type { Invalid = 0, Password = 1, Token = 2 };
    enum Source { KeyStore = 0, Data = 1 };
    enum PasswordStyle { StylePassword = 0, StylePassphrase = 1, StylePIN = 2 };

    Event();
    bool isNull() const;
    Type type() const;
    Source source() const;
    PasswordStyle passwordStyle() const;
    KeyStoreInfo keyStoreInfo() const;
    KeyStoreEntry keyStoreEntry() const;
    QString fileName() const;
    void *ptr() const;

    void setPasswordKeyStore(PasswordStyle pstyle, const KeyStoreInfo &keyStoreInfo,
                             const KeyStoreEntry &keyStoreEntry, void *ptr);
    void setPasswordData(PasswordStyle pstyle, const QString &fileName, void *ptr);
    void setToken(const KeyStoreInfo &keyStoreInfo, const KeyStoreEntry &keyStoreEntry, void *ptr);

private:
    Type m_type = Invalid;
    Source m_source = KeyStore;
    PasswordStyle m_style = StylePassword;
    KeyStoreInfo m_info;
    KeyStoreEntry m_entry;
    QString m_fileName;
    void *m_ptr = nullptr;
};

// Where the host application answers askers. One handler may be registered at a time (the most
// recent start() wins; destroying it hands the role back to the one started before); without one,
// every request is declined at once. eventReady() is emitted in the handler's thread; answers may
// be given from any thread.
class VESK_EXPORT EventHandler : public QObject
{
    Q_OBJECT
public:
    explicit EventHandler(QObject *parent = nullptr);
    ~EventHandler() override;

    // Registers this handler.
    void start();

    void submitPassword(int id, const SecureArray &password);
    void tokenOkay(int id);
    void reject(int id);

Q_SIGNALS:
    // Connect to this; answer each id exactly once with one of the three calls above.
    void eventReady(int id, const VESK::Event &context);
};

// A handler that answers from callbacks, in the handler's thread: for tests and programs that
// already know the answers. Set the callbacks before start(); a missing callback declines.
class VESK_EXPORT CallbackHandler : public EventHandler
{
    Q_OBJECT
public:
    // Return true and fill the password to accept; false declines.
    using PasswordCallback = std::function<bool(const Event &e, SecureArray *password)>;
    using TokenCallback = std::function<bool(const Event &e)>;

    explicit CallbackHandler(QObject *parent = nullptr);
    // Answers from these callbacks and registers itself at once (start()), in the thread that makes
    // it: for a program whose answers are at hand.
    explicit CallbackHandler(PasswordCallback password, TokenCallback token = TokenCallback(),
                             QObject *parent = nullptr);
    void setPasswordCallback(PasswordCallback cb);
    void setTokenCallback(TokenCallback cb);

private:
    void handle(int id, const VESK::Event &e);
    PasswordCallback m_password;
    TokenCallback m_token;
};

class AskerBase;

// Asks the user for a password through the registered handler. responseReady() comes from the
// event loop of the asker's thread, never from within ask(); an answer that ends a
// waitForResponse() is taken by that wait and not signalled. A new ask() or cancel() drops the
// request in flight: its answer is ignored. A request whose handler is destroyed unanswered is
// declined.
class VESK_EXPORT PasswordAsker : public QObject
{
    Q_OBJECT
public:
    explicit PasswordAsker(QObject *parent = nullptr);
    ~PasswordAsker() override;

    void ask(Event::PasswordStyle pstyle, const KeyStoreInfo &keyStoreInfo,
             const KeyStoreEntry &keyStoreEntry, void *ptr);
    void ask(Event::PasswordStyle pstyle, const QString &fileName, void *ptr);
    void cancel();
    // Blocks, while this thread keeps delivering its events, until the answer is in.
    void waitForResponse();
    bool accepted() const;
    SecureArray password() const;

Q_SIGNALS:
    void responseReady();

private:
    friend class AskerBase;
    std::unique_ptr<AskerBase> const d;
};

// Asks the user to make a token (smart card) available; answered and signalled like PasswordAsker.
class VESK_EXPORT TokenAsker : public QObject
{
    Q_OBJECT
public:
    explicit TokenAsker(QObject *parent = nullptr);
    ~TokenAsker() override;

    void ask(const KeyStoreInfo &keyStoreInfo, const KeyStoreEntry &keyStoreEntry, void *ptr);
    void cancel();
    void waitForResponse();
    bool accepted() const;

Q_SIGNALS:
    void responseReady();

private:
    friend class AskerBase;
    std::unique_ptr<AskerBase> const d;
};

} // namespace VESK

Q_DECLARE_METATYPE(VESK::Event)

#endif
