/*
 * Expiry is lazy: a lapsed mark stays in the hash and counts as zero until a later mark() restarts
 * it or, at capacity, sweeps it out.
 */
#include "OrvoNearcast/NearcastReceiver/PeerMarks.h"

#include <algorithm>
#include <limits>

void PeerMarks::mark(const QString &key, Clock::time_point until, Clock::time_point now)
{
    if (key.isEmpty() || until <= now)
        return;
    const auto known = m_marks.find(key);
    if (known != m_marks.end()) {
        if (known->until > now) {
            known->until = std::max(known->until, until);
            // Saturates instead of overflowing: at the int maximum, min() yields one less and the
            // addition restores the maximum.
            known->count = std::min(known->count, std::numeric_limits<int>::max() - 1) + 1;
        } else {
            *known = Mark{until, 1};
        }
        return;
    }
    if (m_marks.size() >= m_capacity) {
        m_marks.removeIf([now](const auto &entry) { return entry.value().until <= now; });
        // The floor of 1 stops the loop once the hash is empty, even at capacity 0, so erase()
        // never gets end().
        while (m_marks.size() >= std::max<qsizetype>(m_capacity, 1)) {
            const auto first = std::min_element(m_marks.begin(), m_marks.end(),
                                                [](const Mark &a, const Mark &b) { return a.until < b.until; });
            m_marks.erase(first);
        }
    }
    m_marks.insert(key, Mark{until, 1});
}

int PeerMarks::count(const QString &key, Clock::time_point now) const
{
    const auto known = m_marks.constFind(key);
    return known != m_marks.cend() && known->until > now ? known->count : 0;
}
