// SPDX-License-Identifier: LGPL-2.1-or-later
#include "format.h"

#include "passwordhandler.h"

#include <QJsonArray>
#include <QMap>
#include <QStringList>

namespace {

// gpg's error numbers are source << 24 | code; these are the codes of gpg-error.
enum GpgErrorCode {
    // These are bare codes with no source bits. failure() compares them directly with
    // report.gpgErrorCode, so that field has to hold the low part alone; a full number with the
    // source in its upper byte would match no case there.
    GpgNoPublicKey = 9,
    GpgBadPassphrase = 11,
    GpgNoSecretKey = 17,
    GpgUnusablePublicKey = 53,
    GpgNoData = 58,
    GpgCancelled = 99,
    GpgNoPassphrase = 177
};

// Text that needs no escape at all (printable ASCII), the usual case for ids, dates and most user
// ids: a listing of many keys goes through here several times per key.
bool isPlainAscii(const char *p, qsizetype n)
{
    for (qsizetype i = 0; i < n; ++i) {
        // The cast makes a byte such as 0xC3 compare as 195 whether char is signed or not, so the
        // bytes of a multi-byte UTF-8 sequence fail the upper bound.
        const auto c = static_cast<unsigned char>(p[i]);
        // DEL (0x7f) is refused along with newline, tab and the other controls, so text that
        // passes takes one line and prints as it stands. Empty text passes.
        if (c < 0x20 || c >= 0x7f)
            return false;
    }
    return true;
}

// Works on UTF-16 units, which lets escaped() decide without converting to UTF-8 first. Surrogate
// halves lie far above 0x7f, so a character outside the basic plane fails the test like other
// non-ASCII text.
bool isPlainAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() >= 0x7f)
            return false;
    }
    return true;
}

// Names a signer for the one-line verdict. The id is expected in upper case, as verdictsOf()
// leaves it; both parts are escaped here, so callers pass them raw.
QString signerText(const QString &keyId, const QString &userId)
{
    if (keyId.isEmpty())
        return QStringLiteral("an unknown signer");
    // The two-argument arg() fills both places in one pass, so a user id that itself contains %1
    // or %2 is not expanded again.
    return userId.isEmpty()
               ? QStringLiteral("0x%1").arg(Format::escaped(keyId))
               : QStringLiteral("0x%1 (%2)").arg(Format::escaped(keyId), Format::escaped(userId));
}

// The keys the message was encrypted to whose secret key gpg did not have, as gpg named them.
QString noSecretKey(const VESK::MessageResult &facts)
{
    // A list rather than a set keeps the ids in the order of the recipients; the contains() test
    // below drops repeats.
    QStringList ids;
    for (const VESK::MessageRecipient &r : facts.recipients) {
        // Upper case is applied before the duplicate test, so the same id in two spellings is
        // listed once.
        const QString id = QStringLiteral("0x") + Format::escaped(r.keyId.toUpper());
        if (r.noSecretKey && !ids.contains(id))
            ids << id;
    }
    // gpg may have reported a missing secret key without any recipient being marked so; the
    // sentence then names no key.
    if (ids.isEmpty())
        return QStringLiteral("no secret key");
    return QStringLiteral("no secret key for the message, which is encrypted to %1")
        .arg(ids.join(QStringLiteral(", ")));
}

// Turns a trust level into the word that both the text and the JSON output use. It serves for
// owner trust and for the validity of a user id, so a changed word shows up in both.
QString trustWord(VESK::PGPTrust trust)
{
    switch (trust) {
    case VESK::PGPTrustUnknown:
        return QStringLiteral("unknown");
    case VESK::PGPTrustUndefined:
        return QStringLiteral("undefined");
    case VESK::PGPTrustNever:
        return QStringLiteral("never");
    case VESK::PGPTrustMarginal:
        return QStringLiteral("marginal");
    case VESK::PGPTrustFull:
        return QStringLiteral("full");
    case VESK::PGPTrustUltimate:
        return QStringLiteral("ultimate");
    }
    // Reached only by a value outside the enumerators above. Without a default label, a compiler
    // that checks switches over enums can point out an enumerator that was added but not handled
    // here.
    return QStringLiteral("unknown");
}

// caps is a bit mask. The words come out in the fixed order of the tests, not in the order of the
// bits, and a mask of 0 gives an empty array rather than null.
QJsonArray capabilityWords(int caps)
{
    QJsonArray out;
    if (caps & VESK::PGPSubkey::CanEncrypt)
        out.append(QStringLiteral("encrypt"));
    if (caps & VESK::PGPSubkey::CanSign)
        out.append(QStringLiteral("sign"));
    if (caps & VESK::PGPSubkey::CanCertify)
        out.append(QStringLiteral("certify"));
    if (caps & VESK::PGPSubkey::CanAuth)
        out.append(QStringLiteral("authenticate"));
    return out;
}

// A part's algorithm, length and capabilities: a subkey's object, and the primary key's fields in the
// key's own object.
void insertPartFacts(QJsonObject *o, const VESK::PGPSubkey &part)
{
    o->insert(QStringLiteral("algorithm"), part.algorithmName());
    o->insert(QStringLiteral("algorithmId"), part.algorithm);
    o->insert(QStringLiteral("bits"), part.bits);
    // A part without a named curve gets an explicit null, so the field is present for all
    // algorithms.
    o->insert(QStringLiteral("curve"), part.curve.isEmpty() ? QJsonValue() : QJsonValue(part.curve));
    o->insert(QStringLiteral("capabilities"), capabilityWords(part.capabilities));
}

bool anyWithoutSecretKey(const VESK::MessageResult &facts)
{
    for (const VESK::MessageRecipient &r : facts.recipients) {
        if (r.noSecretKey)
            return true;
    }
    return false;
}

} // namespace

