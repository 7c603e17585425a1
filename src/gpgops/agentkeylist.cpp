// SPDX-License-Identifier: LGPL-2.1-or-later
#include "agentkeylist.h"

#include "hexdigit.h"

#include <QSet>

namespace gpgVESKPlugin {

namespace {

// libgpg-error's code for a false answer, in the low 16 bits of an ERR number; the rest names the
// source (the agent).
const unsigned falseCode = 256;
const int keygripLength = 40;

bool isHex(const QString &s)
{
    for (const QChar c : s) {
        if (c.unicode() > 0x7f || hexDigitValue(char(c.unicode())) < 0)
            return false;
    }
    return true;
}

// "ERR 67109120 False <GPG Agent>": the agent's answer to a question it denies.
bool isFalseAnswer(const QString &line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 2 || words.at(0) != QLatin1String("ERR"))
        return false;
    bool ok = false;
    const qulonglong code = words.at(1).toULongLong(&ok);
    return ok && (code & 0xFFFF) == falseCode;
}

bool isOkAnswer(const QString &line)
{
    return line == QLatin1String("OK") || line.startsWith(QLatin1String("OK "));
}

} // namespace

QStringList agentKeyListCommands()
{
    return QStringList() << QStringLiteral("GETINFO restricted") << QStringLiteral("KEYINFO --list")
                         << QStringLiteral("/bye");
}

bool parseAgentKeyList(const QString &text, QStringList *keygrips, QHash<QString, QString> *cardSerials,
                       QStringList *protectedKeygrips)
{
    keygrips->clear();
    if (cardSerials)
        cardSerials->clear();
    if (protectedKeygrips)
        protectedKeygrips->clear();
    QStringList protectedFound;
    QHash<QString, QString> cards;
    QStringList lines;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (!line.isEmpty())
            lines.append(line);
    }
    // A connection that is not restricted is denied being so; "OK" means restricted, where the
    // agent hides its keys.
    if (lines.size() < 2 || !isFalseAnswer(lines.first()) || !isOkAnswer(lines.last()))
        return false;

    QStringList found;
    for (int n = 1; n < lines.size() - 1; ++n) {
        // "S KEYINFO GRIP TYPE ...": D a key on disk, T a card stub; X a key that is missing.
        const QStringList words = lines.at(n).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() < 4 || words.at(0) != QLatin1String("S") ||
            words.at(1) != QLatin1String("KEYINFO") || words.at(2).size() != keygripLength ||
            !isHex(words.at(2)))
            return false;
        const QString &type = words.at(3);
        if (type == QLatin1String("D") || type == QLatin1String("T"))
            found.append(words.at(2).toUpper());
        else if (type != QLatin1String("X"))
            return false;
        // "S KEYINFO GRIP T SERIAL IDSTR ...": the serial number of the card that holds the key.
        if (type == QLatin1String("T") && words.size() > 4 && words.at(4) != QLatin1String("-"))
            cards.insert(words.at(2).toUpper(), words.at(4));
        // "... SERIAL IDSTR CACHED PROTECTION ...": P protected, C in the clear, - unknown.
        if (type == QLatin1String("D") && words.size() > 7 && words.at(7) == QLatin1String("P"))
            protectedFound.append(words.at(2).toUpper());
    }
    *keygrips = found;
    if (protectedKeygrips)
        *protectedKeygrips = protectedFound;
    if (cardSerials)
        *cardSerials = cards;
    return true;
}

QList<GpgOp::KeyEntry> keysHeldByAgent(const QList<GpgOp::KeyEntry> &keys, const QStringList &keygrips,
                                       const QHash<QString, QString> &cardSerials)
{
    QList<GpgOp::KeyEntry> held;
    if (keygrips.isEmpty())
        return held;
    QSet<QString> grips;
    for (const QString &grip : keygrips)
        grips.insert(grip.toUpper());
    for (const GpgOp::KeyEntry &entry : keys) {
        for (const GpgOp::KeyPart &part : entry.parts) {
            if (!part.keygrip.isEmpty() && grips.contains(part.keygrip.toUpper())) {
                held.append(entry);
                break;
            }
        }
    }
    if (cardSerials.isEmpty())
        return held;
    for (GpgOp::KeyEntry &entry : held) {
        for (GpgOp::KeyPart &part : entry.parts)
            part.cardSerial = cardSerials.value(part.keygrip.toUpper(), part.cardSerial);
    }
    return held;
}

} // namespace gpgVESKPlugin
