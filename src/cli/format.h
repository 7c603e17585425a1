// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_FORMAT_H
#define VESK_PGP_FORMAT_H

// What vesk-pgp prints: keys, signature verdicts, failures in words, and their JSON forms.

#include <vesk/contexts.h>
#include <vesk/keyring.h>
#include <vesk/keys.h>
#include <vesk/message.h>

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace Format {

// Every text that comes from a key, a message, a file name or gpg goes through here before it is
// printed: control characters, DEL, C1 characters, text-direction overrides, line separators and
// bytes that are not UTF-8 become escapes ("\x1b", "\n", "\u202e"), as gpg shows them, so that
// the text can neither move the cursor nor pass for another line. JSON output keeps the
// exact text instead (JSON escapes it itself).
QString escapedBytes(const QByteArray &utf8);
QString escaped(const QString &text);
// Several lines of such text (gpg's diagnostics): each line escaped, the line ends kept.
QString escapedLines(const QString &text);

// "2026-12-20", or "never" for a null date.
QString date(const QDateTime &dt);
// ISO 8601 in UTC ("2026-12-20T10:11:12Z"), empty for a null time.
QString timestamp(const QDateTime &dt);
// Upper-case hex, as gpg shows ids and fingerprints.
QString hexId(const QString &id);

// A key as a few aligned lines; marker is "sec" or "pub".
// "undefined", "never", "marginal", "full" or "ultimate".
QString keyText(const VESK::PGPKeyContextProps &props, const QString &marker);
QJsonObject keyJson(const VESK::PGPKeyContextProps &props);
// The properties of a key handle (the entries hand out handles, not records).
VESK::PGPKeyContextProps propsOf(const VESK::PGPKey &key);

// Key store entries: "0xID (user id)", the public key's properties with the secret flag of the
// entry, and the entry as text.
QString entryName(const VESK::KeyStoreEntry &e);
bool isSecretEntry(const VESK::KeyStoreEntry &e);
VESK::PGPKeyContextProps entryProps(const VESK::KeyStoreEntry &e);
QString entryText(const VESK::KeyStoreEntry &e);
// What changed between two listings: "added 0x.. (..); removed ...; changed ...", or "no keys
// added or removed".
QString changes(const QList<VESK::KeyStoreEntry> &before, const QList<VESK::KeyStoreEntry> &after);

// One imported key's line: "imported 0x.. (user id): new key", "...: unchanged", "...: 2 new
// user ids, 1 new signature; secret key imported". counts gives the numbers when the key is the
// only one of the import (gpg counts per import, not per key).
QString importLine(const VESK::ImportedKey &key, const VESK::KeyImportCounts *counts);
QJsonObject importJson(const VESK::ImportResult &result);

struct Verdict
{
    enum Kind { Good, Bad, UnknownKey, InvalidKey, NotCertified, RevokedKey, ExpiredKey, ExpiredSignature };
    Kind kind = UnknownKey;
    QString validity; // of the signer's key, for --json; empty when not known
    QString keyId;
    QString userId;
    QDateTime time;
    VESK::MessageSigner facts; // the signature's facts, for --json

    // Good only for a good signature by a key of known good validity: gpg checks no expired
    // key's validity, so a signature by one is not good however it was made.
    bool isGood() const { return kind == Good; }
    QString words() const;   // "good signature", "BAD signature", ...
    QString oneLine() const; // words + signer + time, for standard error
    QString details() const; // several aligned lines, for standard output
    QJsonObject json() const;
};

// The verdicts, with the facts of each signature.
QList<Verdict> verdictsOf(const QList<VESK::MessageSigner> &signers);

// One line saying why a message operation failed, from the host error value, what the run
// reported (the keys gpg refused, its error code, ...), and what our own handler declined
// (TerminalPasswordHandler::Declined).
QString failure(VESK::SecureMessage::Error error, const VESK::MessageResult &facts, int declined,
                const QString &declinedKey = QString());
// A decryption's facts for --json: encrypted, recipients, the key that decrypted, the literal
// data and the cipher.
QJsonObject decryptionJson(const VESK::MessageResult &facts);
// What an encryption or signing reported for --json: the keys gpg refused, with its reason, and
// the signatures it made.
QJsonObject producedJson(const VESK::MessageResult &facts);

} // namespace Format

#endif
