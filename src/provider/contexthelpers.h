// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_CONTEXTHELPERS_H
#define GPGVESKPLUGIN_CONTEXTHELPERS_H

#include <vesk/provider.h>

#include <QByteArray>
#include <QString>

namespace gpgVESKPlugin {

class GpgOp;
class MyKeyStoreList;

// The most recently constructed key store list that still exists, or nullptr. The pointer may be used
// only as long as the host keeps that list alive; CurrentKeyStoreList below holds it alive instead.
MyKeyStoreList *currentKeyStoreList();

// Hands non-empty text to the current key store list, which emits it as diagnosticText() in its own
// thread (a queued call). Without a list the text is dropped. Safe from any thread.
void relayDiagnosticText(const QString &text);

// The gpg program and the GnuPG home of a context's runs: what its options name, else the defaults
// (findGpgProgram(), defaultGnupgHome()).
QString gpgProgramFor(const VESK::ProviderOptions &options);
QString gnupgHomeFor(const VESK::ProviderOptions &options);

// Has op run the gpg program of these options, in their home (an empty home: gpg's own choice, from
// GNUPGHOME). Call before each start: a reset() of op drops the home.
void useOptions(GpgOp *op, const VESK::ProviderOptions &options);

// Blocks until op reports Finished (or has nothing left to report), dropping every other event. Only
// for runs that never prompt.
void waitUntilFinished(GpgOp *op);

// Appends data to a buffer that may grow large (a message's whole output), doubling its room when
// it runs out (makeRoom, bytebuffer.h); data given to an empty buffer is shared, not copied.
void appendGrowing(QByteArray *buffer, const QByteArray &data);

// The current key store list, kept from being destroyed while this object exists: the list's
// destructor waits for every holder to let go. Do not destroy the list in the holder's own thread
// while holding it.
class CurrentKeyStoreList
{
public:
    CurrentKeyStoreList();
    ~CurrentKeyStoreList();
    CurrentKeyStoreList(const CurrentKeyStoreList &) = delete;
    CurrentKeyStoreList &operator=(const CurrentKeyStoreList &) = delete;

    MyKeyStoreList *get() const { return m_list; }
    MyKeyStoreList *operator->() const { return m_list; }
    explicit operator bool() const { return m_list != nullptr; }

private:
    MyKeyStoreList *m_list;
};

// Whether Own declares the member of this signature itself rather than inheriting it from Base:
// Overrides<MyKeyStoreList, VESK::KeyStoreListContext, bool(int, const QString &)>::in(
// &MyKeyStoreList::removeEntry) is false when the list has no removeEntry of its own. The host has
// do-nothing defaults for much of a context; a static_assert on this makes a forgotten override a
// build error instead of an empty answer.
template <typename Own, typename Base, typename Signature> struct Overrides
{
    static constexpr bool in(Signature Own::*) { return true; }
    static constexpr bool in(Signature Base::*) { return false; }
};

// For MyKeyStoreList only: register a new list, unregister a list that goes away.
void setCurrentKeyStoreList(MyKeyStoreList *list);
void clearCurrentKeyStoreList();

} // namespace gpgVESKPlugin

#endif