namespace Format {

QString escapedBytes(const QByteArray &utf8)
{
    if (isPlainAscii(utf8.constData(), utf8.size()))
        return QString::fromLatin1(utf8);
    QString out;
    out.reserve(utf8.size());
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.constData());
    const int n = utf8.size();
    // Appends the prefix and the value in lower-case hex, padded with zeros to the given width:
    // 0x1b with 2 digits gives \x1b, and 0x7 gives \x07.
    auto hex = [&out](unsigned v, int digits, const char *prefix) {
        out += QLatin1String(prefix) + QString::number(v, 16).rightJustified(digits, QLatin1Char('0'));
    };
    // The loop header does not advance i. Each path through the body must do so by what it
    // consumed: 1 for an ASCII or invalid byte, len for a whole sequence. A new path that forgets
    // this loops forever.
    for (int i = 0; i < n;) {
        const unsigned c = p[i];
        if (c < 0x80) {
            switch (c) {
            case '\n':
                out += QLatin1String("\\n");
                break;
            case '\r':
                out += QLatin1String("\\r");
                break;
            case '\t':
                out += QLatin1String("\\t");
                break;
            default:
                // The remaining ASCII controls, ESC among them, could drive a terminal if printed
                // raw, so they are shown as hex.
                if (c < 0x20 || c == 0x7f)
                    hex(c, 2, "\\x");
                else
                    out += QLatin1Char(char(c));
            }
            ++i;
            continue;
        }
        // One UTF-8 sequence, in its shortest form, of a code point that is not a surrogate.
        int len = 0;
        unsigned cp = 0;
        // The smallest code point that needs a sequence of this length; anything below it is an
        // overlong form.
        unsigned min = 0;
        // The high bits of the first byte give the length and the rest start the code point: 0xE2
        // matches the second mask, giving len 3, cp 2 and min 0x800. A stray continuation byte
        // such as 0x80, or 0xF8 and above, matches none and leaves len at 0, which marks it
        // invalid.
        if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        // The length test has to come before the loop, because a sequence cut off at the end of
        // the data would otherwise make it read past the last byte.
        bool valid = len > 0 && i + len <= n;
        // Each continuation byte must have the form 10xxxxxx and adds six bits. For E2 80 AE, cp
        // goes from 2 to 0x80 and then to 0x202E.
        for (int k = 1; valid && k < len; ++k) {
            valid = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Drops sequences that have the right shape but are not legal UTF-8. C0 AF decodes to
        // 0x2F, which is below min 0x80; F4 90 80 80 decodes to 0x110000, which is past the last
        // code point; surrogates belong to UTF-16 only.
        valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        // Only the first byte is consumed, and decoding starts again at the next one. A good
        // character after a broken start is therefore kept: the bytes E2 41 come out as \xe2A.
        if (!valid) {
            hex(c, 2, "\\x");
            ++i;
            continue;
        }
        // These code points are valid but do not show as themselves: the C1 controls, the
        // left-to-right and right-to-left marks, the line and paragraph separators, and the
        // embeddings, overrides and isolates of bidirectional text. Printed raw, they could break
        // a line or reorder what the reader sees. The largest is 0x2069, so four hex digits are
        // enough.
        const bool invisibleControl = (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x200E && cp <= 0x200F) ||
                                      (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
        if (invisibleControl)
            hex(cp, 4, "\\u");
        else
            out += QString::fromUtf8(utf8.constData() + i, len);
        i += len;
    }
    return out;
}

// Plain text comes back as it is, without a conversion. Other text takes the way through UTF-8, so
// that escapedBytes() holds the escaping rules in one place.
QString escaped(const QString &text)
{
    if (isPlainAscii(text))
        return text;
    return escapedBytes(text.toUtf8());
}

// For text that is meant to have several lines. It is split before escaping so that the newlines
// survive, while other controls are still escaped: a line that ended in CR LF shows a visible \r
// at its end. A trailing newline is kept, since it yields an empty last piece.
QString escapedLines(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &l : lines)
        l = escaped(l);
    return lines.join(QLatin1Char('\n'));
}

// The day in UTC, so the output does not depend on the time zone of the machine. An invalid value
// gives "never", which is how keyText() shows a key without an expiration date.
QString date(const QDateTime &dt)
{
    if (!dt.isValid())
        return QStringLiteral("never");
    const QDate d = dt.toUTC().date();
    const int year = d.year();
    // The digits below have room for four places of year, so other years are left to Qt.
    if (year < 1 || year > 9999)
        return d.toString(Qt::ISODate);
    // What Qt::ISODate writes, without its general formatter (two calls per key of a listing).
    const int month = d.month();
    const int day = d.day();
    // Each digit is cut out by division: for 2024, 2024 / 100 % 10 is 20 % 10, which gives 0, and
    // 2024 / 10 % 10 is 202 % 10, which gives 2. The array has no terminating zero, so its length
    // must be passed on below.
    const char text[10] = {char('0' + year / 1000),
                           char('0' + year / 100 % 10),
                           char('0' + year / 10 % 10),
                           char('0' + year % 10),
                           '-',
                           char('0' + month / 10),
                           char('0' + month % 10),
                           '-',
                           char('0' + day / 10),
                           char('0' + day % 10)};
    return QString::fromLatin1(text, 10);
}

// UTC with seconds, in the form 2024-01-02T03:04:05Z. Unlike date(), an invalid value gives an
// empty string, which the text() helpers of the JSON functions turn into null.
QString timestamp(const QDateTime &dt)
{
    return dt.isValid() ? dt.toUTC().toString(Qt::ISODate) : QString();
}

QString hexId(const QString &id)
{
    // gpg writes ids in upper case already.
    for (const QChar c : id) {
        // In ASCII the lower-case letters come after the digits and the upper-case letters, so the
        // first character at or above 'a' shows that the id needs converting. An id already in
        // upper case is returned without building a new string.
        if (c.unicode() >= 'a')
            return id.toUpper();
    }
    return id;
}

// Copies a key into the plain structure that keyText() and keyJson() read. A null key gives the
// default values. A property that is added to the structure must be copied here as well, or the
// output shows its default.
VESK::PGPKeyContextProps propsOf(const VESK::PGPKey &key)
{
    VESK::PGPKeyContextProps p;
    if (key.isNull())
        return p;
    p.keyId = key.keyId();
    p.userIds = key.userIds();
    p.isSecret = key.isSecret();
    p.creationDate = key.creationDate();
    p.expirationDate = key.expirationDate();
    p.fingerprint = key.fingerprint();
    p.inKeyring = key.inKeyring();
    p.isTrusted = key.isTrusted();
    p.isRevoked = key.isRevoked();
    p.isExpired = key.isExpired();
    p.isDisabled = key.isDisabled();
    p.isOnCard = key.isOnCard();
    p.primaryKey = key.primaryKey();
    p.subkeys = key.subkeys();
    p.userIdDetails = key.userIdDetails();
    p.ownerTrust = key.ownerTrust();
    p.usableCapabilities = key.usableCapabilities();
    return p;
}

QString entryName(const VESK::KeyStoreEntry &e)
{
    return QStringLiteral("0x%1 (%2)").arg(escaped(hexId(e.id())), escaped(e.name()));
}

// The type of the entry decides this, not a flag of the key. entryProps() and entryText() both
// rely on it, so the "sec" mark and the isSecret field agree.
bool isSecretEntry(const VESK::KeyStoreEntry &e)
{
    return e.entryType() == VESK::KeyStoreEntry::TypePGPSecretKey;
}

VESK::PGPKeyContextProps entryProps(const VESK::KeyStoreEntry &e)
{
    // The facts are taken from the public key of the entry; the two fields that concern the secret
    // part are then overwritten, so this order matters.
    VESK::PGPKeyContextProps p = propsOf(e.pgpPublicKey());
    p.isSecret = isSecretEntry(e);
    // The secret key is asked for only when the entry is a secret one; for a public entry the &&
    // stops before the call.
    p.isOnCard = p.isSecret && e.pgpSecretKey().isOnCard();
    return p;
}

QString entryText(const VESK::KeyStoreEntry &e)
{
    return keyText(entryProps(e), isSecretEntry(e) ? QStringLiteral("sec") : QStringLiteral("pub"));
}

// Sums up what differs between two listings of the key store. Two entries with the same id are
// compared through entryText(), so "changed" covers just what that text shows, such as trust,
// expiration, user ids or a revocation. A difference in subkeys alone is not reported.
QString changes(const QList<VESK::KeyStoreEntry> &before, const QList<VESK::KeyStoreEntry> &after)
{
    // Keyed by id, so each list of names comes out sorted by id whatever the order of the input.
    // If an id occurs twice in one list, the later entry replaces the earlier one.
    QMap<QString, VESK::KeyStoreEntry> old, now;
    for (const VESK::KeyStoreEntry &e : before)
        old.insert(e.id(), e);
    for (const VESK::KeyStoreEntry &e : after)
        now.insert(e.id(), e);
    QStringList added, removed, changed;
    // This pass over the new state finds both added and changed keys; removed keys are missing
    // from it and need the pass over the old state below.
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        if (!old.contains(it.key()))
            added << entryName(it.value());
        else if (entryText(old.value(it.key())) != entryText(it.value()))
            changed << entryName(it.value());
    }
    for (auto it = old.cbegin(); it != old.cend(); ++it) {
        if (!now.contains(it.key()))
            removed << entryName(it.value());
    }
    // Only the groups that have keys appear, for example "added 0xAA (x), 0xBB (y); removed 0xCC
    // (z)".
    QStringList parts;
    if (!added.isEmpty())
        parts << QStringLiteral("added ") + added.join(QStringLiteral(", "));
    if (!removed.isEmpty())
        parts << QStringLiteral("removed ") + removed.join(QStringLiteral(", "));
    if (!changed.isEmpty())
        parts << QStringLiteral("changed ") + changed.join(QStringLiteral(", "));
    return parts.isEmpty() ? QStringLiteral("no keys added or removed") : parts.join(QStringLiteral("; "));
}

