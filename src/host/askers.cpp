// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vesk/askers.h"

#include "diagnostics_p.h"

#include <QEventLoop>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QtGlobal>

#include <utility>

namespace VESK {

// ---------------------------------------------------------------------------------------------
// Event

Event::Event() = default;

// Each of the three setters writes Password or Token, so an event that has been through one of
// them is no longer null.
bool Event::isNull() const
{
    return m_type == Invalid;
}

Event::Type Event::type() const
{
    return m_type;
}

Event::Source Event::source() const
{
    return m_source;
}

Event::PasswordStyle Event::passwordStyle() const
{
    return m_style;
}

KeyStoreInfo Event::keyStoreInfo() const
{
    return m_info;
}

KeyStoreEntry Event::keyStoreEntry() const
{
    return m_entry;
}

QString Event::fileName() const
{
    return m_fileName;
}

void *Event::ptr() const
{
    return m_ptr;
}

// Like the other two setters, this writes all seven fields, so an event object that is used again
// carries nothing over from its previous request.
void Event::setPasswordKeyStore(PasswordStyle pstyle, const KeyStoreInfo &keyStoreInfo,
                                const KeyStoreEntry &keyStoreEntry, void *ptr)
{
    m_type = Password;
    m_source = KeyStore;
    m_style = pstyle;
    m_info = keyStoreInfo;
    m_entry = keyStoreEntry;
    m_fileName.clear();
    m_ptr = ptr;
}

void Event::setPasswordData(PasswordStyle pstyle, const QString &fileName, void *ptr)
{
    m_type = Password;
    m_source = Data;
    m_style = pstyle;
    // A request about a file has no key store, so both descriptions are reset rather than left
    // from an earlier use.
    m_info = KeyStoreInfo();
    m_entry = KeyStoreEntry();
    m_fileName = fileName;
    m_ptr = ptr;
}

void Event::setToken(const KeyStoreInfo &keyStoreInfo, const KeyStoreEntry &keyStoreEntry, void *ptr)
{
    m_type = Token;
    m_source = KeyStore;
    // A token request asks for no secret; the fixed style only replaces what an earlier setter may
    // have left.
    m_style = StylePassword;
    m_info = keyStoreInfo;
    m_entry = keyStoreEntry;
    m_fileName.clear();
    m_ptr = ptr;
}

// ---------------------------------------------------------------------------------------------
// The asker side of one request. Lives with its public asker and is only touched in that
// asker's thread, except through the registry below.

class AskerBase
{
public:
    // The two public askers each have their own responseReady signal, so each passes in a function
    // that casts q back to its class and emits it.
    AskerBase(QObject *q, void (*emitReady)(QObject *)) : q(q), emitReady(emitReady) {}

    void ask(const Event &e);
    void cancel();
    void waitForResponse();
    void deliver(int answeredId, bool ok, const SecureArray &pw);

