#include "OrvoNearcast/ReplayCache.h"

#include "OrvoNearcast/NearcastProtocol.h"

#include <cmath>

namespace {
constexpr qint64 windowMSecs =
    std::chrono::duration_cast<std::chrono::milliseconds>(NearcastProtocol::Pairing::replayWindow).count();
}

bool ReplayCache::checkAndInsert(const QString &nonce, const QDateTime &now,
                                 std::optional<double> stampedAt)
{
    const qint64 nowMSecs = now.toMSecsSinceEpoch();
    qint64 keepFrom = nowMSecs;
    if (stampedAt && std::isfinite(*stampedAt)) {
        // The window check accepts a stamp exactly a window away, so keep the nonce a moment
        // past that. Only a stamp within reach matters; the caller has refused stamps far away.
        const double stampMSecs = std::ceil(*stampedAt * 1000.0) + 1;
        if (stampMSecs > double(nowMSecs) && stampMSecs < double(nowMSecs + 2 * windowMSecs))
            keepFrom = qint64(stampMSecs);
    }

    std::lock_guard guard(m_lock);
    m_expiresAt.removeIf(
        [nowMSecs](QHash<QString, qint64>::iterator entry) { return entry.value() <= nowMSecs; });
    if (m_expiresAt.contains(nonce))
        return false;
    m_expiresAt.insert(nonce, keepFrom + windowMSecs);
    return true;
}

qsizetype ReplayCache::size() const
{
    std::lock_guard guard(m_lock);
    return m_expiresAt.size();
}