// One key as a block of lines: the marker, id, dates and states on the first, then the
// fingerprint, then a line for each user id. The block ends in a newline, so blocks can be printed
// one after another. changes() compares these blocks, so a field added here also starts to count
// as a change.
QString keyText(const VESK::PGPKeyContextProps &props, const QString &marker)
{
    // Either the flag or a date in the past is enough. The isValid() test keeps a key that has no
    // expiration date out of the comparison with the current time.
    const bool expired = props.isExpired || (props.expirationDate.isValid() &&
                                             props.expirationDate < QDateTime::currentDateTimeUtc());
    // Appended piece by piece into one reserved string: arg() parses its format for every key of a
    // listing.
    QString out;
    // An estimate to avoid repeated growth: 160 characters for the fixed part and 64 per user id,
    // so 352 for three. Longer text still fits, as the string grows when needed.
    out.reserve(160 + 64 * int(props.userIds.size()));
    out += marker;
    out += QLatin1String("  0x");
    out += escaped(hexId(props.keyId));
    out += QLatin1String("  created ");
    out += date(props.creationDate);
    out += expired ? QLatin1String("  expired ") : QLatin1String("  expires ");
    out += date(props.expirationDate);
    // Trust is the keyring's view of a key; a key read from data has none.
    if (props.inKeyring)
        out += props.isTrusted ? QLatin1String("  trusted") : QLatin1String("  not trusted");
    // The owner trust the user set; the default says nothing.
    if (props.inKeyring && props.ownerTrust != VESK::PGPTrustUnknown &&
        props.ownerTrust != VESK::PGPTrustUndefined) {
        out += QLatin1String("  owner trust ");
        out += trustWord(props.ownerTrust);
    }
    // A secret key counts as trusted whatever its state: a revocation must stand out beside that.
    if (props.isRevoked)
        out += QLatin1String("  REVOKED");
    if (props.isDisabled)
        out += QLatin1String("  disabled");
    if (props.isOnCard)
        out += QLatin1String("  on card");
    out += QLatin1String("\n     fingerprint ");
    out += escaped(hexId(props.fingerprint));
    out += QLatin1Char('\n');
    for (const QString &uid : props.userIds) {
        out += QLatin1String("     user id     ");
        out += escaped(uid);
        out += QLatin1Char('\n');
    }
    return out;
}

