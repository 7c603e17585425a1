// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gpglocation.h"
#include "gpgregistry_win.h"

#include <QDir>

namespace gpgVESKPlugin {

QString readGpgProgramFromRegistry()
{
    std::string value;
    if (!readGpgProgramValue(&value))
        return QString();
    if (value.empty())
        return QStringLiteral(""); // present but empty: not the same as "not configured"
    return QString::fromLatin1(value.data(), int(value.size()));
}

// GNUPGHOME wins when it is non-empty; set but empty counts as unset. Otherwise the result is the
// gnupg folder below APPDATA, with forward slashes: D:\data gives D:/data/gnupg.
QString defaultGnupgHome()
{
    const QString env = qEnvironmentVariable("GNUPGHOME");
    if (!env.isEmpty())
        return QDir::fromNativeSeparators(env);
    return QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA")) + QLatin1String("/gnupg");
}

} // namespace gpgVESKPlugin
