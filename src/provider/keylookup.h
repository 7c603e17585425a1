// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_KEYLOOKUP_H
#define GPGVESKPLUGIN_KEYLOOKUP_H

#include "gpgop.h"

#include <vesk/contexts.h>

#include <QString>

namespace gpgVESKPlugin {

// The GnuPG key store's id and name, wherever an entry or a prompt names the store.
QString keyringStoreId();
QString keyringStoreName();

// The key of one record of a keyring listing made with these options, which its export uses too.
// A secret key counts as trusted: it is the user's own.
VESK::PGPKey keyOf(const GpgOp::KeyEntry &record, bool secret, const VESK::ProviderOptions &options,
                   VESK::Provider *p);

// The key whose primary key or any subkey has this id or fingerprint, in the home and with the gpg
// program of options: from the current key store list when it has loaded with those options, else
// from one gpg listing of that key, bounded in time and size. A null key when neither has it. A
// listing blocks the calling thread until gpg is done; safe from any thread.
VESK::PGPKey findSecretKey(const QString &id, const VESK::ProviderOptions &options, VESK::Provider *p);
VESK::PGPKey findPublicKey(const QString &id, const VESK::ProviderOptions &options, VESK::Provider *p);

// The key store entry of the key with this primary id, as a prompt shows it, found the same way;
// nullptr when there is none. The caller owns it.
VESK::KeyStoreEntryContext *findEntry(const QString &keyId, const VESK::ProviderOptions &options,
                                      VESK::Provider *p);

// Whether the gpg program of options is gpg-sq, the Sequoia Chameleon: from the current key store
// list when it has loaded with those options, else from gpg's version, checked once per program in
// the process. Blocks the calling thread while gpg runs, without delivering its events; safe from
// any thread.
bool gpgIsSequoiaChameleon(const VESK::ProviderOptions &options);
// The same where it is known already (the key store list or an earlier check said), without a run:
// false when it is not known.
bool gpgKnownAsSequoiaChameleon(const VESK::ProviderOptions &options);

// The secret keys of the home of options with a part the agent holds protected by a passphrase,
// each with its parts (caps and ids) and the keygrips of its protected parts in protectedGrips.
// From one public listing with keygrips and one question to the agent, bounded in time and size;
// false when either failed. Blocks the calling thread without delivering its events; safe from any
// thread.
bool protectedSecretKeys(const VESK::ProviderOptions &options, QList<GpgOp::KeyEntry> *keys,
                         QStringList *protectedGrips);

} // namespace gpgVESKPlugin

#endif
