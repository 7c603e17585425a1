// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_AGENTKEYLIST_H
#define GPGVESKPLUGIN_AGENTKEYLIST_H

#include "gpgop.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace gpgVESKPlugin {

// The gpg-connect-agent commands of the ListAgentKeys operation, in the order their answers are
// read: whether the connection is restricted, then every secret key the agent holds.
QStringList agentKeyListCommands();

// Reads gpg-connect-agent's answer to agentKeyListCommands(). True only for an answer that says the
// connection is not restricted and lists the agent's keys to its end; *keygrips then gets the
// keygrips (upper case), card stubs included. Anything else (a restricted or forwarded agent, which
// may answer the listing with no keys at all; an error; a line not understood) gives false and no
// keygrips: the caller cannot tell from it which secret keys exist. *cardSerials, when given, gets
// the card stubs' keygrips with the serial number of their card; *protectedKeygrips, when given,
// the keygrips of the keys the agent holds protected by a passphrase (the "P" of KEYINFO's
// protection field; "C" is a key in the clear, "-" unknown).
bool parseAgentKeyList(const QString &text, QStringList *keygrips,
                       QHash<QString, QString> *cardSerials = nullptr,
                       QStringList *protectedKeygrips = nullptr);

// The keys of a listing with keygrips that gpg 2.1 and later list as secret when the agent holds
// these keygrips: a key with any part the agent holds (a key whose primary secret was deleted but a
// subkey's kept, a card stub), with all its parts, in listing order; a part whose keygrip is among
// cardSerials gets that card's serial number, as gpg's own secret listing gives it.
QList<GpgOp::KeyEntry> keysHeldByAgent(const QList<GpgOp::KeyEntry> &keys, const QStringList &keygrips,
                                       const QHash<QString, QString> &cardSerials = {});

} // namespace gpgVESKPlugin

#endif
