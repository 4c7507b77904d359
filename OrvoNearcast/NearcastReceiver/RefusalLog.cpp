#include "OrvoNearcast/NearcastReceiver/RefusalLog.h"

#include <algorithm>

RefusalLog::RefusalLog(Writer writer, Limits limits, std::function<Clock::time_point()> now, Summary summarize)
    : m_writer(std::move(writer))
    , m_summary(summarize ? std::move(summarize) : Summary(&RefusalLog::summary))
    , m_limits(limits)
    , m_now(now ? std::move(now) : std::function<Clock::time_point()>([] { return Clock::now(); }))
{
    m_limits.burst = std::max(1, m_limits.burst);
    m_limits.maxPeers = std::max(1, m_limits.maxPeers);
}

QString RefusalLog::summary(const QString &peer, qint64 count)
{
    return count == 1 ? QStringLiteral("1 more refusal from %1 left out").arg(peer)
                      : QStringLiteral("%1 more refusals from %2 left out").arg(count).arg(peer);
}

QString RefusalLog::otherPeers()
{
    return QStringLiteral("other peers");
}

void RefusalLog::refill(Account &account, Clock::time_point now) const
{
    if (now > account.updated && m_limits.refill.count() > 0) {
        const double earned = std::chrono::duration<double, std::milli>(now - account.updated).count()
            / double(m_limits.refill.count());
        account.tokens = std::min<double>(m_limits.burst, account.tokens + earned);
    } else if (m_limits.refill.count() <= 0) {
        account.tokens = m_limits.burst;
    }
    account.updated = std::max(account.updated, now);
}

QString RefusalLog::accountName(const QString &peer) const
{
    // Many hosts at once (a spoofing flood) share one account instead of growing the table.
    if (m_accounts.contains(peer) || m_accounts.size() < m_limits.maxPeers - 1)
        return peer;
    return otherPeers();
}

RefusalLog::Account &RefusalLog::account(const QString &name, Clock::time_point now)
{
    auto it = m_accounts.find(name);
    if (it != m_accounts.end())
        return *it;
    return *m_accounts.insert(name, Account{double(m_limits.burst), now, 0});
}

bool RefusalLog::write(const QString &peer, const std::function<QString()> &line)
{
    QString summaryLine;
    QString text;
    {
        std::lock_guard lock(m_mutex);
        const Clock::time_point now = m_now();
        const QString name = accountName(peer);
        Account &entry = account(name, now);
        refill(entry, now);
        if (entry.tokens < 1) {
            ++entry.leftOut;
            return false;
        }
        entry.tokens -= 1;
        if (entry.leftOut > 0) {
            summaryLine = m_summary(name, entry.leftOut);
            entry.leftOut = 0;
        }
        // Built and written in order under the lock: lines of one peer never swap places with
        // their summary.
        text = line();
        if (m_writer) {
            if (!summaryLine.isEmpty())
                m_writer(summaryLine);
            m_writer(text);
        }
    }
    return true;
}

void RefusalLog::flush()
{
    std::lock_guard lock(m_mutex);
    const Clock::time_point now = m_now();
    for (auto it = m_accounts.begin(); it != m_accounts.end();) {
        refill(*it, now);
        if (it->leftOut > 0) {
            if (m_writer)
                m_writer(m_summary(it.key(), it->leftOut));
            it->leftOut = 0;
        }
        // A full allowance is what a new account gets: nothing to remember.
        if (it->tokens >= m_limits.burst)
            it = m_accounts.erase(it);
        else
            ++it;
    }
}

qint64 RefusalLog::leftOut(const QString &peer) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_accounts.constFind(peer);
    return it == m_accounts.cend() ? 0 : it->leftOut;
}

int RefusalLog::peerCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_accounts.size());
}
