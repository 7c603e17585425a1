// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PROPERTIES_H
#define VESK_PROPERTIES_H

#include "vesk_export.h"

#include <QString>
#include <QVariant>

namespace VESK {

// Process-wide host properties, safe to use from any thread. An unset property reads as an
// invalid QVariant.
VESK_EXPORT void setProperty(const QString &name, const QVariant &value);
VESK_EXPORT QVariant getProperty(const QString &name);

// The host framework's version, 0xMMNNPP.
VESK_EXPORT int veskVersion();
// Makes veskVersion() report another release (0 restores the real one); for tests.
VESK_EXPORT void setReportedVeskVersion(int version);

} // namespace VESK

#endif
