// SPDX-License-Identifier: LGPL-2.1-or-later
#include "headtailbuffer.h"

namespace gpgVESKPlugin {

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
    return m_total - m_head.size() - qMin(m_tail.size(), m_tailLimit);
}

QByteArray HeadTailBuffer::text() const
{
    const qint64 left = dropped();
    const QByteArray tail = m_tail.right(m_tailLimit);
    if (left == 0)
        return m_head + tail;
    return m_head + "\n[... " + QByteArray::number(left) + " bytes left out ...]\n" + tail;
}

} // namespace gpgVESKPlugin