    QObject *const q;
    void (*const emitReady)(QObject *);
    // deliver() compares this with the id of the incoming answer, which is how late answers are
    // told apart from the current one.
    int id = 0; // the request in flight, 0 when none
    bool accepted = false;
    SecureArray password;
    // These loops live on the stack of waitForResponse(), so a pointer is valid only while that
    // call is running.
    QList<QEventLoop *> waits;
};

namespace {

// Neither pointer is owned. The entry is taken out under the registry lock before the asker or the
// handler goes away.
struct PendingRequest
{
    AskerBase *asker;
    EventHandler *handler;
};

// Process-wide: the started handlers (the last one is current) and the requests they owe an
// answer. Posting an event while holding the lock keeps the receiver alive meanwhile, because
// both sides unregister under the same lock before they go away.
struct Registry
{
    QMutex mutex;
    QList<EventHandler *> handlers;
    QHash<int, PendingRequest> pending;
    // Ids start at 1 because AskerBase uses 0 for "no request".
    int nextId = 1;
};

Registry &registry()
{
    static Registry r;
    return r;
}

// Called with the registry locked.
void postAnswer(AskerBase *asker, int id, bool ok, const SecureArray &pw)
{
    // The call is queued on q, so it runs in the asker's thread and is dropped by Qt if q is
    // destroyed first. The password is captured by copy.
    QMetaObject::invokeMethod(
        asker->q, [asker, id, ok, pw] { asker->deliver(id, ok, pw); }, Qt::QueuedConnection);
}

// All three public replies of a handler end here. The first one wins: it erases the entry, so a
// second reply to the same id finds nothing.
void answer(EventHandler *from, int id, bool ok, const SecureArray &pw)
{
    Registry &r = registry();
    QMutexLocker locker(&r.mutex);
    const auto it = r.pending.constFind(id);
    // Ids that were cancelled, already answered or sent to another handler are not ours to answer.
    if (it == r.pending.constEnd() || it->handler != from)
        return;
    // The pointer is copied out first because erasing the entry invalidates the iterator.
    AskerBase *const asker = it->asker;
    r.pending.erase(it);
    postAnswer(asker, id, ok, pw);
}

} // namespace

// A new request replaces the one in flight. If request 5 is followed by request 6 while the answer
// to 5 is already queued, deliver() sees 5 != 6 and drops it.
void AskerBase::ask(const Event &e)
{
    cancel();
    accepted = false;
    password.clear();

    Registry &r = registry();
    QMutexLocker locker(&r.mutex);
    id = r.nextId++;
    if (r.nextId <= 0)
        r.nextId = 1;
    if (r.handlers.isEmpty()) {
        // Nobody to ask: decline, but from the event loop like any answer. Without this line a
        // program would see only a declined request and never learn that it forgot to register.
        qWarning("VESK: the %s request was declined: no event handler is registered "
                 "(create a VESK::EventHandler and call its start())",
                 e.type() == Event::Token ? "token" : "password");
        // The id stays set until this queued refusal arrives, so a waitForResponse() right after
        // ask() blocks briefly and then returns with accepted false.
        postAnswer(this, id, false, SecureArray());
        return;
    }
    // The request is tied to this handler now; another handler started later does not take it
    // over.
    EventHandler *const handler = r.handlers.last();
    r.pending.insert(id, PendingRequest{this, handler});
    // The lambda needs its own copy: it runs later in the handler's thread, when the member may
    // already belong to a newer request.
    const int requestId = id;
    QMetaObject::invokeMethod(
        handler, [handler, requestId, e] { Q_EMIT handler->eventReady(requestId, e); }, Qt::QueuedConnection);
}

void AskerBase::cancel()
{
    if (!id)
        return;
    Registry &r = registry();
    QMutexLocker locker(&r.mutex);
    r.pending.remove(id);
    // With the id at 0, an answer that was already queued no longer matches in deliver() and is
    // ignored.
    id = 0;
}

// Blocks in a nested event loop, so other events of this thread are handled meanwhile, among them
// the queued answer and a handler living in the same thread. Returns at once when no request is in
// flight.
void AskerBase::waitForResponse()
{
    if (!id)
        return;
    QEventLoop loop;
    // Deleting the asker from within the loop would otherwise leave it running with no answer to
    // end it.
    QObject::connect(q, &QObject::destroyed, &loop, &QEventLoop::quit);
    QPointer<QObject> guard(q);
    waits.append(&loop);
    loop.exec();
    // If q was destroyed during the loop, this object went with it and the list must not be
    // touched.
    if (guard)
        waits.removeOne(&loop);
}

void AskerBase::deliver(int answeredId, bool ok, const SecureArray &pw)
{
    if (answeredId != id)
        return; // cancelled or superseded by a newer ask()
    // Cleared before the signal, because a slot may call ask() again; clearing afterwards would
    // wipe the id of that new request.
    id = 0;
    accepted = ok;
    password = ok ? pw : SecureArray();
    if (!waits.isEmpty()) {
        // The waiter takes the answer itself; signalling as well would make a caller that both
        // waits and listens act on it twice.
        for (QEventLoop *loop : std::as_const(waits))
            loop->quit();
        return;
    }
    // This comes last, since a slot may delete the asker and no member can be used after that.
    emitReady(q);
}

bool eventHandlerRegistered()
{
    Registry &r = registry();
    QMutexLocker locker(&r.mutex);
    return !r.handlers.isEmpty();
}

// ---------------------------------------------------------------------------------------------
// EventHandler

EventHandler::EventHandler(QObject *parent) : QObject(parent)
{
    // Registration lets the event be passed as an argument through queued signal connections.
    qRegisterMetaType<VESK::Event>("VESK::Event");
}

// Leaves the handler list first, then declines each request it still owes. Both happen under one
// lock, so no new request can be assigned in between.
EventHandler::~EventHandler()
{
    Registry &r = registry();
    QMutexLocker locker(&r.mutex);
    r.handlers.removeAll(this);
    // Whoever still waits for this handler would wait forever.
    for (auto it = r.pending.begin(); it != r.pending.end();) {
        if (it->handler == this) {
            postAnswer(it->asker, it.key(), false, SecureArray());
            // erase() returns the following entry, so only the other branch advances the iterator.
            it = r.pending.erase(it);
        } else {
            ++it;
        }
    }
}

// Makes this handler the current one. Removing it first avoids duplicates: with A and B started,
// A.start() turns the list into B, A, and A gets the next request.
void EventHandler::start()
{
    Registry &r = registry();
    QMutexLocker locker(&r.mutex);
    r.handlers.removeAll(this);
    r.handlers.append(this);
}

void EventHandler::submitPassword(int id, const SecureArray &password)
{
    answer(this, id, true, password);
}

void EventHandler::tokenOkay(int id)
{
    answer(this, id, true, SecureArray());
}

void EventHandler::reject(int id)
{
    answer(this, id, false, SecureArray());
}

// ---------------------------------------------------------------------------------------------
// CallbackHandler

CallbackHandler::CallbackHandler(QObject *parent) : EventHandler(parent)
{
    connect(this, &EventHandler::eventReady, this, &CallbackHandler::handle);
}

// The callbacks are stored before start() makes the handler visible to askers. With the other
// constructor the caller has to call start() itself.
CallbackHandler::CallbackHandler(PasswordCallback password, TokenCallback token, QObject *parent)
    : CallbackHandler(parent)
{
    m_password = std::move(password);
    m_token = std::move(token);
    start();
}

void CallbackHandler::setPasswordCallback(PasswordCallback cb)
{
    m_password = std::move(cb);
}

void CallbackHandler::setTokenCallback(TokenCallback cb)
{
    m_token = std::move(cb);
}

// Runs the callback to completion, then replies exactly once on each path. A callback that is not
// set counts as a refusal.
void CallbackHandler::handle(int id, const VESK::Event &e)
{
    switch (e.type()) {
    case Event::Password: {
        SecureArray pw;
        if (m_password && m_password(e, &pw))
            submitPassword(id, pw);
        else
            reject(id);
        break;
    }
    case Event::Token:
        if (m_token && m_token(e))
            tokenOkay(id);
        else
            reject(id);
        break;
    // Even an event without a type gets a reply, so that its asker is not left waiting.
    case Event::Invalid:
        reject(id);
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// PasswordAsker

PasswordAsker::PasswordAsker(QObject *parent)
    : QObject(parent),
      d(new AskerBase(this, [](QObject *o) { Q_EMIT static_cast<PasswordAsker *>(o)->responseReady(); }))
{
}

// Withdraws the pending request under the registry lock, so a handler replying later finds no
// entry that points to this asker.
PasswordAsker::~PasswordAsker()
{
    d->cancel();
}

void PasswordAsker::ask(Event::PasswordStyle pstyle, const KeyStoreInfo &keyStoreInfo,
                        const KeyStoreEntry &keyStoreEntry, void *ptr)
{
    Event e;
    e.setPasswordKeyStore(pstyle, keyStoreInfo, keyStoreEntry, ptr);
    d->ask(e);
}

void PasswordAsker::ask(Event::PasswordStyle pstyle, const QString &fileName, void *ptr)
{
    Event e;
    e.setPasswordData(pstyle, fileName, ptr);
    d->ask(e);
}

void PasswordAsker::cancel()
{
    d->cancel();
}

void PasswordAsker::waitForResponse()
{
    d->waitForResponse();
}

bool PasswordAsker::accepted() const
{
    return d->accepted;
}

// Holds the last accepted password until the next ask() clears it; after a refusal it is empty.
SecureArray PasswordAsker::password() const
{
    return d->password;
}

// ---------------------------------------------------------------------------------------------
// TokenAsker

TokenAsker::TokenAsker(QObject *parent)
    : QObject(parent),
      d(new AskerBase(this, [](QObject *o) { Q_EMIT static_cast<TokenAsker *>(o)->responseReady(); }))
{
}

TokenAsker::~TokenAsker()
{
    d->cancel();
}

void TokenAsker::ask(const KeyStoreInfo &keyStoreInfo, const KeyStoreEntry &keyStoreEntry, void *ptr)
{
    Event e;
    e.setToken(keyStoreInfo, keyStoreEntry, ptr);
    d->ask(e);
}

void TokenAsker::cancel()
{
    d->cancel();
}

void TokenAsker::waitForResponse()
{
    d->waitForResponse();
}

// This is the whole result of a token request, as tokenOkay() sends an empty password along.
bool TokenAsker::accepted() const
{
    return d->accepted;
}

} // namespace VESK
