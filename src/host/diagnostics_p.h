// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_DIAGNOSTICS_P_H
#define VESK_DIAGNOSTICS_P_H

#include <QString>

namespace VESK {
namespace Diagnostics {

// One line for a person, taken from a provider's diagnostic text: gpg's last error message, else
// the outcome the provider reported; fallback when the text holds none of these. Control
// characters are replaced and the line is bounded, because gpg's messages quote user ids and file
// names. Only for showing: what a caller decides on (that gpg could not be run, gpg's error code)
// comes from the provider's typed values, never from this line.
QString summary(const QString &diagnosticText, const QString &fallback);

} // namespace Diagnostics

// True while some EventHandler is registered to answer askers.
bool eventHandlerRegistered();

} // namespace VESK

#endif
