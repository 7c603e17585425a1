#ifndef VESK_FIXTUREKEYS_H
#define VESK_FIXTUREKEYS_H

// The keys of the committed fixture GnuPG home (tests/fixture/home), made by
// tests/fixture/make-fixture.sh, which also writes this file. Ids are gpg's long key ids (16
// upper-case hex digits), fingerprints 40 upper-case hex digits, as gpg lists them; times are unix
// seconds.

namespace Fixture {

// RSA 2048, primary [SC] with an encryption subkey [E], passphrase protected, ultimately trusted.
inline constexpr char AliceId[] = "3D4278DB3358C1DB";
inline constexpr char AliceFingerprint[] = "DEE92386CF38C8F7B2916AD53D4278DB3358C1DB";
inline constexpr char AliceSubkeyId[] = "062D4FC66019A3FC";
inline constexpr char AliceUid[] = "Alice Example <alice@example.org>";
inline constexpr char AlicePassphrase[] = "wonderland";

// ed25519 [SC] with a cv25519 subkey [E], no passphrase, ultimately trusted.
inline constexpr char BobId[] = "3B697A136D3250C2";
inline constexpr char BobFingerprint[] = "8BA0FBBE35860FAF47FBE1DF3B697A136D3250C2";
inline constexpr char BobSubkeyId[] = "BFDF5F48EFCC2D7B";
inline constexpr char BobUid[] = "Bob Example <bob@example.org>";

// Another person's public key (RSA 2048 [SC] + [E]), fully valid because Alice certified it. Its
// secret key exists nowhere; tests/fixture/messages holds what it signed and a message to it.
inline constexpr char CarolId[] = "2B9BCE88CA181C0E";
inline constexpr char CarolFingerprint[] = "932E70783505CE94ABB706832B9BCE88CA181C0E";
inline constexpr char CarolSubkeyId[] = "769989A048401693";
inline constexpr char CarolUid[] = "Carol Other <carol@example.org>";

// A public key nobody certified (ed25519 + cv25519): validity unknown, encryption to it asks
// "untrusted_key.override".
inline constexpr char DaveId[] = "5B9D3D059C01F81D";
inline constexpr char DaveFingerprint[] = "1529DA725B3E924768B85D3A5B9D3D059C01F81D";
inline constexpr char DaveSubkeyId[] = "31F54AFB79C50C39";
inline constexpr char DaveUid[] = "Dave Untrusted <dave@example.org>";

// An expired public key (ed25519 + cv25519), created 2020-01-01, expired a day later.
inline constexpr char EveId[] = "495FC310287B4B7B";
inline constexpr char EveFingerprint[] = "A83FA3E5B964AAD41BABA078495FC310287B4B7B";
inline constexpr char EveSubkeyId[] = "572C21E927E830BB";
inline constexpr char EveUid[] = "Eve Expired <eve@example.org>";
inline constexpr long long EveCreated = 1577836800LL;
inline constexpr long long EveExpiry = 1577923200LL;

// ed25519 sign-only secret key, no passphrase, whose user id holds a colon and a non-ASCII letter.
inline constexpr char JoergId[] = "C824C0D6EF71178C";
inline constexpr char JoergFingerprint[] = "50DDF9E6F85B743127EC1E67C824C0D6EF71178C";
inline constexpr char JoergUid[] = "J\xc3\xb6rg M\xc3\xbcller: test <joerg@example.org>";

// Another person's public key (ed25519 + cv25519) that expires after 2038, certified by Alice.
inline constexpr char FutureId[] = "294DFC62B86F7202";
inline constexpr char FutureFingerprint[] = "57A917458C24AB2C6B292763294DFC62B86F7202";
inline constexpr char FutureSubkeyId[] = "67265C3DC3F3F80E";
inline constexpr char FutureUid[] = "Frank Future <frank@example.org>";
inline constexpr long long FutureCreated = 1735689600LL;
inline constexpr long long FutureExpiry = 2209032000LL;

// Other people's public keys in the states a listing shows (ed25519, sign only, not certified).
// Rita revoked her key; the fixture home disabled Dora's; Lena's user id holds a tab and a line feed.
inline constexpr char RitaId[] = "A086B94BD35C58C2";
inline constexpr char RitaFingerprint[] = "C84D93237D2B6F3D3F5D7D9AA086B94BD35C58C2";
inline constexpr char RitaUid[] = "Rita Revoked <rita@example.org>";
inline constexpr char DoraId[] = "C2FB5C38C90FF4A5";
inline constexpr char DoraFingerprint[] = "23A0CB26D36BF4A146CFB4ADC2FB5C38C90FF4A5";
inline constexpr char DoraUid[] = "Dora Disabled <dora@example.org>";
inline constexpr char LenaId[] = "23C3C700BB125228";
inline constexpr char LenaFingerprint[] = "9676144993A383C039332C4023C3C700BB125228";
inline constexpr char LenaUid[] = "Lena\tLines\nsecond line <lena@example.org>";

} // namespace Fixture

#endif
