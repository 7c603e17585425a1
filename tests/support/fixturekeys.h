#ifndef VESK_FIXTUREKEYS_H
#define VESK_FIXTUREKEYS_H

// The keys of the committed fixture GnuPG home (tests/fixture/home), made by
// tests/fixture/make-fixture.sh. Ids are gpg's long key ids (16 upper-case hex digits),
// fingerprints 40 upper-case hex digits, as gpg lists them.

namespace Fixture {

// RSA 2048, primary [SC] with an encryption subkey [E], passphrase protected, ultimately trusted.
inline constexpr char AliceId[] = "";
inline constexpr char AliceFingerprint[] = "";
inline constexpr char AliceSubkeyId[] = "";
inline constexpr char AliceUid[] = "Alice Example <alice@example.org>";
inline constexpr char AlicePassphrase[] = "";

// ed25519 [SC] with a cv25519 subkey [E], no passphrase, ultimately trusted.
inline constexpr char BobId[] = "";
inline constexpr char BobFingerprint[] = "";
inline constexpr char BobSubkeyId[] = "";
inline constexpr char BobUid[] = "Bob Example <bob@example.org>";

// Another person's public key, valid (certified by Alice).
inline constexpr char CarolId[] = "";
inline constexpr char CarolFingerprint[] = "";
inline constexpr char CarolSubkeyId[] = "";
inline constexpr char CarolUid[] = "Carol Other <carol@example.org>";

// A public key nobody certified: validity unknown, encryption to it asks "untrusted_key.override".
inline constexpr char DaveId[] = "";
inline constexpr char DaveFingerprint[] = "";
inline constexpr char DaveUid[] = "Dave Untrusted <dave@example.org>";

// An expired public key.
inline constexpr char EveId[] = "";
inline constexpr char EveFingerprint[] = "";
inline constexpr char EveUid[] = "Eve Expired <eve@example.org>";

// ed25519 sign-only secret key, no passphrase, whose user id holds a colon and a non-ASCII letter.
inline constexpr char JoergId[] = "";
inline constexpr char JoergFingerprint[] = "";
inline constexpr char JoergUid[] = "J\xc3\xb6rg M\xc3\xbcller: test <joerg@example.org>";

} // namespace Fixture

#endif
