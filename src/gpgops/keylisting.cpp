// SPDX-License-Identifier: LGPL-2.1-or-later
#include "keylisting.h"

#include "hexdigit.h"

#include <QStringView>
#include <QTimeZone>

#include <cstring>
#include <limits>

namespace gpgVESKPlugin {

namespace {

// The highest column a key record must have: its capabilities. The card serial number of a secret
// key record comes later and is read when present.
constexpr int ReadColumns = 12;
constexpr int SerialColumn = 14;
constexpr int CurveColumn = 16;
constexpr int KeptColumns = CurveColumn + 1;
constexpr int UidColumns = 10;

// The fields of one record, as views into the listing text (no allocation per line). Only the first
// KeptColumns fields are kept; count says how many the record has, up to KeptColumns.
struct Record
{
    QStringView field[KeptColumns];
    int count = 0;

    explicit Record(QStringView line)
    {
        qsizetype start = 0;
        while (count < KeptColumns) {
            const qsizetype colon = line.indexOf(QLatin1Char(':'), start);
            if (colon < 0) {
                field[count++] = line.mid(start);
                break;
            }
            field[count++] = line.mid(start, colon - start);
            start = colon + 1;
        }
    }
};

// Walks the lines of a text as split at every line feed with empty parts kept.
class LineReader
{
public:
    explicit LineReader(QStringView text) : m_text(text) {}

    bool next(QStringView *line)
    {
        if (m_pos > m_text.size())
            return false;
        qsizetype lf = m_text.indexOf(QLatin1Char('\n'), m_pos);
        if (lf < 0)
            lf = m_text.size();
        *line = m_text.mid(m_pos, lf - m_pos);
        m_pos = lf + 1;
        return true;
    }

