// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_FIXTURESIGNERS_H
#define VESK_FIXTURESIGNERS_H

// Signers of the committed fixture home whose keys changed after they signed, written by
// tests/fixture/make-fixture.sh. Only their public keys are in the home.

namespace Fixture {

// ed25519 + cv25519, expired a day after it was made; signed gail-clearsigned.asc and
// gail-signed-to-bob.asc (signed and encrypted to Bob) while it was valid.
inline constexpr char GailId[] = "250F73D19F4872E2";
inline constexpr char GailFingerprint[] = "B56E526D0E9341967353EB36250F73D19F4872E2";
inline constexpr char GailUid[] = "Gail Gone <gail@example.org>";
// ed25519 + cv25519, revoked by its owner after it signed rita-clearsigned.asc.
inline constexpr char RitaId[] = "4F75718CACEB0B67";
inline constexpr char RitaFingerprint[] = "0FE1B08583EC60FA7CB1A8304F75718CACEB0B67";
inline constexpr char RitaUid[] = "Rita Revoked <rita@example.org>";
// When Gail, Rita and Bob (bob-two-detached.asc) signed.
inline constexpr long long SignTime = 1735693200LL;

} // namespace Fixture

#endif
