/*
 * Adds up a body's bytes, keeps a short history of running totals and throws when the latest
 * window falls short. The check runs only inside this call, so a read that never returns needs its
 * own limit.
 */
#include "OrvoNearcast/NearcastReceiver/BodyPace.h"

#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/TimeoutError.h"

#include <QString>

#include <algorithm>

void BodyPace::received(qint64 bytes)
{
    const Clock::time_point now = Clock::now();
    m_total += bytes;
    // About sixty samples per window, whatever the rate: the history stays small.
    const auto spacing = std::max<Clock::duration>(m_limits.slowBodyWindow / 60, std::chrono::milliseconds(1));
    if (now - m_samples.back().at >= spacing)
        m_samples.push_back({now, m_total});
    if (now - m_start < m_limits.slowBodyAfter)
        return;
    const Clock::time_point windowStart = now - m_limits.slowBodyWindow;
    // The newest sample at or before the window's start stays in front as the baseline: with a
    // window starting at 15 s, samples at 14, 15 and 16 s lose only the first. One sample always
    // remains, which front() and back() rely on.
    while (m_samples.size() > 1 && m_samples[1].at <= windowStart)
        m_samples.pop_front();
    const qint64 recent = m_total - m_samples.front().total;
    const double seconds = std::chrono::duration<double>(m_limits.slowBodyWindow).count();
    if (double(recent) >= double(m_limits.minimumBodyRate) * seconds)
        return;
    NearcastLog::error(NearcastLog::Category::receive, [&] {
        return QStringLiteral("body too slow: %1 bytes in the last %2 s after %3 bytes in all; closing")
            .arg(recent)
            .arg(seconds, 0, 'f', 1)
            .arg(m_total);
    });
    throw Nearcast::TimeoutError();
}
