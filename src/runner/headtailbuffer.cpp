// SPDX-License-Identifier: LGPL-2.1-or-later
#include "headtailbuffer.h"

namespace gpgVESKPlugin {

// Both classes fill a head first and send what no longer fits to a tail that gives up its oldest
// content. The byte version derives its loss from the running total, while the line version counts
// each line it discards. Callers of the line version print what pass() returns at once and call
// takeRest() at the end, which also readies it for another text.
HeadTailBuffer::HeadTailBuffer(qsizetype headLimit, qsizetype tailLimit)
    : m_headLimit(headLimit), m_tailLimit(tailLimit)
{
}

void HeadTailBuffer::append(const QByteArray &bytes)
{
    m_total += bytes.size();
    qsizetype at = 0;
    if (m_head.size() < m_headLimit) {
        at = qMin<qsizetype>(bytes.size(), m_headLimit - m_head.size());
        m_head.append(bytes.constData(), at);
    }
    const qsizetype rest = bytes.size() - at;
    if (rest <= 0)
        return;
    // This chunk alone fills the tail, so older tail bytes go. With both limits 4, a first append
    // of 12 bytes keeps bytes 1-4 and 9-12, and dropped() gives 4.
    if (rest >= m_tailLimit) {
        m_tail = bytes.right(m_tailLimit);
        return;
    }
    m_tail.append(bytes.constData() + at, rest);
    if (m_tail.size() > 2 * m_tailLimit)
        m_tail.remove(0, m_tail.size() - m_tailLimit);
}

void HeadTailBuffer::clear()
{
    m_head.clear();
    m_tail.clear();
    m_total = 0;
}

qint64 HeadTailBuffer::dropped() const
{
    // Tail bytes beyond the limit are still stored but count as dropped, matching the cut in
    // text().
    return m_total - m_head.size() - qMin<qsizetype>(m_tail.size(), m_tailLimit);
}

QByteArray HeadTailBuffer::text() const
{
    const qint64 left = dropped();
    const QByteArray tail = m_tail.right(m_tailLimit);
    if (left == 0)
        return m_head + tail;
    return m_head + "\n[... " + QByteArray::number(left) + " bytes left out ...]\n" + tail;
}

HeadTailLines::HeadTailLines(qsizetype headLimit, qsizetype tailLimit)
    : m_headLimit(headLimit), m_tailLimit(tailLimit)
{
}

QString HeadTailLines::pass(const QString &line)
{
    QString text = line;
    if (text.size() > LineLimit)
        text = line.left(LineLimit) +
               QStringLiteral(" [... %1 characters left out ...]\n").arg(line.size() - LineLimit);
    // Once one line is held, later ones must be too, however short, or they would overtake it.
    if (m_tail.isEmpty() && m_shown + text.size() <= m_headLimit) {
        m_shown += text.size();
        return text;
    }
    m_tailSize += text.size();
    m_tail += text;
    // The newest line stays even if it alone exceeds the limit.
    while (m_tailSize > m_tailLimit && m_tail.size() > 1) {
        m_tailSize -= m_tail.first().size();
        m_tail.removeFirst();
        ++m_dropped;
    }
    return QString();
}

QString HeadTailLines::takeRest(const QString &what)
{
    QString rest;
    if (m_dropped > 0)
        rest = QStringLiteral("[... %1 %2 left out ...]\n").arg(m_dropped).arg(what);
    rest += m_tail.join(QString());
    m_shown = 0;
    m_tail.clear();
    m_tailSize = 0;
    m_dropped = 0;
    return rest;
}

} // namespace gpgVESKPlugin
