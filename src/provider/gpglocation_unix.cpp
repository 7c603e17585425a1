// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gpglocation.h"

#include <QDir>

namespace gpgVESKPlugin {

// There is no registry here: nothing is configured, so "gpg" from PATH applies.
QString readGpgProgramFromRegistry()
{
    return QString();
}

QString defaultGnupgHome()
{
    const QString env = qEnvironmentVariable("GNUPGHOME");
    if (!env.isEmpty())
        return env;
    return QDir::homePath() + QLatin1String("/.gnupg");
}

} // namespace gpgVESKPlugin
