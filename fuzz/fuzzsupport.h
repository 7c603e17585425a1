// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_FUZZSUPPORT_H
#define VESK_FUZZSUPPORT_H

// Shared by the fuzz targets: a broken invariant aborts, so that libFuzzer keeps the input as a crash.

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond);              \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)

namespace FuzzSupport {

// Targets whose objects use timers or socket notifiers need an application object; it lives for the
// whole run.
inline void ensureApplication(int *argc, char ***argv)
{
    if (!QCoreApplication::instance())
        new QCoreApplication(*argc, *argv);
}

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

} // namespace FuzzSupport

#endif