// The same key as structured data. Strings go in without escaped(), because the JSON writer does
// its own escaping and a reader should get the real text. Ids and fingerprints are still brought
// to upper case, so they can be compared with the text output.
QJsonObject keyJson(const VESK::PGPKeyContextProps &props)
{
    QJsonObject o;
    o.insert(QStringLiteral("keyId"), hexId(props.keyId));
    o.insert(QStringLiteral("fingerprint"), hexId(props.fingerprint));
    o.insert(QStringLiteral("secret"), props.isSecret);
    o.insert(QStringLiteral("trusted"), props.isTrusted);
    o.insert(QStringLiteral("inKeyring"), props.inKeyring);
    o.insert(QStringLiteral("revoked"), props.isRevoked);
    // This is the flag as it was read; keyText() also looks at the expiration date and the clock.
    o.insert(QStringLiteral("expired"), props.isExpired);
    o.insert(QStringLiteral("disabled"), props.isDisabled);
    o.insert(QStringLiteral("onCard"), props.isOnCard);
    o.insert(QStringLiteral("created"), timestamp(props.creationDate));
    // No expiration is null here, where keyText() writes "never".
    o.insert(QStringLiteral("expires"),
             props.expirationDate.isValid() ? QJsonValue(timestamp(props.expirationDate)) : QJsonValue());
    o.insert(QStringLiteral("userIds"), QJsonArray::fromStringList(props.userIds));
    insertPartFacts(&o, props.primaryKey);
    // The capabilities inserted just before are those of the primary key part. This field comes
    // from a separate mask kept for the key as a whole.
    o.insert(QStringLiteral("usableCapabilities"), capabilityWords(props.usableCapabilities));
    o.insert(QStringLiteral("canEncrypt"), props.canEncrypt());
    o.insert(QStringLiteral("canSign"), props.canSign());
    o.insert(QStringLiteral("ownerTrust"), trustWord(props.ownerTrust));
    QJsonArray subkeys;
    // A subkey uses the same field names as the key around it, so a reader can treat both alike.
    for (const VESK::PGPSubkey &sub : props.subkeys) {
        QJsonObject s;
        s.insert(QStringLiteral("keyId"), hexId(sub.keyId));
        s.insert(QStringLiteral("fingerprint"), hexId(sub.fingerprint));
        insertPartFacts(&s, sub);
        s.insert(QStringLiteral("created"), timestamp(sub.creationDate));
        s.insert(QStringLiteral("expires"),
                 sub.expirationDate.isValid() ? QJsonValue(timestamp(sub.expirationDate)) : QJsonValue());
        s.insert(QStringLiteral("revoked"), sub.isRevoked);
        s.insert(QStringLiteral("expired"), sub.isExpired);
        s.insert(QStringLiteral("disabled"), sub.isDisabled);
        subkeys.append(s);
    }
    o.insert(QStringLiteral("subkeys"), subkeys);
    QJsonArray uids;
    // Repeats the user ids with their own validity and state; the plain userIds list above holds
    // the text alone.
    for (const VESK::PGPUserId &uid : props.userIdDetails) {
        QJsonObject u;
        u.insert(QStringLiteral("userId"), uid.text);
        u.insert(QStringLiteral("validity"), trustWord(uid.validity));
        u.insert(QStringLiteral("revoked"), uid.isRevoked);
        u.insert(QStringLiteral("expired"), uid.isExpired);
        uids.append(u);
    }
    o.insert(QStringLiteral("userIdDetails"), uids);
    return o;
}

// The fixed phrase for each verdict. The one for an unknown key is built after the switch because
// it contains the key id, and oneLine() relies on that.
QString Verdict::words() const
{
    switch (kind) {
    case Good:
        return QStringLiteral("good signature");
    case Bad:
        return QStringLiteral("BAD signature");
    case InvalidKey:
        return QStringLiteral("signature by an unusable key");
    case NotCertified:
        return QStringLiteral("good signature, but the key is not certified");
    case RevokedKey:
        return QStringLiteral("good signature by a REVOKED key");
    case ExpiredKey:
        return QStringLiteral("good signature by an expired key; its validity is unknown");
    case ExpiredSignature:
        return QStringLiteral("expired signature");
    case UnknownKey:
        break;
    }
    return QStringLiteral("signature by unknown key 0x%1").arg(escaped(keyId));
}

QString Verdict::oneLine() const
{
    // Two verdicts carry a reservation that reads better at the end, so their phrase is shortened
    // here and the rest is added after signer and time: "good signature from 0xAA (x), made
    // 2024-01-02T03:04:05Z, but the key is not certified". A change of wording in words() has to
    // be repeated here for these two.
    QString s = kind == NotCertified ? QStringLiteral("good signature")
                : kind == ExpiredKey ? QStringLiteral("good signature by an expired key")
                                     : words();
    // For an unknown key, words() has already named the key id, and adding the signer would repeat
    // it.
    if (kind != UnknownKey)
        s += QStringLiteral(" from ") + signerText(keyId, userId);
    if (time.isValid())
        s += QStringLiteral(", made ") + timestamp(time);
    if (kind == NotCertified)
        s += QStringLiteral(", but the key is not certified");
    if (kind == ExpiredKey)
        s += QStringLiteral("; its validity is unknown");
    return s;
}

// The verdict over several lines. The signer line is written in each case, while user id and time
// appear only when known. The text ends in a newline.
QString Verdict::details() const
{
    QString s = words() + QLatin1Char('\n');
    s += QStringLiteral("  signer   0x%1\n").arg(escaped(keyId));
    if (!userId.isEmpty())
        s += QStringLiteral("  user id  %1\n").arg(escaped(userId));
    if (time.isValid())
        s += QStringLiteral("  time     %1\n").arg(timestamp(time));
    return s;
}

