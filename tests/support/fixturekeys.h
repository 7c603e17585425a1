// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_FIXTUREKEYS_H
#define VESK_FIXTUREKEYS_H

// The keys of the committed fixture GnuPG home (tests/fixture/home), made by
// tests/fixture/make-fixture.sh, which also writes this file. Ids are gpg's long key ids (16
// upper-case hex digits), fingerprints 40 upper-case hex digits, as gpg lists them; times are unix
// seconds.

namespace Fixture {

// RSA 2048, primary [SC] with an encryption subkey [E], passphrase protected, ultimately trusted.
inline constexpr char AliceId[] = "68909CA0A2A0166D";
inline constexpr char AliceFingerprint[] = "EB5AA7D8BC99AEB8239547CB68909CA0A2A0166D";
inline constexpr char AliceSubkeyId[] = "319043385EF7CF9D";
inline constexpr char AliceSubkeyFingerprint[] = "09374BA47B9BF1F070F652E9319043385EF7CF9D";
inline constexpr char AliceUid[] = "Alice Example <alice@example.org>";
inline constexpr char AlicePassphrase[] = "wonderland";

// ed25519 [SC] with a cv25519 subkey [E], no passphrase, ultimately trusted.
inline constexpr char BobId[] = "8EF9FF07198498C0";
inline constexpr char BobFingerprint[] = "071BB69254C290EF96A413B18EF9FF07198498C0";
inline constexpr char BobSubkeyId[] = "ADA2B1A484D22F79";
inline constexpr char BobUid[] = "Bob Example <bob@example.org>";

// Another person's public key (RSA 2048 [SC] + [E]), fully valid because Alice certified it. Its
// secret key exists nowhere; tests/fixture/messages holds what it signed and a message to it.
inline constexpr char CarolId[] = "AF2E1DE74C99639A";
inline constexpr char CarolFingerprint[] = "75DAE5FFEE7EF0E945D5381DAF2E1DE74C99639A";
inline constexpr char CarolSubkeyId[] = "D4D7A640C13F5FF0";
inline constexpr char CarolUid[] = "Carol Other <carol@example.org>";

// A public key nobody certified (ed25519 + cv25519): validity unknown, encryption to it asks
// "untrusted_key.override".
inline constexpr char DaveId[] = "48DFE0C5F4471A34";
inline constexpr char DaveFingerprint[] = "CAF089D756F5FBCC26BF62AA48DFE0C5F4471A34";
inline constexpr char DaveSubkeyId[] = "EFB841EECB99EEDF";
inline constexpr char DaveUid[] = "Dave Untrusted <dave@example.org>";

// An expired public key (ed25519 + cv25519), created 2020-01-01, expired a day later.
inline constexpr char EveId[] = "FF55C6FC3342EE94";
inline constexpr char EveFingerprint[] = "5DA0CF77A3A0F50E327A3729FF55C6FC3342EE94";
inline constexpr char EveSubkeyId[] = "E6A47F893A3B7443";
inline constexpr char EveUid[] = "Eve Expired <eve@example.org>";
inline constexpr long long EveCreated = 1577836800LL;
inline constexpr long long EveExpiry = 1577923200LL;

// ed25519 sign-only secret key, no passphrase, whose user id holds a colon and a non-ASCII letter.
inline constexpr char JoergId[] = "DEE52F279C267BFB";
inline constexpr char JoergFingerprint[] = "FF2D71C7386783E59F143EA0DEE52F279C267BFB";
inline constexpr char JoergUid[] = "J\xc3\xb6rg M\xc3\xbcller: test <joerg@example.org>";

// Another person's public key (ed25519 + cv25519) that expires after 2038, certified by Alice.
inline constexpr char FutureId[] = "0E543A63393E705D";
inline constexpr char FutureFingerprint[] = "0BB4EA62A75EC2A113B092F20E543A63393E705D";
inline constexpr char FutureSubkeyId[] = "8A0F7411AC8CB8AF";
inline constexpr char FutureUid[] = "Frank Future <frank@example.org>";
inline constexpr long long FutureCreated = 1735689600LL;
inline constexpr long long FutureExpiry = 2209032000LL;

// Other people's public keys in the states a listing shows (ed25519, sign only, not certified).
// The fixture home disabled Dora's key; Lena's user id holds a tab and a line feed.
inline constexpr char DoraId[] = "B32CB7FF1728BCC0";
inline constexpr char DoraFingerprint[] = "69EBE300751215D3685BDC6BB32CB7FF1728BCC0";
inline constexpr char DoraUid[] = "Dora Disabled <dora@example.org>";
inline constexpr char LenaId[] = "D5D4E988826BAE9C";
inline constexpr char LenaFingerprint[] = "4847B5078E524C14407903A6D5D4E988826BAE9C";
inline constexpr char LenaUid[] = "Lena\tLines\nsecond line <lena@example.org>";

} // namespace Fixture

#endif
