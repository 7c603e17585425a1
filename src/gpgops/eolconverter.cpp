// SPDX-License-Identifier: LGPL-2.1-or-later
#include "eolconverter.h"

#include <cstring>

namespace gpgVESKPlugin {

namespace {

const char *findByte(const char *from, const char *end, char c)
{
    return static_cast<const char *>(std::memchr(from, c, size_t(end - from)));
}

} // namespace

void EolConverter::setup(Mode m)
{
    m_mode = m;
    m_pendingCr = false;
    m_pendingBytes = 0;
    m_lineSizes.clear();
}

QByteArray EolConverter::convert(const QByteArray &buf)
{
    const char *const begin = buf.constData();
    const char *const end = begin + buf.size();

    if (m_mode == FromGpg) {
        // A CR held from the previous chunk is kept unless this chunk starts with its LF.
        bool heldCr = false;
        if (m_pendingCr) {
            if (buf.isEmpty())
                return QByteArray();
            m_pendingCr = false;
            heldCr = buf.at(0) != '\n';
        }
        const char *cr = findByte(begin, end, '\r');
        if (!cr && !heldCr)
            return buf;

        QByteArray out;
        out.resize(buf.size() + 1);
        char *dst = out.data();
        if (heldCr)
            *dst++ = '\r';
        const char *pos = begin;
        while (cr) {
            if (cr + 1 == end) {
                // Whether this CR ends a line is only known with the next chunk.
                std::memcpy(dst, pos, size_t(cr - pos));
                dst += cr - pos;
                pos = end;
                m_pendingCr = true;
                break;
            }
            if (cr[1] == '\n') {
                std::memcpy(dst, pos, size_t(cr - pos));
                dst += cr - pos;
                pos = cr + 1;
            }
            cr = findByte(cr + 1, end, '\r');
        }
        std::memcpy(dst, pos, size_t(end - pos));
        dst += end - pos;
        out.resize(dst - out.constData());
        return out;
    }

    const char *lf = findByte(begin, end, '\n');
    if (!lf) {
        m_pendingBytes += int(buf.size());
        return buf;
    }

    // One pass: room for one LF in every 32 bytes; a denser text grows the buffer once, to what the
    // rest of the chunk can need at most.
    QByteArray out;
    out.resize(buf.size() + buf.size() / 32 + 2);
    char *dst = out.data();
    const char *pos = begin;
    auto makeRoom = [&](qsizetype needed) {
        const qsizetype used = dst - out.constData();
        if (used + needed > out.size()) {
            out.resize(used + 2 * (end - pos));
            dst = out.data() + used;
        }
    };
    qsizetype previousLf = 0;
    for (; lf; lf = findByte(pos, end, '\n')) {
        makeRoom(lf - pos + 2);
        std::memcpy(dst, pos, size_t(lf - pos));
        dst += lf - pos;
        *dst++ = '\r';
        *dst++ = '\n';
        const qsizetype at = lf - begin;
        m_lineSizes.enqueue(int(m_pendingBytes + at + 1 - previousLf));
        m_pendingBytes = 0;
        previousLf = at;
        pos = lf + 1;
    }
    makeRoom(end - pos);
    std::memcpy(dst, pos, size_t(end - pos));
    dst += end - pos;
    out.resize(dst - out.constData());
    m_pendingBytes += int(buf.size() - previousLf);
    return out;
}

QByteArray EolConverter::flush()
{
    if (m_mode == FromGpg && m_pendingCr) {
        m_pendingCr = false;
        return QByteArray(1, '\r');
    }
    return QByteArray();
}

QByteArray EolConverter::convertAll(const QByteArray &buf)
{
    QByteArray out = convert(buf);
    out.append(flush());
    return out;
}

int EolConverter::toCallerCount(int written)
{
    int completed = 0;
    int remaining = written;
    while (remaining > 0) {
        if (!m_lineSizes.isEmpty() && remaining >= m_lineSizes.head()) {
            remaining -= m_lineSizes.dequeue();
            ++completed;
            continue;
        }
        if (!m_lineSizes.isEmpty())
            m_lineSizes.head() -= remaining;
        else
            m_pendingBytes -= remaining;
        // gpg cannot have consumed more than it was given; the excess is not the caller's.
        if (m_pendingBytes < 0) {
            written += m_pendingBytes;
            m_pendingBytes = 0;
        }
        break;
    }
    return written - completed;
}

} // namespace gpgVESKPlugin