QJsonObject Verdict::json() const
{
    // Indexed by kind, so the order must match the enumerators of the verdict kinds. A new kind
    // needs its name at the same position, or the lookup gives a wrong name or reads past the end.
    static const char *const names[] = {"good",          "bad",         "unknown-key", "invalid-key",
                                        "not-certified", "revoked-key", "expired-key", "expired-signature"};
    QJsonObject o;
    o.insert(QStringLiteral("verdict"), QLatin1String(names[kind]));
    // Null for bad signatures and unknown keys, since verdictsOf() leaves the validity empty for
    // these.
    o.insert(QStringLiteral("validity"), validity.isEmpty() ? QJsonValue() : QJsonValue(validity));
    o.insert(QStringLiteral("keyId"), keyId);
    o.insert(QStringLiteral("userId"), userId.isEmpty() ? QJsonValue() : QJsonValue(userId));
    o.insert(QStringLiteral("time"), time.isValid() ? QJsonValue(timestamp(time)) : QJsonValue());
    const auto text = [](const QString &t) { return t.isEmpty() ? QJsonValue() : QJsonValue(t); };
    // The value that means "not known" differs by field. For the algorithms it is 0, but signature
    // class 0 is a real one in OpenPGP, a signature over a binary document, so the class uses -1.
    const auto number = [](int n, int none) { return n == none ? QJsonValue() : QJsonValue(n); };
    o.insert(QStringLiteral("fingerprint"), text(hexId(facts.fingerprint)));
    o.insert(QStringLiteral("primaryFingerprint"), text(hexId(facts.primaryFingerprint)));
    o.insert(QStringLiteral("expires"), text(timestamp(facts.expires)));
    o.insert(QStringLiteral("publicKeyAlgorithm"), number(facts.publicKeyAlgorithm, 0));
    o.insert(QStringLiteral("hashAlgorithm"), number(facts.hashAlgorithm, 0));
    o.insert(QStringLiteral("class"), number(facts.signatureClass, -1));
    QJsonArray notations;
    for (const VESK::MessageNotation &n : facts.notations) {
        QJsonObject no;
        no.insert(QStringLiteral("name"), n.name);
        // A value that is not text keeps its bytes, in base64.
        no.insert(QStringLiteral("value"),
                  n.humanReadable ? QString::fromUtf8(n.value) : QString::fromLatin1(n.value.toBase64()));
        no.insert(QStringLiteral("humanReadable"), n.humanReadable);
        no.insert(QStringLiteral("critical"), n.critical);
        notations.append(no);
    }
    o.insert(QStringLiteral("notations"), notations);
    o.insert(QStringLiteral("policyUrl"), text(facts.policyUrl));
    return o;
}

namespace {

// Words for the state of the key that signed, not for the signature. verdictsOf() does not call it
// for bad signatures or unknown keys.
QString validityName(VESK::Validity v)
{
    switch (v) {
    case VESK::ValidityGood:
        return QStringLiteral("valid");
    case VESK::ErrorUntrusted:
        return QStringLiteral("not-certified");
    case VESK::ErrorRevoked:
        return QStringLiteral("revoked");
    case VESK::ErrorExpired:
        return QStringLiteral("expired");
    // Named one by one instead of with a default label, so that a compiler can report a new
    // enumerator. They all end up as "unknown".
    case VESK::ErrorRejected:
    case VESK::ErrorSignatureFailed:
    case VESK::ErrorInvalidCA:
    case VESK::ErrorInvalidPurpose:
    case VESK::ErrorSelfSigned:
    case VESK::ErrorPathLengthExceeded:
    case VESK::ErrorExpiredCA:
    case VESK::ErrorValidityUnknown:
        break;
    }
    return QStringLiteral("unknown");
}

} // namespace

// Gives one verdict per signer, in the same order. The kind comes from two facts together: what
// became of the signature itself, and the validity of its key.
QList<Verdict> verdictsOf(const QList<VESK::MessageSigner> &signers)
{
    QList<Verdict> out;
    for (const VESK::MessageSigner &sig : signers) {
        const VESK::MessageSigner &f = sig;
        Verdict v;
        const VESK::Validity validity = sig.keyValidity;
        switch (sig.identityResult) {
        case VESK::SecureMessageSignature::Valid:
            // A signature that checks out counts as good only with a good key. Apart from an
            // expired key, other validities lead to the unusable-key verdict, so an unexpected
            // value does not pass as good.
            v.kind = validity == VESK::ValidityGood   ? Verdict::Good
                     : validity == VESK::ErrorExpired ? Verdict::ExpiredKey
                                                      : Verdict::InvalidKey;
            break;
        case VESK::SecureMessageSignature::InvalidSignature:
            // An expired signature is reported through the same result as a wrong one, and only
            // the validity tells them apart.
            v.kind = validity == VESK::ErrorExpired ? Verdict::ExpiredSignature : Verdict::Bad;
            break;
        case VESK::SecureMessageSignature::InvalidKey:
            // The signature was made by a key that has a problem, and the validity says which. A
            // validity not named here, even a good one, stays an unusable key.
            v.kind = validity == VESK::ErrorRevoked     ? Verdict::RevokedKey
                     : validity == VESK::ErrorUntrusted ? Verdict::NotCertified
                     : validity == VESK::ErrorExpired   ? Verdict::ExpiredKey
                                                        : Verdict::InvalidKey;
            break;
        case VESK::SecureMessageSignature::NoKey:
            v.kind = Verdict::UnknownKey;
            break;
        }
        // With a wrong signature or a key that is not there, the validity says nothing useful, so
        // the field stays empty and json() writes null.
        if (v.kind != Verdict::Bad && v.kind != Verdict::UnknownKey)
            v.validity = validityName(validity);
        const VESK::PGPKey &key = sig.key;
        v.keyId = hexId(key.keyId());
        v.userId = key.isNull() ? QString() : key.primaryUserId();
        // A signer that is not in the key store (or the key store was not read): as gpg named it.
        if (v.userId.isEmpty())
            v.userId = f.userId;
        v.time = sig.time;
        // Keeps the whole record of the signer, from which json() takes the fingerprints,
        // algorithms, notations and policy URL.
        v.facts = f;
        out << v;
    }
    return out;
}

