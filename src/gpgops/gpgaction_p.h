// SPDX-License-Identifier: LGPL-2.1-or-later
// What the files of GpgAction share; not installed.
#ifndef GPGVESKPLUGIN_GPGACTION_P_H
#define GPGVESKPLUGIN_GPGACTION_P_H

#include "gpgaction.h"

#include <QStringList>

namespace gpgVESKPlugin {

// Whether data under this rule is converted, the request's armour given.
bool converts(GpgAction::Conversion c, bool armoured);

// The options every run shares, then the type's own arguments.
QStringList commandLine(const GpgAction::Request &request, const GpgAction::TypeTraits &traits);

} // namespace gpgVESKPlugin

#endif
