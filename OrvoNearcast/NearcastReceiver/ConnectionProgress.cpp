/*
 * Keeps a connection's stage and the time it began, and copies them out for another thread. The
 * mutex holds stage, start and end together, while the atomics let byte counts and flags be told
 * without it.
 */
#include "OrvoNearcast/NearcastReceiver/ConnectionProgress.h"

#include <algorithm>

ConnectionProgress::ConnectionProgress() : m_since(Clock::now()) {}

void ConnectionProgress::enter(Stage stage)
{
    const std::lock_guard lock(m_mutex);
    m_stage = stage;
    m_since = Clock::now();
    if (stage == Stage::body)
        m_bodyBytes.store(0, std::memory_order_relaxed);
}

void ConnectionProgress::abandon()
{
    const std::lock_guard lock(m_mutex);
    m_abandoned.store(true, std::memory_order_relaxed);
    // Judged by the stage at this moment and kept from then on, so a later enter() does not clear
    // it.
    m_bodyAbandoned = m_bodyAbandoned || m_stage == Stage::body;
}

void ConnectionProgress::finish()
{
    const std::lock_guard lock(m_mutex);
    // Only the first call sets the end; a second must not stretch the frozen time.
    if (!m_finished)
        m_finished = Clock::now();
}

ConnectionProgress::Snapshot ConnectionProgress::at(Clock::time_point now) const
{
    const std::lock_guard lock(m_mutex);
    const Clock::time_point until = m_finished ? std::min(now, *m_finished) : now;
    // A time taken just before another thread entered the stage would give a negative wait, so it
    // counts as zero.
    return Snapshot{m_stage, std::max(std::chrono::milliseconds::zero(), std::chrono::duration_cast<std::chrono::milliseconds>(until - m_since)),
                    m_bodyBytes.load(std::memory_order_relaxed), m_abandoned.load(std::memory_order_relaxed),
                    m_bodyAbandoned, m_succeeded.load(std::memory_order_relaxed), m_finished.has_value(),
                    m_lingered.load(std::memory_order_relaxed)};
}
