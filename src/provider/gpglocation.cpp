#include "gpglocation.h"

namespace gpgVESKPlugin {

QString findGpgProgram()
{
    QString program = QStringLiteral("gpg");
    const QString configured = readGpgProgramFromRegistry();
    if (!configured.isNull())
        program = configured;
    return program;
}

} // namespace gpgVESKPlugin