// What is known about how a message was encrypted and what it contained. The set of fields at the
// top level is fixed; a fact that is not known is null and not left out.
QJsonObject decryptionJson(const VESK::MessageResult &facts)
{
    const auto text = [](const QString &t) { return t.isEmpty() ? QJsonValue() : QJsonValue(t); };
    // 0 stands for "not reported" in these fields and becomes null.
    const auto number = [](int n) { return n == 0 ? QJsonValue() : QJsonValue(n); };
    QJsonObject o;
    o.insert(QStringLiteral("encrypted"), facts.encrypted);
    QJsonArray recipients;
    for (const VESK::MessageRecipient &r : facts.recipients) {
        QJsonObject ro;
        ro.insert(QStringLiteral("keyId"), hexId(r.keyId));
        ro.insert(QStringLiteral("publicKeyAlgorithm"), number(r.publicKeyAlgorithm));
        ro.insert(QStringLiteral("noSecretKey"), r.noSecretKey);
        recipients.append(ro);
    }
    o.insert(QStringLiteral("recipients"), recipients);
    // A default QJsonValue is null, and it stays so when no key fingerprint was reported.
    QJsonValue key;
    if (!facts.decryptionKeyFingerprint.isEmpty()) {
        QJsonObject ko;
        ko.insert(QStringLiteral("fingerprint"), hexId(facts.decryptionKeyFingerprint));
        ko.insert(QStringLiteral("primaryFingerprint"), text(hexId(facts.decryptionPrimaryFingerprint)));
        key = ko;
    }
    o.insert(QStringLiteral("decryptionKey"), key);
    o.insert(QStringLiteral("cipherAlgorithm"), number(facts.cipherAlgorithm));
    o.insert(QStringLiteral("mdcMethod"), number(facts.mdcMethod));
    o.insert(QStringLiteral("aeadAlgorithm"), number(facts.aeadAlgorithm));
    QJsonValue literal;
    // A format of 0 means that nothing is known about the plaintext, so the whole object is null
    // rather than a set of empty fields.
    if (facts.plaintext.format != 0) {
        QJsonObject lo;
        const char f = facts.plaintext.format;
        // The format is a single letter. One without a word here is passed on as the letter
        // itself, so it is not lost.
        lo.insert(QStringLiteral("format"), f == 'b'   ? QStringLiteral("binary")
                                            : f == 't' ? QStringLiteral("text")
                                            : f == 'u' ? QStringLiteral("utf8")
                                            : f == 'm' ? QStringLiteral("mime")
                                                       : QString(QLatin1Char(f)));
        lo.insert(QStringLiteral("fileName"), text(facts.plaintext.fileName));
        lo.insert(QStringLiteral("time"), text(timestamp(facts.plaintext.time)));
        literal = lo;
    }
    o.insert(QStringLiteral("plaintext"), literal);
    return o;
}

// The counterpart of decryptionJson() for signing and encrypting: keys that were refused and
// signatures that were made. Both arrays are present even when empty.
QJsonObject producedJson(const VESK::MessageResult &facts)
{
    const auto text = [](const QString &t) { return t.isEmpty() ? QJsonValue() : QJsonValue(t); };
    const auto number = [](int n) { return n == 0 ? QJsonValue() : QJsonValue(n); };
    QJsonArray refused;
    for (const VESK::MessageInvalidKey &k : facts.invalidKeys) {
        QJsonObject ko;
        // A role other than Signer is written as a recipient; in the same way, a signing mode
        // other than clear-signed or detached is written as inline below.
        ko.insert(QStringLiteral("role"), k.role == VESK::MessageInvalidKey::Signer
                                              ? QStringLiteral("signer")
                                              : QStringLiteral("recipient"));
        ko.insert(QStringLiteral("reason"), k.reason);
        ko.insert(QStringLiteral("reasonText"), k.reasonText());
        ko.insert(QStringLiteral("specifier"), k.specifier);
        ko.insert(QStringLiteral("fingerprint"), text(hexId(k.fingerprint)));
        refused.append(ko);
    }
    QJsonArray made;
    for (const VESK::MessageCreatedSignature &c : facts.createdSignatures) {
        QJsonObject co;
        co.insert(QStringLiteral("mode"),
                  c.mode == VESK::SecureMessage::Clearsign  ? QStringLiteral("clear-signed")
                  : c.mode == VESK::SecureMessage::Detached ? QStringLiteral("detached")
                                                            : QStringLiteral("inline"));
        co.insert(QStringLiteral("publicKeyAlgorithm"), number(c.publicKeyAlgorithm));
        co.insert(QStringLiteral("hashAlgorithm"), number(c.hashAlgorithm));
        // Written directly and not through number(), which would turn the valid class 0 into null.
        co.insert(QStringLiteral("class"), c.signatureClass);
        co.insert(QStringLiteral("time"), text(timestamp(c.time)));
        co.insert(QStringLiteral("fingerprint"), text(hexId(c.fingerprint)));
        made.append(co);
    }
    QJsonObject o;
    o.insert(QStringLiteral("invalidKeys"), refused);
    o.insert(QStringLiteral("createdSignatures"), made);
    return o;
}

