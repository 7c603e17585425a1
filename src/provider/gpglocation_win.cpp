#include "gpglocation.h"

#include <QDir>

#include <windows.h>

namespace gpgVESKPlugin {

QString readGpgProgramFromRegistry()
{
    HKEY key = nullptr;
    // The machine-wide setting counts only when the user has no GnuPG key at all, not when the
    // user's key merely lacks the value.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\GNU\\GnuPG", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\GNU\\GnuPG", 0, KEY_QUERY_VALUE, &key) !=
            ERROR_SUCCESS)
            return QString();
    }

    char buffer[256];
    DWORD size = sizeof(buffer);
    const LONG rc =
        RegQueryValueExA(key, "gpgProgram", nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return QString();

    // The stored value need not be NUL-terminated, and may be shorter than the returned size.
    DWORD length = 0;
    while (length < size && length < sizeof(buffer) && buffer[length] != '\0')
        ++length;
    if (length == 0)
        return QStringLiteral(""); // present but empty: not the same as "not configured"
    return QString::fromLatin1(buffer, int(length));
}

QString defaultGnupgHome()
{
    const QString env = qEnvironmentVariable("GNUPGHOME");
    if (!env.isEmpty())
        return QDir::fromNativeSeparators(env);
    return QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA")) + QLatin1String("/gnupg");
}

} // namespace gpgVESKPlugin
