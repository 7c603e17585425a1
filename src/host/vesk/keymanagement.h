// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_KEYMANAGEMENT_H
#define VESK_KEYMANAGEMENT_H

#include "vesk_export.h"

#include <QString>
#include <QStringList>

namespace VESK {

// The algorithms a new key can have. Default is the provider's own choice; the others name the
// primary key's algorithm, and the encryption subkey gets its counterpart (cv25519 for ed25519).
enum class KeyAlgorithm { Default = 0, Ed25519 = 1, Rsa3072 = 2, Rsa4096 = 3 };

// How far a key's owner is relied on to certify other keys. Ultimate is for the user's own keys:
// it makes the key itself valid.
enum class OwnerTrust { Undefined = 0, Never = 1, Marginal = 2, Full = 3, Ultimate = 4 };

// Why a key is revoked, as the revocation says it.
enum class RevocationReason { Unspecified = 0, Compromised = 1, Superseded = 2, NoLongerUsed = 3 };

// A key to make: one user id ("Name <mail>"), its algorithm, its expiry (see isValidExpiry) and
// whether it gets a passphrase, which is then asked through the registered event handler as a new
// one (Event::StylePassword).
struct VESK_EXPORT KeyGenerationSpec
{
    QString userId;
    KeyAlgorithm algorithm = KeyAlgorithm::Default;
    QString expiry = QStringLiteral("never");
    bool protect = true;
};

// What a key management call gave.
struct VESK_EXPORT KeyOperationResult
{
    bool ok = false;
    // The user (or, with no event handler, nobody) declined a passphrase request.
    bool passphraseDeclined = false;
    // The provider's program could not be started at all.
    bool programNotStarted = false;
    // Why it failed, in one line for a person; empty when ok.
    QString errorText;
    // generateKey: the new key's fingerprint.
    QString fingerprint;
    // The provider's full diagnostic text.
    QString diagnosticText;
};

// An expiry the key management calls take: "never", or a positive count of days, weeks, months or
// years ("90", "90d", "12w", "6m", "2y").
VESK_EXPORT bool isValidExpiry(const QString &expiry);

} // namespace VESK

#endif
