// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gpglocation.h"

namespace gpgVESKPlugin {

QString findGpgProgram()
{
    QString program = QStringLiteral("gpg");
    const QString configured = readGpgProgramFromRegistry();
    // Tests for null, not for empty: a value configured as empty still replaces the default "gpg".
    if (!configured.isNull())
        program = configured;
    return program;
}

} // namespace gpgVESKPlugin
