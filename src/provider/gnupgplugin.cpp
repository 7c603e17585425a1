// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gnupgplugin.h"

#include "mykeystorelist.h"
#include "myopenpgpcontext.h"
#include "mypgpkeycontext.h"

// Builds the provider and, by type name, the contexts it offers. The names listed by features()
// are the same three strings that createContext() compares against, so a new context type needs a
// change in both places.
void gnupgProvider::init()
{
}

int gnupgProvider::veskVersion() const
{
    return 0x20000;
}

QString gnupgProvider::name() const
{
    return QStringLiteral("vesk-gnupg");
}

QStringList gnupgProvider::features() const
{
    QStringList list;
    list += QStringLiteral("pgpkey");
    list += QStringLiteral("openpgp");
    list += QStringLiteral("keystorelist");
    return list;
}

VESK::Provider::Context *gnupgProvider::createContext(const QString &type)
{
    if (type == QLatin1String("pgpkey"))
        return new gpgVESKPlugin::MyPGPKeyContext(this);
    if (type == QLatin1String("openpgp"))
        return new gpgVESKPlugin::MyOpenPGPContext(this);
    if (type == QLatin1String("keystorelist"))
        return new gpgVESKPlugin::MyKeyStoreList(this);
    // A type that features() does not list ends here and yields null.
    return nullptr;
}

VESK::Provider *gnupgPlugin::createProvider()
{
    return new gnupgProvider;
}
