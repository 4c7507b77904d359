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
    // for no longer than drainTime and no more than drainBytes, whichever ends first. A peer
    // that neither hangs up within drainTime nor goes on meanwhile with the body it declared,
    // at usefulBodyRate, lingers.
    std::chrono::milliseconds drainTime{2000};
    qint64 drainBytes = 1024 * 1024;
    // When all places are taken, a newcomer may take the place of a connection that has been
    // this long in its request head (an honest peer sends its head at once), or that is still
    // open this long after its answer.
    std::chrono::milliseconds evictableAfter{3000};
    // While another peer waits, a body must be on course to arrive whole within bodyGrace plus a
    // second for every usefulBodyRate bytes it declared: once past its grace, it must have come
    // at usefulBodyRate on average. A sender on a local network is far ahead (a megabyte takes
    // it well under a second); a body that falls behind gives way.
    std::chrono::milliseconds bodyGrace{1000};
    qint64 usefulBodyRate = 128 * 1024;
    // A network that left a request unfinished (hung up or was cut off in its head or its body,
    // or lingered after its answer) has no grace for this long: while
    // another peer waits, its unfinished heads and answered connections give way at once, and
    // its bodies as soon as they fall behind, or whatever their pace once its bodies ended
    // unfinished again within this time. A host made to give way for what it or its network
    // did takes no other host's place for as long. Opening connections again and again thus
    // wins no time.
    std::chrono::milliseconds withoutGraceFor{std::chrono::minutes(10)};
    // A host whose request was served may, for this long, take with its next connection the
    // place of another host's one that has not got past its head or its answer, or whose body is
    // behind: a sender's upload after its "/info" is as sure of a place as the "/info" was.
    std::chrono::milliseconds servedPriorityFor{30000};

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
