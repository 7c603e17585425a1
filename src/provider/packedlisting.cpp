// SPDX-License-Identifier: LGPL-2.1-or-later
#include "packedlisting.h"

#include <QTimeZone>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace gpgVESKPlugin {

namespace {

// Before Qt 6.5 a date-time made with a QTimeZone allocates its data, one made with Qt::UTC does not.
QDateTime utcTime(qint64 msecs)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
#else
    return QDateTime::fromMSecsSinceEpoch(msecs, QTimeZone::utc());
#endif
}

// One byte holds the state of a key, a part or a user id record, so each flag needs a bit of its
// own: a trusted and expired key packs as 1 | 4 = 5. Trusted is set for whole keys only, SameText
// for user id records only.
enum EntryFlag : quint8 { Trusted = 1, Revoked = 2, Expired = 4, Disabled = 8, SameText = 16 };

template <typename KeyOrPart> quint8 stateFlags(const KeyOrPart &x)
{
    return (x.isRevoked ? Revoked : 0) | (x.isExpired ? Expired : 0) | (x.isDisabled ? Disabled : 0);
}

template <typename KeyOrPart> void setStateFlags(KeyOrPart *x, quint8 flags)
{
    x->isRevoked = flags & Revoked;
    x->isExpired = flags & Expired;
    x->isDisabled = flags & Disabled;
}
// The tag byte in front of each packed time; it tells the reader whether nothing, a signed number
// or a text follows.
enum TimeKind : quint8 { NoTime = 0, UtcMsecs = 1, IsoText = 2 };

// Appends values to a byte array owned by the caller. No field names or types go into the buffer,
// so the order of the calls is the format, and reading has to repeat it exactly.
class Writer
{
public:
    explicit Writer(QByteArray *out) : m_out(out) {}

    void byte(quint8 b) { m_out->append(char(b)); }
    // Seven bits a byte, lowest first, with the top bit set on every byte but the last: 300
    // becomes 0xAC 0x02. Values below 128, such as most lengths and counts, take one byte.
    void number(quint64 n)
    {
        while (n >= 0x80) {
            byte(quint8(n) | 0x80);
            n >>= 7;
        }
        byte(quint8(n));
    }
    // Moves the sign to the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
    // become 0, 1, 2, 3. Without this, -1 would take ten bytes.
    void signedNumber(qint64 n) { number((quint64(n) << 1) ^ quint64(n >> 63)); }
    void text(const QString &s)
    {
        // The length counts UTF-8 bytes, not characters, because the reader advances by bytes. A
        // null string packs like an empty one, as a single zero byte.
        const QByteArray utf8 = s.toUtf8();
        number(quint64(utf8.size()));
        m_out->append(utf8);
    }
    void time(const QDateTime &t)
    {
        if (!t.isValid()) {
            byte(NoTime);
        } else if (t.timeSpec() == Qt::UTC) {
            byte(UtcMsecs);
            // Milliseconds since the epoch say nothing of the time zone, so only UTC times take
            // this short form; other times go as text.
            signedNumber(t.toMSecsSinceEpoch());
        } else {
            byte(IsoText);
            text(t.toString(Qt::ISODateWithMs));
        }
    }

private:
    QByteArray *m_out;
};

// Reads what Writer wrote; the buffer is our own, so it is trusted to be whole.
class Reader
{
public:
    // Starts at the byte offset of a key. It keeps a bare pointer into the array and checks no
    // end, so the array must outlive the reader unchanged and the calls must mirror the writer's.
    Reader(const QByteArray &data, qsizetype at) : m_p(data.constData() + at) {}

    quint8 byte() { return quint8(*m_p++); }
    quint64 number()
    {
        quint64 n = 0;
        int shift = 0;
        quint8 b;
        do {
            b = byte();
            // 0xAC 0x02 gives 44, then 2 << 7 = 256, together 300.
            n |= quint64(b & 0x7f) << shift;
            shift += 7;
        } while (b & 0x80);
        return n;
    }
    qint64 signedNumber()
    {
        const quint64 n = number();
        // The lowest bit selects an all-ones mask: 3 gives 1 ^ -1 = -2.
        return qint64(n >> 1) ^ -qint64(n & 1);
    }
    QString text()
    {
        const int size = int(number());
        const QString s = QString::fromUtf8(m_p, size);
        m_p += size;
        return s;
    }
    // number() itself moves m_p past the length; since C++17 the right side of += is evaluated
    // first, so the size is added to the moved pointer.
    void skipText() { m_p += qsizetype(number()); }
    QDateTime time()
    {
        switch (byte()) {
        case UtcMsecs:
            return utcTime(signedNumber());
        case IsoText:
            return QDateTime::fromString(text(), Qt::ISODateWithMs);
        default:
            return QDateTime();
        }
    }

private:
    const char *m_p;
};

