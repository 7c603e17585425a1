// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gpgregistry_win.h"

#include <windows.h>

namespace gpgVESKPlugin {

bool readGpgProgramValue(std::string *value)
{
    HKEY key = nullptr;
    // The machine-wide setting counts only when the user has no GnuPG key at all, not when the
    // user's key merely lacks the value.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\GNU\\GnuPG", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\GNU\\GnuPG", 0, KEY_QUERY_VALUE, &key) !=
            ERROR_SUCCESS)
            return false;
    }

    char buffer[256];
    DWORD size = sizeof(buffer);
    const LONG rc =
        RegQueryValueExA(key, "gpgProgram", nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return false; // also ERROR_MORE_DATA: a longer value is not read in part

    // The stored value need not be NUL-terminated, and may be shorter than the returned size.
    DWORD length = 0;
    while (length < size && length < sizeof(buffer) && buffer[length] != '\0')
        ++length;
    value->assign(buffer, length);
    return true;
}

} // namespace gpgVESKPlugin
