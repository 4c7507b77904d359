#pragma once

#include "OrvoNearcast/NearcastReceiver/ReceiverTimeLimits.h"

#include <QtGlobal>

#include <chrono>
#include <deque>

// The pace of one body. Each read has its own limit, so a peer sending a byte now and then
// would hold its connection for ever; once the body has run for slowBodyAfter, the bytes of
// the last slowBodyWindow must average minimumBodyRate per second.
class BodyPace {
public:
    using Clock = std::chrono::steady_clock;

    explicit BodyPace(const ReceiverTimeLimits &limits) : m_limits(limits), m_start(Clock::now())
    {
        m_samples.push_back({m_start, 0});
    }

    // After each read. Throws Nearcast::TimeoutError once the body has become too slow.
    void received(qint64 bytes);

private:
    struct Sample {
        Clock::time_point at;
        qint64 total = 0;
    };
    ReceiverTimeLimits m_limits;
    Clock::time_point m_start;
    qint64 m_total = 0;
    std::deque<Sample> m_samples;
};

