// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_MYKEYSTOREENTRY_H
#define GPGVESKPLUGIN_MYKEYSTOREENTRY_H

#include <vesk/contexts.h>

#include <QString>

namespace gpgVESKPlugin {

// The format tag of a serialised entry: "vesk-gnupg-1" ":" key id, each field escaped.
extern const char entryFormatTag[];

// Inside a serialised entry: "\" becomes "\\" and ":" becomes "\c", so that the only colon left is
// the field separator. unescapeEntryString(escapeEntryString(s)) == s for every s; unknown escapes
// and a trailing backslash decode to nothing.
QString escapeEntryString(const QString &in);
QString unescapeEntryString(const QString &in);

// The serialised form of the entry whose public key has keyId.
QString serializedEntryString(const QString &keyId);

// One key of the GnuPG key store: a public key and, when the user holds it, the secret key with the
// same primary id (type 3), otherwise type 4. Immutable once the list has set the store strings.
class MyKeyStoreEntry : public VESK::KeyStoreEntryContext
{
    Q_OBJECT
public:
    MyKeyStoreEntry(const VESK::PGPKey &publicKey, const VESK::PGPKey &secretKey, VESK::Provider *p);

    VESK::Provider::Context *clone() const override;
    VESK::KeyStoreEntry::Type type() const override;
    QString id() const override;
    QString name() const override;
    QString storeId() const override;
    QString storeName() const override;
    QString serialize() const override;
    VESK::PGPKey pgpSecretKey() const override;
    VESK::PGPKey pgpPublicKey() const override;

    VESK::KeyStoreEntry::Type itemType;
    VESK::PGPKey publicKey;
    VESK::PGPKey secretKey;
    QString storeIdString;
    QString storeNameString;

private:
    MyKeyStoreEntry(const MyKeyStoreEntry &from) = default;
};

} // namespace gpgVESKPlugin

#endif
