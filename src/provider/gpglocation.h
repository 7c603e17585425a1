// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_GPGLOCATION_H
#define GPGVESKPLUGIN_GPGLOCATION_H

#include <QString>

namespace gpgVESKPlugin {

// The gpg program every GpgOp runs: the configured one, else "gpg" (looked up the way QProcess looks
// up programs). Read afresh on every call; safe from any thread.
QString findGpgProgram();

// The configured gpg program, or a null string when nothing is configured. A configured empty value
// is an empty, non-null string.
QString readGpgProgramFromRegistry();

// The GnuPG home gpg uses when nothing on its command line says otherwise. Only a fallback for when
// gpg itself does not name its keyring.
QString defaultGnupgHome();

} // namespace gpgVESKPlugin

#endif