// The value of an id of exactly 16 upper-case hex digits.
bool idValue(const QString &id, quint64 *value)
{
    // Sixteen digits of four bits fill the 64-bit value exactly, so no two accepted ids share a
    // value. On false, *value is left unset and must not be read.
    if (id.size() != 16)
        return false;
    quint64 v = 0;
    for (const QChar c : id) {
        const ushort u = c.unicode();
        int digit;
        if (u >= '0' && u <= '9')
            digit = u - '0';
        else if (u >= 'A' && u <= 'F')
            digit = u - 'A' + 10;
        else
            return false;
        v = v << 4 | quint64(digit);
    }
    *value = v;
    return true;
}

} // namespace

// An id goes into just one of the two hashes, chosen by the same test that find() uses. An id
// already present keeps its earlier position, which makes lookups return the first key of the
// listing.
void PackedListing::Index::insertFirst(const QString &id, int index)
{
    quint64 value;
    if (idValue(id, &value)) {
        if (!byValue.contains(value))
            byValue.insert(value, index);
    } else if (!byString.contains(id)) {
        byString.insert(id, index);
    }
}

int PackedListing::Index::find(const QString &id) const
{
    quint64 value;
    if (idValue(id, &value))
        return byValue.value(value, -1);
    return byString.value(id, -1);
}

// Every field of a listing's records is packed below: a field added to them must be written and
// read there too, or a key store snapshot silently loses it. These mirrors make that a build error
// for most additions.
namespace {
// These mirrors are only measured, never filled. A new field belongs in the record, its mirror,
// the constructor and at(). Only sizes are compared, so a further bool that fits into the padding
// after the others does not stop the build.
struct KeyPartFields
{
    QString id;
    int type;
    int bits;
    QDateTime creationDate;
    QDateTime expirationDate;
    int caps;
    QString fingerprint;
    QString keygrip;
    QString cardSerial;
    int algorithm;
    QString curve;
    bool isRevoked, isExpired, isDisabled;
};
struct KeyEntryFields
{
    QList<GpgOp::KeyPart> parts;
    QStringList userIds;
    bool isTrusted, isRevoked, isExpired, isDisabled;
    QList<GpgOp::UserIdRecord> userIdRecords;
    int ownerTrust;
    int usableCaps;
};
struct UserIdRecordFields
{
    QString text;
    int validity;
    bool isRevoked, isExpired;
};
static_assert(sizeof(GpgOp::KeyPart) == sizeof(KeyPartFields), "pack the new field of GpgOp::KeyPart");
static_assert(sizeof(GpgOp::KeyEntry) == sizeof(KeyEntryFields), "pack the new field of GpgOp::KeyEntry");
static_assert(sizeof(GpgOp::UserIdRecord) == sizeof(UserIdRecordFields),
              "pack the new field of GpgOp::UserIdRecord");
} // namespace

PackedListing::PackedListing(const QList<GpgOp::KeyEntry> &keys)
{
    m_offsets.reserve(keys.size());
    m_byPrimaryId.byValue.reserve(keys.size());
    // Room for a primary part and one subkey per key; the hash grows if keys have more.
    m_byAnyId.byValue.reserve(keys.size() * 2);
    Writer w(&m_data);
    for (const GpgOp::KeyEntry &key : keys) {
        const int index = int(m_offsets.size());
        // Taken before the key's first byte is written, so the offset points at its flags.
        m_offsets.push_back(m_data.size());
        w.byte((key.isTrusted ? Trusted : 0) | stateFlags(key));
        w.number(quint64(key.parts.size()));
        for (const GpgOp::KeyPart &part : key.parts) {
            // The id and then the fingerprint must stay first in a part: primaryId() and
            // primaryFingerprint() read only that far.
            w.text(part.id);
            w.text(part.fingerprint);
            w.text(part.keygrip);
            w.text(part.cardSerial);
            w.signedNumber(part.type);
            w.signedNumber(part.bits);
            w.signedNumber(part.caps);
            w.time(part.creationDate);
            w.time(part.expirationDate);
            w.signedNumber(part.algorithm);
            w.text(part.curve);
            w.byte(stateFlags(part));
            m_byAnyId.insertFirst(part.id, index);
        }
        // A key without parts is still packed and keeps its position, but no id leads to it.
        if (!key.parts.isEmpty())
            m_byPrimaryId.insertFirst(key.parts.first().id, index);
        w.number(quint64(key.userIds.size()));
        for (const QString &uid : key.userIds)
            w.text(uid);
        // A record's text is that of the user id in its place (a listing gives both from one
        // line): packed once, unless it differs.
        w.number(quint64(key.userIdRecords.size()));
        for (int n = 0; n < key.userIdRecords.size(); ++n) {
            const GpgOp::UserIdRecord &uid = key.userIdRecords.at(n);
            // The comparison goes by position, and a record beyond the last user id counts as
            // different, so its text is written out.
            const bool sameText = n < key.userIds.size() && key.userIds.at(n) == uid.text;
            w.byte((uid.isRevoked ? Revoked : 0) | (uid.isExpired ? Expired : 0) | (sameText ? SameText : 0));
            if (!sameText)
                w.text(uid.text);
            w.signedNumber(uid.validity);
        }
        w.signedNumber(key.ownerTrust);
        w.signedNumber(key.usableCaps);
    }
    // The buffer never grows again, so the spare capacity left by appending is given up.
    m_data.squeeze();
}

