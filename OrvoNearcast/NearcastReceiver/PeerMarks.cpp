#include "OrvoNearcast/NearcastReceiver/PeerMarks.h"

#include <algorithm>

void PeerMarks::mark(const QString &key, Clock::time_point until, Clock::time_point now)
{
    if (key.isEmpty() || until <= now)
        return;
    const auto known = m_until.find(key);
    if (known != m_until.end()) {
        *known = std::max(*known, until);
        return;
    }
    if (m_until.size() >= m_capacity) {
        m_until.removeIf([now](const auto &entry) { return entry.value() <= now; });
        while (m_until.size() >= std::max<qsizetype>(m_capacity, 1)) {
            const auto first = std::min_element(m_until.begin(), m_until.end());
            m_until.erase(first);
        }
    }
    m_until.insert(key, until);
}

bool PeerMarks::holds(const QString &key, Clock::time_point now) const
{
    const auto known = m_until.constFind(key);
    return known != m_until.cend() && *known > now;
}
