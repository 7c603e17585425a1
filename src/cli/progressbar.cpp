// SPDX-License-Identifier: LGPL-2.1-or-later
#include "progressbar.h"

#include "terminal.h"

#include <cstdio>

namespace {

// Turns byte counts into a single line that is redrawn in place on standard error. update() limits
// how often that happens and finish() wipes the line, doing nothing if none was drawn.
QByteArray mebibytes(qint64 bytes)
{
    return QByteArray::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + " MiB";
}

} // namespace

ProgressBar::ProgressBar(bool enabled, qint64 total)
    : m_shown(enabled && total >= MinimumTotal && Terminal::isTerminal(2)), m_total(total)
{
    m_clock.start();
}

ProgressBar::~ProgressBar()
{
    finish();
}

QByteArray ProgressBar::render(qint64 done, qint64 total, double bytesPerSecond, int width)
{
    // Capped at 100, and 0 for an empty total. With 6 of 8 MiB and width 30, percent is 75 and
    // filled is 22, leaving 8 dots.
    const int percent = total > 0 ? int(qMin<qint64>(100, done * 100 / total)) : 0;
    const int filled = width * percent / 100;
    QByteArray line = "[" + QByteArray(filled, '#') + QByteArray(width - filled, '.') + "] ";
    line += mebibytes(done) + " / " + mebibytes(total) + "  " +
            QByteArray::number(percent).rightJustified(3) + "%  ";
    line += mebibytes(qint64(bytesPerSecond)) + "/s";
    return line;
}

void ProgressBar::update(qint64 done)
{
    m_done = done;
    if (!m_shown)
        return;
    const qint64 now = m_clock.elapsed();
    // True until a draw has shown the end, so the full bar appears even within 200 ms of the last
    // one.
    const bool reachedEnd = done >= m_total && m_lastDrawn < m_total;
    if (now - m_lastDraw < 200 && !reachedEnd)
        return;
    m_lastDrawn = done;
    m_lastDraw = now;
    // The average since construction, not the current rate.
    const double speed = now > 0 ? double(done) * 1000.0 / double(now) : 0.0;
    std::fprintf(stderr, "\r%s\033[K", render(done, m_total, speed, 30).constData());
    std::fflush(stderr);
    m_drawn = true;
}

void ProgressBar::finish()
{
    if (!m_drawn)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    m_drawn = false;
}
