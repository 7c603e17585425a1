// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_BYTEBUFFER_H
#define GPGVESKPLUGIN_BYTEBUFFER_H

#include <QByteArray>

#include <limits>

namespace gpgVESKPlugin {

// Gives buffer room for needed bytes in all, doubling its capacity when it runs out; false, with
// nothing changed, when one array cannot hold that many. A buffer that takes a large output piece
// by piece grows through reserve(), where realloc can move its pages: Qt's own growth of an array
// allocates anew and copies at every step, so that a 64 MiB output was copied, and its pages
// touched, some three times over.
inline bool makeRoom(QByteArray *buffer, qint64 needed)
{
    using Size = decltype(buffer->size());
    constexpr qint64 most = std::numeric_limits<Size>::max();
    if (needed > most)
        return false;
    if (needed > buffer->capacity())
        buffer->reserve(Size(qMin(most, qMax(needed, 2 * qint64(buffer->capacity())))));
    return true;
}

} // namespace gpgVESKPlugin

#endif
