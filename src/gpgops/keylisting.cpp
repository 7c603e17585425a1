// SPDX-License-Identifier: LGPL-2.1-or-later
#include "keylisting.h"

#include <QStringView>
#include <QTimeZone>

#include <limits>

namespace gpgVESKPlugin {

namespace {

// The highest column any record handling reads: the capabilities of key records.
constexpr int ReadColumns = 12;
constexpr int UidColumns = 10;

// The fields of one record, as views into the listing text (no allocation per line). Only the first
// ReadColumns fields are kept; count says how many the record has, up to ReadColumns.
struct Record
{
    QStringView field[ReadColumns];
    int count = 0;

    explicit Record(QStringView line)
    {
        qsizetype start = 0;
        while (count < ReadColumns) {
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
    return QDateTime::fromSecsSinceEpoch(secs, QTimeZone::utc());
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

int capsFromLetters(QStringView field)
{
    int caps = 0;
    for (const QChar c : field) {
        switch (c.unicode()) {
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
    return part;
}

QString userIdFromField(QStringView field)
{
    // The listing was decoded as Latin-1, so this gives back gpg's bytes; the user id is UTF-8.
    const QByteArray raw = unescapeField(field.toLatin1());
    const int zero = raw.indexOf('\0');
    return QString::fromUtf8(raw.constData(), zero < 0 ? raw.size() : zero);
}

bool isType(QStringView type, const char *name)
{
    return type == QLatin1String(name);
}

} // namespace

bool parseKeyListing(const QString &text, QList<GpgOp::KeyEntry> *keys, QString *keyringFile)
{
    LineReader lines(text);
    QStringView first;
    QStringView second;
    lines.next(&first);
    QString path;
    if (lines.next(&second) && !second.isEmpty() && second.at(0) == QLatin1Char('-'))
        path = first.toString();
    else
        lines.rewind();

    QList<GpgOp::KeyEntry> entries;
    QStringView line;
    while (lines.next(&line)) {
        if (line.isEmpty())
            continue;
        const Record r(line);
        const QStringView type = r.field[0];
        // Records gpg never writes (too short, or with no key to belong to) are skipped.
        if (isType(type, "pub") || isType(type, "sec")) {
            if (r.count < ReadColumns)
                continue;
            GpgOp::KeyEntry entry;
            entry.isTrusted = isType(r.field[1], "f") || isType(r.field[1], "u");
            entry.parts.append(keyPartFromRecord(r));
            entries.append(entry);
        } else if (isType(type, "sub") || isType(type, "ssb")) {
            if (r.count < ReadColumns || entries.isEmpty())
                continue;
            entries.last().parts.append(keyPartFromRecord(r));
        } else if (isType(type, "uid")) {
            if (r.count < UidColumns || entries.isEmpty())
                continue;
            entries.last().userIds.append(userIdFromField(r.field[9]));
        } else if (isType(type, "fpr")) {
            if (r.count < UidColumns || entries.isEmpty() || entries.last().parts.isEmpty())
                continue;
            entries.last().parts.last().fingerprint = r.field[9].toString();
        }
    }

    if (keys)
        *keys = entries;
    if (keyringFile)
        *keyringFile = path;
    return true;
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
        if (next == '\\') {
            out.append('\\');
            i += 2;
        } else if (next == 'x') {
            if (i + 4 > n) {
                // A cut-off escape: drop the backslash and the x, keep what follows.
                i += 2;
                continue;
            }
            bool ok = false;
            const int value = QByteArray(in + i + 2, 2).toInt(&ok, 16);
            if (ok)
                out.append(char(value & 0xff));
            else
                out.append(in + i, 4);
            i += 4;
        } else {
            i += 2;
        }
    }
    return out;
}

} // namespace gpgVESKPlugin
