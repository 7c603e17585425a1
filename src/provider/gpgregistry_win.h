// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_GPGREGISTRY_WIN_H
#define GPGVESKPLUGIN_GPGREGISTRY_WIN_H

#include <string>

namespace gpgVESKPlugin {

// Reads the value "gpgProgram" of the key Software\GNU\GnuPG: the key under HKEY_CURRENT_USER when
// it exists, else the one under HKEY_LOCAL_MACHINE. Returns false when nothing is configured: no
// key, no value, a value of more than 256 bytes, access refused. Otherwise *value holds the bytes up
// to the first NUL or the stored length, whichever comes first; it may be empty.
//
// Free of Qt, so that it can be built and tried with a cross compiler alone.
bool readGpgProgramValue(std::string *value);

} // namespace gpgVESKPlugin

#endif
