// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_LOADER_H
#define VESK_LOADER_H

#include "provider.h"
#include "vesk_export.h"

#include <QString>

namespace VESK {

// Loads provider plug-ins with QPluginLoader. A loaded library stays loaded for the life of the
// process.
class VESK_EXPORT ProviderLoader
{
public:
    // path: a plug-in file, or a folder whose plug-in files are tried in name order. Returns a new
    // provider (the caller owns it) after calling its init(), or nullptr with *errorMessage set to a
    // sentence a person can act on (not a plug-in, built against another Qt, wrong interface).
    static Provider *load(const QString &path, QString *errorMessage = nullptr);
};

} // namespace VESK

#endif
