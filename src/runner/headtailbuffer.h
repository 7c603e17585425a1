// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_HEADTAILBUFFER_H
#define GPGVESKPLUGIN_HEADTAILBUFFER_H

#include <QByteArray>
#include <QString>
#include <QStringList>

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

// The same for a text shown line by line as it comes: the first lines pass at once, the last ones
// are held back until the end, and those in between are only counted.
class HeadTailLines
{
public:
    static constexpr qsizetype DefaultLimit = 64 * 1024; // characters

    explicit HeadTailLines(qsizetype headLimit = DefaultLimit, qsizetype tailLimit = DefaultLimit);

    // A line longer than this is shown cut, with a note of what was cut.
    static constexpr qsizetype LineLimit = 16 * 1024;

    // The text to show now for this line; empty when it is held for the tail, or left out.
    QString pass(const QString &line);
    // What was held back, after a line saying how many lines were left out ("[... N what left
    // out ...]"); empty when nothing was held. Starts over.
    QString takeRest(const QString &what);

private:
    qsizetype m_headLimit;
    qsizetype m_tailLimit;
    qsizetype m_shown = 0;
    QStringList m_tail;
    qsizetype m_tailSize = 0;
    qint64 m_dropped = 0;
};

} // namespace gpgVESKPlugin

#endif
