// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_MYPGPKEYCONTEXT_H
#define GPGVESKPLUGIN_MYPGPKEYCONTEXT_H

#include "gpgop.h"

#include <vesk/contexts.h>

#include <QByteArray>
#include <QString>

namespace gpgVESKPlugin {

// One PGP key for the host. A key of the user's keyring (inKeyring) is exported by running gpg on
// every call; a key imported from data keeps the export made at import time (its armour is made from it) and
// never touches the user's GnuPG home. Every call blocks its thread until gpg is done.
class MyPGPKeyContext : public VESK::PGPKeyContext
{
    Q_OBJECT
public:
    explicit MyPGPKeyContext(VESK::Provider *p);

    VESK::Provider::Context *clone() const override;
    const VESK::PGPKeyContextProps *props() const override;
    QByteArray toBinary() const override;
    QString toAscii() const override;
    VESK::ConvertResult fromBinary(const QByteArray &a) override;
    VESK::ConvertResult fromAscii(const QString &s) override;
    // Every key of the data, read like fromBinary in a home of its own, at most the first 1,000 (each
    // is exported in a gpg run of its own); a key whose secret key the data holds is a secret one.
    QList<VESK::PGPKeyContext *> allFromBinary(const QByteArray &a) const override;

    // Fills the properties from one listing entry; the kept export stays as it is.
    void setFromKeyEntry(const GpgOp::KeyEntry &entry, bool isSecret, bool inKeyring, bool isTrusted);

private:
    MyPGPKeyContext(const MyPGPKeyContext &from) = default;
    QByteArray exportFromKeyring(bool ascii) const;

    VESK::PGPKeyContextProps properties;
    QByteArray cachedBinary;
};

} // namespace gpgVESKPlugin

#endif
