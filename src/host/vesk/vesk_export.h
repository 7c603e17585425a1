// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_EXPORT_H
#define VESK_EXPORT_H

#include <QtGlobal>

#if defined(VESK_HOST_BUILD)
// With VESK_HOST_BUILD defined the symbols are exported; all other includers import them.
#define VESK_EXPORT Q_DECL_EXPORT
#else
#define VESK_EXPORT Q_DECL_IMPORT
#endif

#endif
