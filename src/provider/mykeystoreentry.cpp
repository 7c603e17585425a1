// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mykeystoreentry.h"

namespace gpgVESKPlugin {

// Pairs a public key with an optional secret key as one store entry, and turns its key id into a
// string that can be parsed back. Tag and id are escaped separately and joined by one bare colon,
// so a reader must split on colons first and unescape each field afterwards. Id and name come from
// the public key; the secret key decides the type.
const char entryFormatTag[] = "vesk-gnupg-1";

QString escapeEntryString(const QString &in)
{
    QString out;
    out.reserve(in.size());
    for (const QChar c : in) {
        // The backslash needs an escape of its own, or a literal \c in the input would come back
        // as a colon.
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char(':'))
            out += QLatin1String("\\c");
        else
            out += c;
    }
    return out;
}

QString unescapeEntryString(const QString &in)
{
    QString out;
    out.reserve(in.size());
    for (int i = 0; i < in.size(); ++i) {
        const QChar c = in.at(i);
        if (c != QLatin1Char('\\')) {
            out += c;
            continue;
        }
        if (i + 1 >= in.size())
            break;
        // Consuming the second character here keeps it from starting another escape: \\c decodes
        // to \c, not to a backslash and a colon.
        const QChar next = in.at(++i);
        if (next == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        else if (next == QLatin1Char('c'))
            out += QLatin1Char(':');
    }
    return out;
}

QString serializedEntryString(const QString &keyId)
{
    return escapeEntryString(QLatin1String(entryFormatTag)) + QLatin1Char(':') + escapeEntryString(keyId);
}

MyKeyStoreEntry::MyKeyStoreEntry(const VESK::PGPKey &pub, const VESK::PGPKey &sec, VESK::Provider *p)
    : VESK::KeyStoreEntryContext(p),
      itemType(sec.isNull() ? VESK::KeyStoreEntry::TypePGPPublicKey : VESK::KeyStoreEntry::TypePGPSecretKey),
      publicKey(pub), secretKey(sec)
{
}

VESK::Provider::Context *MyKeyStoreEntry::clone() const
{
    // The member-wise copy also carries the store strings, which the public constructor leaves
    // empty.
    return new MyKeyStoreEntry(*this);
}

VESK::KeyStoreEntry::Type MyKeyStoreEntry::type() const
{
    return itemType;
}

QString MyKeyStoreEntry::id() const
{
    return publicKey.keyId();
}

QString MyKeyStoreEntry::name() const
{
    return publicKey.primaryUserId();
}

QString MyKeyStoreEntry::storeId() const
{
    return storeIdString;
}

QString MyKeyStoreEntry::storeName() const
{
    return storeNameString;
}

QString MyKeyStoreEntry::serialize() const
{
    return serializedEntryString(publicKey.keyId());
}

VESK::PGPKey MyKeyStoreEntry::pgpSecretKey() const
{
    return secretKey;
}

VESK::PGPKey MyKeyStoreEntry::pgpPublicKey() const
{
    return publicKey;
}

} // namespace gpgVESKPlugin
