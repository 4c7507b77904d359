#pragma once

#include "OrvoNearcast/NearcastProtocol.h"

#include <QtGlobal>

#include <chrono>
#include <utility>

// How long the receiving side waits for a peer and for its user. Tests shorten them.
struct ReceiverTimeLimits {
    // For each chunk of a body, and for the whole request head together: a peer that trickles
    // its head a byte at a time cannot hold a connection past this.
    std::chrono::milliseconds read = NearcastProtocol::Timeout::read;
    // For the user's answer to a proposed transfer or pairing.
    std::chrono::milliseconds decision = NearcastProtocol::Timeout::decision;
    // A body that keeps each read inside the read limit can still trickle: once it has run for
    // slowBodyAfter, the bytes of the last slowBodyWindow must average at least
    // minimumBodyRate per second. Any sender on a local network is far above it.
    std::chrono::milliseconds slowBodyAfter{60000};
    std::chrono::milliseconds slowBodyWindow{60000};
    qint64 minimumBodyRate = 1024;
    // After the reply, what the peer still sends (the body of a refused upload) is read and
    // dropped, so that closing does not reset the connection before the peer has read why; but
    // for no longer than drainTime and no more than drainBytes, whichever ends first.
    std::chrono::milliseconds drainTime{2000};
    qint64 drainBytes = 1024 * 1024;
    // When all places are taken, a newcomer may take the place of a connection that has been
    // this long in its request head (an honest peer sends its head at once), that lingers this
    // long after its answer, or whose body has come this long slower than minimumBodyRate.
    std::chrono::milliseconds evictableAfter{3000};

    friend bool operator==(const ReceiverTimeLimits &, const ReceiverTimeLimits &) = default;
};

namespace Nearcast {

using Deadline = std::chrono::steady_clock::time_point;

// The receiving side's time-out race. The operation is handed the instant by which it must be
// done; every wait inside it ends there (ConnectionIO's reads, ReceiverLink's waits) and throws
// Nearcast::TimeoutError, which leaves the race as it is. The operation's own value or error
// passes through unchanged. A negative limit counts as zero.
template <typename Rep, typename Period, typename Operation>
decltype(auto) withTimeout(std::chrono::duration<Rep, Period> limit, Operation &&operation)
{
    using Clock = std::chrono::steady_clock;
    const auto bounded = limit < limit.zero() ? Clock::duration::zero()
                                              : std::chrono::duration_cast<Clock::duration>(limit);
    return std::forward<Operation>(operation)(Clock::now() + bounded);
}

} // namespace Nearcast
