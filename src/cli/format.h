// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_FORMAT_H
#define VESK_PGP_FORMAT_H

// What vesk-pgp prints: keys, signature verdicts, failures in words, and their JSON forms.

#include <vesk/contexts.h>
#include <vesk/keys.h>

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace Format {

// "2026-12-20", or "never" for a null date.
QString date(const QDateTime &dt);
// ISO 8601 in UTC ("2026-12-20T10:11:12Z"), empty for a null time.
QString timestamp(const QDateTime &dt);
// Upper-case hex, as gpg shows ids and fingerprints.
QString hexId(const QString &id);

// A key as a few aligned lines; marker is "sec" or "pub".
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

struct Verdict
{
    enum Kind { Good, Bad, UnknownKey, InvalidKey };
    Kind kind = UnknownKey;
    QString keyId;
    QString userId;
    QDateTime time;

    bool isGood() const { return kind == Good; }
    QString words() const;   // "good signature", "BAD signature", ...
    QString oneLine() const; // words + signer + time, for standard error
    QString details() const; // several aligned lines, for standard output
    QJsonObject json() const;
};

QList<Verdict> verdictsOf(const VESK::SecureMessageSignatureList &signers);
// The signature verdicts gpg reported in a failed run's diagnostic text (a bad signature or a
// missing key makes gpg exit non-zero, and the message context then hands out no signers).
QList<Verdict> verdictsFromDiagnostics(const QString &diagnostics);

// One line saying why a message operation failed, from the host error value, gpg's status lines in
// the diagnostic text, and what our own handler declined (TerminalPasswordHandler::Declined).
QString failure(VESK::SecureMessage::Error error, const QString &diagnostics, int declined);

} // namespace Format

#endif
