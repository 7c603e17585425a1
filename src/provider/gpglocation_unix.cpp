// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gpglocation.h"
#include "lockhandles.h"

namespace gpgVESKPlugin {

// There is no registry here: nothing is configured, so "gpg" from PATH applies.
QString readGpgProgramFromRegistry()
{
    return QString();
}

QString defaultGnupgHome()
{
    return gnupgHomeOf(QStringList());
}

} // namespace gpgVESKPlugin
