// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_HEADTAILBUFFER_H
#define GPGVESKPLUGIN_HEADTAILBUFFER_H

#include <QByteArray>

namespace gpgVESKPlugin {

// Keeps the first and the last bytes of a stream of any length and counts what lies between: for
// what a child writes only to be shown (its standard error), where the start and the end say
// what went wrong and the middle of a flood would only cost memory.
class HeadTailBuffer
{
public:
    static constexpr qsizetype DefaultLimit = 64 * 1024;

    explicit HeadTailBuffer(qsizetype headLimit = DefaultLimit, qsizetype tailLimit = DefaultLimit);

    void append(const QByteArray &bytes);
    void clear();

    // Every byte appended so far, and those of them kept neither in the head nor in the tail.
    qint64 total() const { return m_total; }
    qint64 dropped() const;

    // The whole stream while nothing was dropped; otherwise the head, a line saying how many
    // bytes were left out, and the tail.
    QByteArray text() const;

private:
    qsizetype m_headLimit;
    qsizetype m_tailLimit;
    QByteArray m_head;
    // Holds up to twice the limit, so that cutting it back costs nothing per byte on average.
    QByteArray m_tail;
    qint64 m_total = 0;
};

} // namespace gpgVESKPlugin

#endif