// Picks one sentence for a failed run, and the first match wins. The order goes from the specific
// to the general: keys that gpg refused, the error of the message object, requests that were
// declined, a gpg that did not start, gpg's error code, and last the status flags. Moving a test
// changes which cause is named when several apply.
QString failure(VESK::SecureMessage::Error error, const VESK::MessageResult &facts, int declined,
                const QString &declinedKey)
{
    // A key named by its id or fingerprint went to gpg unchecked: say plainly that it is not there.
    // gpg's reasons: 1 not found, 9 not a secret key.
    for (const VESK::MessageInvalidKey &k : facts.invalidKeys) {
        if (k.role == VESK::MessageInvalidKey::Recipient && k.reason == 1)
            return QStringLiteral("no public key %1 in the keyring (see vesk-pgp keys)")
                .arg(escaped(k.specifier));
    }
    // A second pass over the same list, so a missing recipient is named before a missing signer
    // wherever the two stand in it.
    for (const VESK::MessageInvalidKey &k : facts.invalidKeys) {
        if (k.role == VESK::MessageInvalidKey::Signer && (k.reason == 1 || k.reason == 9))
            return QStringLiteral("no secret key %1 in the keyring (see vesk-pgp keys --secret)")
                .arg(escaped(k.specifier));
    }
    const VESK::MessageRunReport &report = facts.report;
    switch (error) {
    case VESK::SecureMessage::ErrorPassphrase:
        return QStringLiteral("bad passphrase");
    case VESK::SecureMessage::ErrorFormat:
        return QStringLiteral("not OpenPGP data");
    case VESK::SecureMessage::ErrorSignerExpired:
        // gpg words an expired and a revoked signing key alike.
        return QStringLiteral("signing key expired or revoked");
    case VESK::SecureMessage::ErrorEncryptExpired:
        return QStringLiteral("recipient key expired");
    case VESK::SecureMessage::ErrorEncryptUntrusted:
        return QStringLiteral("recipient not trusted (use --always-trust)");
    case VESK::SecureMessage::ErrorOutputTooLarge:
        return QStringLiteral("the output is too large to hold in memory");
    case VESK::SecureMessage::ErrorMalformed:
        return QStringLiteral("malformed message");
    case VESK::SecureMessage::ErrorNeedCard:
        return QStringLiteral("the secret key is on a smart card that cannot be reached (no card, or no card "
                              "daemon)");
    case VESK::SecureMessage::ErrorEncryptInvalid:
        return QStringLiteral("recipient key not usable for encryption");
    // These errors alone do not tell enough for a useful sentence, so the search goes on below.
    case VESK::SecureMessage::ErrorSignerInvalid:
    case VESK::SecureMessage::ErrorCertKeyMismatch:
    case VESK::SecureMessage::ErrorUnknown:
    case VESK::SecureMessage::ErrorPassphraseDeclined:
        break;
    }
    // declined is a bit mask, and several bits can be set. The missing terminal is tested first,
    // because its message tells the user what to do instead.
    if (declined & TerminalPasswordHandler::DeclinedNoTerminal) {
        QString key = declinedKey;
        // The sentence supplies its own wording, so the four characters of a leading "key " are
        // cut off: "key 0xAA" becomes "0xAA".
        if (key.startsWith(QLatin1String("key ")))
            key = key.mid(4);
        return QStringLiteral("no terminal to ask the passphrase of %1; use --passphrase-fd N, or "
                              "gpg-agent's pinentry")
            .arg(key);
    }
    if (declined & TerminalPasswordHandler::DeclinedCard)
        return QStringLiteral("no card given (the card request was declined)");
    if (declined & TerminalPasswordHandler::DeclinedPassphrase)
        return QStringLiteral("no passphrase given");
    // Placed before the fallback at the end, which points to gpg's own messages; a gpg that did
    // not run has none.
    if (report.gpgNotStarted)
        return QStringLiteral("could not run gpg (is it installed?)");
    // gpg asks for the signed data of a detached signature; inside an encrypted message it is damaged
    // data that looks like one.
    if (report.detachedSignatureGiven && !facts.encrypted)
        return QStringLiteral("this is a detached signature; use --signature SIG FILE");
    // A code that is not listed leads on to the flags below, which give a coarser answer.
    switch (report.gpgErrorCode) {
    case GpgBadPassphrase:
        return QStringLiteral("bad passphrase");
    case GpgNoPassphrase:
        return QStringLiteral("no passphrase given");
    case GpgCancelled:
        return QStringLiteral("cancelled");
    case GpgNoSecretKey:
        return noSecretKey(facts);
    case GpgNoPublicKey:
        return QStringLiteral("no public key");
    case GpgUnusablePublicKey:
        return QStringLiteral("key not usable");
    case GpgNoData:
        return QStringLiteral("not OpenPGP data");
    default:
        break;
    }
    // A message to two recipients can be decrypted with one secret key while the other is missing.
    // The missing key is the cause only if decryption did not succeed.
    if (anyWithoutSecretKey(facts) && !report.decryptionOkay)
        return noSecretKey(facts);
    if (report.noData)
        return QStringLiteral("not OpenPGP data");
    // A failed run that got as far as decrypting: gpg could not read all of the message (cut or
    // damaged data).
    if (report.integrityFailed || report.decryptionFailed || report.decryptionOkay || facts.encrypted)
        return QStringLiteral("decryption failed (the message is damaged or was tampered with)");
    // Nothing above matched, so the user is sent to gpg's own output.
    return QStringLiteral("failed (run with -v to see gpg's messages)");
}

