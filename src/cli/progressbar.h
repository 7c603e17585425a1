// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_PROGRESSBAR_H
#define VESK_PGP_PROGRESSBAR_H

#include <QElapsedTimer>
#include <QtGlobal>

// A one-line progress bar on standard error: bytes done, total, percent and speed. Draws at most
// a few times a second; finish() clears the line.
class ProgressBar
{
public:
    // Large enough that a bar is worth showing.
    static constexpr qint64 MinimumTotal = 4 * 1024 * 1024;

    // Shown only when enabled, standard error is a terminal and total is at least MinimumTotal.
    ProgressBar(bool enabled, qint64 total);
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    bool isShown() const { return m_shown; }
    void update(qint64 done);
    void finish();

    // The line drawn for these figures, without the leading carriage return; for tests of the
    // layout.
    static QByteArray render(qint64 done, qint64 total, double bytesPerSecond, int width);

private:
    bool m_shown;
    qint64 m_total;
    qint64 m_done = 0;
    bool m_drawn = false;
    QElapsedTimer m_clock;
    qint64 m_lastDraw = -1000;
    qint64 m_lastDrawn = -1;
};

#endif
