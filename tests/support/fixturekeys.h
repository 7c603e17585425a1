#ifndef VESK_FIXTUREKEYS_H
#define VESK_FIXTUREKEYS_H

// The keys of the committed fixture GnuPG home (tests/fixture/home), made by
// tests/fixture/make-fixture.sh, which also writes this file. Ids are gpg's long key ids (16
// upper-case hex digits), fingerprints 40 upper-case hex digits, as gpg lists them; times are unix
// seconds.

namespace Fixture {

// RSA 2048, primary [SC] with an encryption subkey [E], passphrase protected, ultimately trusted.
inline constexpr char AliceId[] = "7CF8A41D16C82B09";
inline constexpr char AliceFingerprint[] = "31FDB0C027F7CE7C4E4F3A9F7CF8A41D16C82B09";
inline constexpr char AliceSubkeyId[] = "95955679BEE989AD";
inline constexpr char AliceUid[] = "Alice Example <alice@example.org>";
inline constexpr char AlicePassphrase[] = "wonderland";

// ed25519 [SC] with a cv25519 subkey [E], no passphrase, ultimately trusted.
inline constexpr char BobId[] = "A949BA63B74771BD";
inline constexpr char BobFingerprint[] = "BC86F8B15F36AC7662F4EA5CA949BA63B74771BD";
inline constexpr char BobSubkeyId[] = "CABEBFA63CE44656";
inline constexpr char BobUid[] = "Bob Example <bob@example.org>";

// Another person's public key (RSA 2048 [SC] + [E]), fully valid because Alice certified it. Its
// secret key exists nowhere; tests/fixture/messages holds what it signed and a message to it.
inline constexpr char CarolId[] = "F97ECC16D36035A8";
inline constexpr char CarolFingerprint[] = "D403BF0E7CF4FADFAF7B42A5F97ECC16D36035A8";
inline constexpr char CarolSubkeyId[] = "3D7181EFA40089B4";
inline constexpr char CarolUid[] = "Carol Other <carol@example.org>";

// A public key nobody certified (ed25519 + cv25519): validity unknown, encryption to it asks
// "untrusted_key.override".
inline constexpr char DaveId[] = "18FAAB181391F605";
inline constexpr char DaveFingerprint[] = "1E2CE64986AD4B614DF88B8218FAAB181391F605";
inline constexpr char DaveSubkeyId[] = "2DB676A17F906380";
inline constexpr char DaveUid[] = "Dave Untrusted <dave@example.org>";

// An expired public key (ed25519 + cv25519), created 2020-01-01, expired a day later.
inline constexpr char EveId[] = "7BEE3F9C684E6765";
inline constexpr char EveFingerprint[] = "4E92B83967726BE936D9A09F7BEE3F9C684E6765";
inline constexpr char EveSubkeyId[] = "A8C8C01FD66D8C0D";
inline constexpr char EveUid[] = "Eve Expired <eve@example.org>";
inline constexpr long long EveCreated = 1577836800LL;
inline constexpr long long EveExpiry = 1577923200LL;

// ed25519 sign-only secret key, no passphrase, whose user id holds a colon and a non-ASCII letter.
inline constexpr char JoergId[] = "8FFBF5ABA4163CF9";
inline constexpr char JoergFingerprint[] = "A9824DBDEFC6A104CF51E3018FFBF5ABA4163CF9";
inline constexpr char JoergUid[] = "J\xc3\xb6rg M\xc3\xbcller: test <joerg@example.org>";

// Another person's public key (ed25519 + cv25519) that expires after 2038, certified by Alice.
inline constexpr char FutureId[] = "A3EF8E73FCA6B42D";
inline constexpr char FutureFingerprint[] = "24A3C62786E337458BF53C63A3EF8E73FCA6B42D";
inline constexpr char FutureSubkeyId[] = "715CA1316EDA4DFD";
inline constexpr char FutureUid[] = "Frank Future <frank@example.org>";
inline constexpr long long FutureCreated = 1735689600LL;
inline constexpr long long FutureExpiry = 2209032000LL;

} // namespace Fixture

#endif