// Decodes one key by repeating the constructor's writes in the same order. The index must lie in 0
// to size() - 1; the -1 of a failed lookup has to be caught by the caller.
GpgOp::KeyEntry PackedListing::at(int index) const
{
    Reader r(m_data, m_offsets.at(index));
    GpgOp::KeyEntry key;
    const quint8 flags = r.byte();
    key.isTrusted = flags & Trusted;
    setStateFlags(&key, flags);
    const int parts = int(r.number());
    key.parts.reserve(parts);
    for (int n = 0; n < parts; ++n) {
        GpgOp::KeyPart part;
        part.id = r.text();
        part.fingerprint = r.text();
        part.keygrip = r.text();
        part.cardSerial = r.text();
        part.type = int(r.signedNumber());
        part.bits = int(r.signedNumber());
        part.caps = int(r.signedNumber());
        part.creationDate = r.time();
        part.expirationDate = r.time();
        part.algorithm = int(r.signedNumber());
        part.curve = r.text();
        setStateFlags(&part, r.byte());
        key.parts.append(part);
    }
    const int uids = int(r.number());
    key.userIds.reserve(uids);
    for (int n = 0; n < uids; ++n)
        key.userIds.append(r.text());
    const int records = int(r.number());
    key.userIdRecords.reserve(records);
    for (int n = 0; n < records; ++n) {
        GpgOp::UserIdRecord uid;
        const quint8 uidFlags = r.byte();
        // Needs userIds decoded already. SameText was set only where a user id exists at this
        // position, so at(n) stays in range.
        uid.text = uidFlags & SameText ? key.userIds.at(n) : r.text();
        uid.validity = int(r.signedNumber());
        uid.isRevoked = uidFlags & Revoked;
        uid.isExpired = uidFlags & Expired;
        key.userIdRecords.append(uid);
    }
    key.ownerTrust = int(r.signedNumber());
    key.usableCaps = int(r.signedNumber());
    return key;
}

QList<GpgOp::KeyEntry> PackedListing::keys() const
{
    QList<GpgOp::KeyEntry> out;
    out.reserve(size());
    for (int n = 0; n < size(); ++n)
        out.append(at(n));
    return out;
}

QString PackedListing::primaryId(int index) const
{
    Reader r(m_data, m_offsets.at(index));
    // Steps over the key's flags to reach the part count; with no parts there is no id, and the
    // result is empty.
    r.byte();
    return r.number() ? r.text() : QString();
}

QString PackedListing::primaryFingerprint(int index) const
{
    Reader r(m_data, m_offsets.at(index));
    r.byte();
    if (!r.number())
        return QString();
    // Passes over the id without building a string, leaving the reader at the fingerprint.
    r.skipText();
    return r.text();
}

int PackedListing::indexOfPrimaryId(const QString &id) const
{
    return m_byPrimaryId.find(id);
}

int PackedListing::indexOfAnyId(const QString &id) const
{
    return m_byAnyId.find(id);
}

void returnFreedMemory()
{
#if defined(__GLIBC__)
    // Only blocks already freed can be returned, so this has an effect after the parsed objects
    // are gone; 0 asks for no extra slack at the top of the heap.
    malloc_trim(0);
#endif
}

} // namespace gpgVESKPlugin