    void rewind() { m_pos = 0; }

private:
    QStringView m_text;
    qsizetype m_pos = 0;
};

QDateTime timeFromView(QStringView field)
{
    if (field.isEmpty())
        return QDateTime();
    if (field.contains(QLatin1Char('T')))
        return QDateTime::fromString(field.toString(), Qt::ISODate);
    // 64-bit seconds: a key that expires after 2038 must not turn into 1970. A value whose
    // milliseconds would not fit a qint64 is no time gpg writes; it counts as not a number.
    constexpr qint64 maxSecs = std::numeric_limits<qint64>::max() / 1000;
    bool ok = false;
    qint64 secs = field.toLongLong(&ok);
    if (!ok || secs > maxSecs || secs < -maxSecs)
        secs = 0;
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
    // Before Qt 6.5 a date-time made with a QTimeZone allocates its data; one made with Qt::UTC does not.
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
#else
    return QDateTime::fromSecsSinceEpoch(secs, QTimeZone::utc());
#endif
}

int algorithmType(QStringView field)
{
    switch (field.toInt()) {
    case 1:
        return GpgOp::KeyPart::Rsa;
    case 16:
        return GpgOp::KeyPart::ElGamal;
    case 17:
        return GpgOp::KeyPart::Dsa;
    default:
        return GpgOp::KeyPart::UnknownAlgorithm;
    }
}

// The lower-case letters are a part's own capabilities; the upper-case ones of a primary record
// (usable set to true) are what the whole key can be used for now.
int capsFromLetters(QStringView field, bool usable = false)
{
    int caps = 0;
    for (const QChar c : field) {
        if (usable != (c.unicode() >= 'A' && c.unicode() <= 'Z'))
            continue;
        switch (c.unicode() | 0x20) {
        case 'e':
            caps |= GpgOp::KeyPart::CanEncrypt;
            break;
        case 's':
            caps |= GpgOp::KeyPart::CanSign;
            break;
        case 'c':
            caps |= GpgOp::KeyPart::CanCertify;
            break;
        case 'a':
            caps |= GpgOp::KeyPart::CanAuth;
            break;
        default:
            break;
        }
    }
    return caps;
}

GpgOp::KeyPart keyPartFromRecord(const Record &r)
{
    GpgOp::KeyPart part;
    part.bits = r.field[2].toInt();
    part.type = algorithmType(r.field[3]);
    part.id = r.field[4].toString();
    part.creationDate = timeFromView(r.field[5]);
    part.expirationDate = timeFromView(r.field[6]);
    part.caps = capsFromLetters(r.field[11]);
    part.algorithm = r.field[3].toInt();
    if (r.count > CurveColumn)
        part.curve = r.field[CurveColumn].toString();
    // A secret key record: "+" for a key on disk, "#" for a stub whose key is not here, otherwise
    // the serial number of the card that holds it.
    if (r.count > SerialColumn) {
        const QStringView serial = r.field[SerialColumn];
        if (!serial.isEmpty() && serial != QLatin1String("+") && serial != QLatin1String("#"))
            part.cardSerial = serial.toString();
    }
    return part;
}

QString userIdFromField(QStringView field)
{
    // The listing was decoded as Latin-1, so this gives back gpg's bytes; the user id is UTF-8.
    const QByteArray raw = unescapeField(field.toLatin1());
    const int zero = raw.indexOf('\0');
    return QString::fromUtf8(raw.constData(), zero < 0 ? raw.size() : zero);
}

// The one-letter escapes gpg writes in colon listings (2.2 and 2.4); every other byte below 0x20,
// DEL, the colon and the backslash itself come as \xHH. A doubled backslash is read as well. -1 for
// any other letter.
int namedEscape(char c)
{
    switch (c) {
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 'f':
        return '\f';
    case 'v':
        return '\v';
    case 'b':
        return '\b';
    case '0':
        return 0;
    case '\\':
        return '\\';
    default:
        return -1;
    }
}

// A validity (of a key or user id) or an owner trust. "-", "o" (not yet computed), "i" (invalid)
// and the states (revoked, expired, disabled) say nothing of trust: unknown.
int trustFromLetter(QStringView field)
{
    if (field.size() != 1)
        return GpgOp::TrustUnknown;
    switch (field.at(0).unicode()) {
    case 'q':
        return GpgOp::TrustUndefined;
    case 'n':
        return GpgOp::TrustNever;
    case 'm':
        return GpgOp::TrustMarginal;
    case 'f':
        return GpgOp::TrustFull;
    case 'u':
        return GpgOp::TrustUltimate;
    default:
        return GpgOp::TrustUnknown;
    }
}

bool isType(QStringView type, const char *name)
{
    return type == QLatin1String(name);
}

// gpg writes one validity letter; should a field ever hold more, any letter that takes the key out
// of use counts. A disabled key keeps its validity in gpg 2.2 and later and shows an upper-case D
// among the capabilities; older versions wrote the validity "d". The same for a key and for each
// of its parts (a subkey may be revoked or expired alone).
template <typename KeyOrPart> void setState(KeyOrPart *entry, const Record &r)
{
    const QStringView validity = r.field[1];
    entry->isRevoked = validity.contains(QLatin1Char('r'));
    entry->isExpired = validity.contains(QLatin1Char('e'));
    entry->isDisabled = validity.contains(QLatin1Char('d')) || r.field[11].contains(QLatin1Char('D'));
}

// A keyring header is the keyring's path on the first line and a line of dashes under it.
bool isKeyringHeaderRule(QStringView second)
{
    return !second.isEmpty() && second.at(0) == QLatin1Char('-');
}

// One line of a colon listing, added to the keys read so far.
void addRecord(QStringView line, QList<GpgOp::KeyEntry> *entries)
{
    if (line.isEmpty())
        return;
    const Record r(line);
    const QStringView type = r.field[0];
    // Records gpg never writes (too short, or with no key to belong to) are skipped.
    if (isType(type, "pub") || isType(type, "sec")) {
        if (r.count < ReadColumns)
            return;
        GpgOp::KeyEntry entry;
        entry.isTrusted = isType(r.field[1], "f") || isType(r.field[1], "u");
        setState(&entry, r);
        entry.ownerTrust = trustFromLetter(r.field[8]);
        entry.usableCaps = capsFromLetters(r.field[11], true);
        entry.parts.append(keyPartFromRecord(r));
        setState(&entry.parts.last(), r);
        entries->append(entry);
    } else if (isType(type, "sub") || isType(type, "ssb")) {
        if (r.count < ReadColumns || entries->isEmpty())
            return;
        entries->last().parts.append(keyPartFromRecord(r));
        setState(&entries->last().parts.last(), r);
    } else if (isType(type, "uid")) {
        if (r.count < UidColumns || entries->isEmpty())
            return;
        GpgOp::UserIdRecord uid;
        uid.text = userIdFromField(r.field[9]);
        uid.validity = trustFromLetter(r.field[1]);
        uid.isRevoked = r.field[1].contains(QLatin1Char('r'));
        uid.isExpired = r.field[1].contains(QLatin1Char('e'));
        entries->last().userIds.append(uid.text);
        entries->last().userIdRecords.append(uid);
    } else if (isType(type, "fpr")) {
        if (r.count < UidColumns || entries->isEmpty() || entries->last().parts.isEmpty())
            return;
        // gpg writes upper-case hex; a program gets it so from any gpg, to show and to compare.
        entries->last().parts.last().fingerprint = r.field[9].toString().toUpper();
    } else if (isType(type, "grp")) {
        // With --with-keygrip (and in gpg 2.1's secret listings) after each part's fpr record.
        if (r.count < UidColumns || entries->isEmpty() || entries->last().parts.isEmpty())
            return;
        entries->last().parts.last().keygrip = r.field[9].toString();
    }
}

} // namespace

bool parseKeyListing(const QString &text, QList<GpgOp::KeyEntry> *keys, QString *keyringFile)
{
    LineReader lines(text);
    QStringView first;
    QStringView second;
    lines.next(&first);
    QString path;
    if (lines.next(&second) && isKeyringHeaderRule(second))
        path = first.toString();
    else
        lines.rewind();

    QList<GpgOp::KeyEntry> entries;
    QStringView line;
    while (lines.next(&line))
        addRecord(line, &entries);

    if (keys)
        *keys = entries;
    if (keyringFile)
        *keyringFile = path;
    return true;
}

void KeyListingReader::add(const QByteArray &bytes)
{
    if (m_atNul || bytes.isEmpty())
        return;
    const char *const data = bytes.constData();
    qsizetype size = bytes.size();
    if (const void *nul = std::memchr(data, '\0', size_t(size))) {
        size = static_cast<const char *>(nul) - data;
        m_atNul = true;
    }
    const qsizetype lf = size > 0 ? bytes.lastIndexOf('\n', int(size - 1)) : -1;
    if (lf < 0) {
        m_partial.append(data, size);
        return;
    }
    // Decoded as Latin-1 like the whole listing: every byte stays one character.
    QString text;
    text.reserve(m_partial.size() + lf);
    text += QLatin1String(m_partial.constData(), int(m_partial.size()));
    text += QLatin1String(data, int(lf));
    m_partial = QByteArray(data + lf + 1, size - lf - 1);
    parseLines(text);
}

void KeyListingReader::parseLines(const QString &text)
{
    LineReader lines(text);
    QStringView line;
    while (lines.next(&line)) {
        if (m_header == HeaderFirstLine) {
            m_firstLine = line.toString();
            m_header = HeaderSecondLine;
        } else if (m_header == HeaderSecondLine) {
            if (isKeyringHeaderRule(line)) {
                m_keyringFile = m_firstLine;
            } else {
                addRecord(m_firstLine, &m_keys);
                addRecord(line, &m_keys);
            }
            m_firstLine.clear();
            m_header = HeaderDone;
        } else {
            addRecord(line, &m_keys);
        }
    }
}

void KeyListingReader::finish(QList<GpgOp::KeyEntry> *keys, QString *keyringFile)
{
    // The text after the last line feed is a line of its own, even when empty.
    parseLines(QString::fromLatin1(m_partial));
    if (m_header == HeaderSecondLine)
        addRecord(m_firstLine, &m_keys);
    if (keys)
        *keys = m_keys;
    if (keyringFile)
        *keyringFile = m_keyringFile;
    clear();
}

void KeyListingReader::clear()
{
    m_partial.clear();
    m_atNul = false;
    m_header = HeaderFirstLine;
    m_firstLine.clear();
    m_keyringFile.clear();
    m_keys.clear();
}

bool parseKeyringPath(const QString &text, QString *keyringFile)
{
    const auto lf = text.indexOf(QLatin1Char('\n'));
    *keyringFile = lf < 0 ? text : text.left(lf);
    return true;
}

QDateTime timeFromField(const QString &field)
{
    return timeFromView(field);
}

QByteArray unescapeField(const QByteArray &field)
{
    if (!field.contains('\\'))
        return field;

    const int n = field.size();
    const char *const in = field.constData();
    QByteArray out;
    out.reserve(n);
    int i = 0;
    while (i < n) {
        const char c = in[i];
        if (c != '\\' || i + 1 == n) {
            out.append(c);
            ++i;
            continue;
        }
        const char next = in[i + 1];
        if (next == 'x') {
            const int high = i + 2 < n ? hexDigitValue(in[i + 2]) : -1;
            const int low = i + 3 < n ? hexDigitValue(in[i + 3]) : -1;
            if (high < 0 || low < 0) {
                // Not an escape gpg writes: keep the bytes, so nothing of the user id is lost.
                out.append(c);
                ++i;
                continue;
            }
            out.append(char(high << 4 | low));
            i += 4;
            continue;
        }
        const int decoded = namedEscape(next);
        if (decoded < 0) {
            out.append(c);
            ++i;
            continue;
        }
        out.append(char(decoded));
        i += 2;
    }
    return out;
}

} // namespace gpgVESKPlugin