namespace {

// The singular is used for exactly 1, so 1 gives "1 new subkey" and 3 gives "3 new subkeys".
QString counted(int n, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

// Takes a plain int, hence the default. The value for "no problem" would land there too, so
// callers test for it first.
QString problemWords(int problem)
{
    switch (problem) {
    case VESK::KeyImportRecord::ProblemInvalidKey:
        return QStringLiteral("the key is not valid");
    case VESK::KeyImportRecord::ProblemIssuerMissing:
        return QStringLiteral("its issuer is missing");
    case VESK::KeyImportRecord::ProblemChainTooLong:
        return QStringLiteral("its chain is too long");
    case VESK::KeyImportRecord::ProblemStoring:
        return QStringLiteral("it could not be stored");
    default:
        return QStringLiteral("gpg gave no reason");
    }
}

// Says what kind of thing was added without a number, for when no counts are at hand. A new key is
// not mentioned, because importLine() deals with that before it calls this.
QStringList changeWords(const VESK::ImportedKey &k)
{
    QStringList out;
    if (k.changes & VESK::KeyImportRecord::NewUserIds)
        out << QStringLiteral("new user ids");
    if (k.changes & VESK::KeyImportRecord::NewSignatures)
        out << QStringLiteral("new signatures");
    if (k.changes & VESK::KeyImportRecord::NewSubkeys)
        out << QStringLiteral("new subkeys");
    return out;
}

} // namespace

// One line per imported key. The counts are totals of a whole import, so they describe this key
// only when it was the only one; with null the line falls back on the key's own change flags.
QString importLine(const VESK::ImportedKey &k, const VESK::KeyImportCounts *counts)
{
    // Without a key object the fingerprint takes the place of the key id, and the user id in
    // brackets is left out.
    const QString id = k.key.isNull() ? hexId(k.fingerprint) : hexId(k.key.keyId());
    const bool failed = k.problem != VESK::KeyImportRecord::NoProblem;
    QString head = QStringLiteral("%1 0x%2").arg(
        failed ? QStringLiteral("not imported") : QStringLiteral("imported"), escaped(id));
    if (!k.key.isNull())
        head += QStringLiteral(" (%1)").arg(escaped(k.key.primaryUserId()));
    QStringList what;
    // A problem outranks the rest, and a new key is not broken down further, since its user ids,
    // signatures and subkeys are all new.
    if (failed) {
        what << problemWords(k.problem);
    } else if (k.changes & VESK::KeyImportRecord::NewKey) {
        what << QStringLiteral("new key");
    } else if (counts) {
        if (counts->newUserIds)
            what << counted(counts->newUserIds, "new user id", "new user ids");
        if (counts->newSignatures)
            what << counted(counts->newSignatures, "new signature", "new signatures");
        if (counts->newSubkeys)
            what << counted(counts->newSubkeys, "new subkey", "new subkeys");
    } else {
        what << changeWords(k);
    }
    // Stays empty when a new secret key is the only news; otherwise the line would say "unchanged"
    // and "secret key imported" at once.
    if (what.isEmpty() && !k.secretKeyNew)
        what << QStringLiteral("unchanged");
    QString line = head + QStringLiteral(": ") + what.join(QStringLiteral(", "));
    // The "; " is needed only after other words: "imported 0xAA (x): secret key imported", but
    // "imported 0xAA (x): new key; secret key imported".
    if (k.secretKeyNew)
        line +=
            what.isEmpty() ? QStringLiteral("secret key imported") : QStringLiteral("; secret key imported");
    else if (k.secretKey)
        line += QStringLiteral("; secret key unchanged");
    return line;
}

// The result of an import as one object with the keys, the totals and the error. Unlike
// importLine(), it gives the flags of each key and the counts side by side, so a reader need not
// know how many keys there were.
QJsonObject importJson(const VESK::ImportResult &result)
{
    QJsonArray keys;
    for (const VESK::ImportedKey &k : result.keys) {
        QJsonObject o;
        o.insert(QStringLiteral("fingerprint"), hexId(k.fingerprint));
        o.insert(QStringLiteral("keyId"), k.key.isNull() ? QJsonValue() : QJsonValue(hexId(k.key.keyId())));
        o.insert(QStringLiteral("userIds"), QJsonArray::fromStringList(k.key.userIds()));
        // The cast makes the masked bit a true or false in JSON instead of a number.
        o.insert(QStringLiteral("newKey"), bool(k.changes & VESK::KeyImportRecord::NewKey));
        o.insert(QStringLiteral("newUserIds"), bool(k.changes & VESK::KeyImportRecord::NewUserIds));
        o.insert(QStringLiteral("newSignatures"), bool(k.changes & VESK::KeyImportRecord::NewSignatures));
        o.insert(QStringLiteral("newSubkeys"), bool(k.changes & VESK::KeyImportRecord::NewSubkeys));
        o.insert(QStringLiteral("unchanged"), k.unchanged());
        o.insert(QStringLiteral("secretKey"), k.secretKey);
        o.insert(QStringLiteral("secretKeyImported"), k.secretKeyNew);
        // Null means that the key had no problem; otherwise it is the same wording as in
        // importLine().
        o.insert(QStringLiteral("problem"), k.problem == VESK::KeyImportRecord::NoProblem
                                                ? QJsonValue()
                                                : QJsonValue(problemWords(k.problem)));
        keys.append(o);
    }
    const VESK::KeyImportCounts &c = result.counts;
    QJsonObject counts;
    counts.insert(QStringLiteral("considered"), c.considered);
    counts.insert(QStringLiteral("withoutUserId"), c.withoutUserId);
    counts.insert(QStringLiteral("imported"), c.imported);
    counts.insert(QStringLiteral("unchanged"), c.unchanged);
    counts.insert(QStringLiteral("newUserIds"), c.newUserIds);
    counts.insert(QStringLiteral("newSubkeys"), c.newSubkeys);
    counts.insert(QStringLiteral("newSignatures"), c.newSignatures);
    counts.insert(QStringLiteral("newRevocations"), c.newRevocations);
    counts.insert(QStringLiteral("secretRead"), c.secretRead);
    counts.insert(QStringLiteral("secretImported"), c.secretImported);
    counts.insert(QStringLiteral("secretUnchanged"), c.secretUnchanged);
    counts.insert(QStringLiteral("notImported"), c.notImported);
    QJsonObject doc;
    doc.insert(QStringLiteral("keys"), keys);
    doc.insert(QStringLiteral("counts"), counts);
    // Null on success. The keys and counts are written either way, so what was reported before a
    // failure can still be read.
    doc.insert(QStringLiteral("error"), result.ok() ? QJsonValue() : QJsonValue(result.errorText));
    return doc;
}

} // namespace Format
