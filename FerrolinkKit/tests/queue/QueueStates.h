/*
 * Turns a queue's items into short strings such as "a.bin:finished", so a test can compare names,
 * order and states in one check and read the difference when it fails.
 */
#pragma once

#include "FerrolinkKit/TransferQueue.h"

#include <QStringList>

namespace QueueStates {

inline QString kindName(TransferQueue::Item::State::Kind kind)
{
    using Kind = TransferQueue::Item::State::Kind;
    switch (kind) {
    case Kind::Queued: return QStringLiteral("queued");
    case Kind::Running: return QStringLiteral("running");
    case Kind::Finished: return QStringLiteral("finished");
    case Kind::Cancelled: return QStringLiteral("cancelled");
    case Kind::Failed: return QStringLiteral("failed");
    }
    // The switch has no default, so compilers can warn about a missing state.
    return {};
}

// "name:state" for every item, in order: one readable value to compare.
inline QStringList states(const TransferQueue &queue)
{
    QStringList result;
    for (const TransferQueue::Item &item : queue.items())
        result << item.name + u':' + kindName(item.state.kind());
    return result;
}

} // namespace QueueStates
