// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_FIXTURESIGNERS_H
#define VESK_FIXTURESIGNERS_H

// Signers of the committed fixture home whose keys changed after they signed, written by
// tests/fixture/make-fixture.sh. Only their public keys are in the home.

namespace Fixture {

// ed25519 + cv25519, expired a day after it was made; signed gail-clearsigned.asc and
// gail-signed-to-bob.asc (signed and encrypted to Bob) while it was valid.
inline constexpr char GailId[] = "BD558BA1AF0D8D32";
inline constexpr char GailFingerprint[] = "7AE3210C152299E36050C774BD558BA1AF0D8D32";
inline constexpr char GailUid[] = "Gail Gone <gail@example.org>";
// ed25519 + cv25519, revoked by its owner after it signed rita-clearsigned.asc.
inline constexpr char RitaId[] = "B3D876493777A89C";
inline constexpr char RitaFingerprint[] = "0F828CB2288D60A6DA6D5F26B3D876493777A89C";
inline constexpr char RitaSubkeyId[] = "58B3CDAC81FC96E2";
inline constexpr char RitaUid[] = "Rita Revoked <rita@example.org>";
// When Gail, Rita and Bob (bob-two-detached.asc) signed.
inline constexpr long long SignTime = 1735693200LL;

} // namespace Fixture

#endif
