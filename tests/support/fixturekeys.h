// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_FIXTUREKEYS_H
#define VESK_FIXTUREKEYS_H

// The keys of the committed fixture GnuPG home (tests/fixture/home), made by
// tests/fixture/make-fixture.sh, which also writes this file. Ids are gpg's long key ids (16
// upper-case hex digits), fingerprints 40 upper-case hex digits, as gpg lists them; times are unix
// seconds.

namespace Fixture {

// RSA 2048, primary [SC] with an encryption subkey [E], passphrase protected, ultimately trusted.
inline constexpr char AliceId[] = "44CF69FB6EF84591";
inline constexpr char AliceFingerprint[] = "15F9E71F9481B9796825CD6644CF69FB6EF84591";
inline constexpr char AliceSubkeyId[] = "670B2FF7B89D81B9";
inline constexpr char AliceUid[] = "Alice Example <alice@example.org>";
inline constexpr char AlicePassphrase[] = "wonderland";

// ed25519 [SC] with a cv25519 subkey [E], no passphrase, ultimately trusted.
inline constexpr char BobId[] = "441858879507A32C";
inline constexpr char BobFingerprint[] = "AD3012B883948F25A60A309C441858879507A32C";
inline constexpr char BobSubkeyId[] = "9F193E96A55FAB63";
inline constexpr char BobUid[] = "Bob Example <bob@example.org>";

// Another person's public key (RSA 2048 [SC] + [E]), fully valid because Alice certified it. Its
// secret key exists nowhere; tests/fixture/messages holds what it signed and a message to it.
inline constexpr char CarolId[] = "79BCB5A50B2401BC";
inline constexpr char CarolFingerprint[] = "F7D419738C5082C86856AE1D79BCB5A50B2401BC";
inline constexpr char CarolSubkeyId[] = "FA86FC2618373214";
inline constexpr char CarolUid[] = "Carol Other <carol@example.org>";

// A public key nobody certified (ed25519 + cv25519): validity unknown, encryption to it asks
// "untrusted_key.override".
inline constexpr char DaveId[] = "F785A38E5BA7112E";
inline constexpr char DaveFingerprint[] = "7CC87C205A5AF1A1D1349663F785A38E5BA7112E";
inline constexpr char DaveSubkeyId[] = "5C04A6FBB0D41243";
inline constexpr char DaveUid[] = "Dave Untrusted <dave@example.org>";

// An expired public key (ed25519 + cv25519), created 2020-01-01, expired a day later.
inline constexpr char EveId[] = "EB8483D85097AD8D";
inline constexpr char EveFingerprint[] = "3DC8ADB6663AC5015853D67BEB8483D85097AD8D";
inline constexpr char EveSubkeyId[] = "8DECCDD151AAAA92";
inline constexpr char EveUid[] = "Eve Expired <eve@example.org>";
inline constexpr long long EveCreated = 1577836800LL;
inline constexpr long long EveExpiry = 1577923200LL;

// ed25519 sign-only secret key, no passphrase, whose user id holds a colon and a non-ASCII letter.
inline constexpr char JoergId[] = "FD87F32CFD93B36B";
inline constexpr char JoergFingerprint[] = "C28A423D3744A171D740601FFD87F32CFD93B36B";
inline constexpr char JoergUid[] = "J\xc3\xb6rg M\xc3\xbcller: test <joerg@example.org>";

// Another person's public key (ed25519 + cv25519) that expires after 2038, certified by Alice.
inline constexpr char FutureId[] = "089A59F4EBAF103B";
inline constexpr char FutureFingerprint[] = "FD20622212C56630D6642C68089A59F4EBAF103B";
inline constexpr char FutureSubkeyId[] = "B2F212126711F0FE";
inline constexpr char FutureUid[] = "Frank Future <frank@example.org>";
inline constexpr long long FutureCreated = 1735689600LL;
inline constexpr long long FutureExpiry = 2209032000LL;

} // namespace Fixture

#endif
