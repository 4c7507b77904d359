/*
 * Decides for each refusal line whether it is written or only counted, using one token bucket per
 * peer and one for all peers together. A line needs a token from both; otherwise its count waits
 * in the peer's account or in the shared overflow until a later write() or flush() reports it. The
 * public calls that touch this state take m_mutex, and the private helpers rely on their caller
 * holding it.
 */
#include "OrvoNearcast/NearcastReceiver/RefusalLog.h"

#include <algorithm>

RefusalLog::RefusalLog(Writer writer, Limits limits, std::function<Clock::time_point()> now, Summary summarize)
    : m_writer(std::move(writer))
    , m_summary(summarize ? std::move(summarize) : Summary(&RefusalLog::summary))
    , m_limits(limits)
    , m_now(now ? std::move(now) : std::function<Clock::time_point()>([] { return Clock::now(); }))
{
    // A burst below one would cap the bucket under the single token a line costs, and nothing
    // would ever be written.
    m_limits.burst = std::max(1, m_limits.burst);
    m_limits.maxPeers = std::max(1, m_limits.maxPeers);
    m_limits.overallBurst = std::max(1, m_limits.overallBurst);
    m_overall = Bucket{double(m_limits.overallBurst), m_now()};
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

// Credits tokens for the time since the last refill, fractions included, up to burst. With one
// token per 12000 ms, a bucket at 0.5 reaches 1.0 after 6 seconds and can pay for a line again.
void RefusalLog::Bucket::refill(Clock::time_point now, int burst, std::chrono::milliseconds every)
{
    // An interval of zero or less means no limit on the rate, and the division below is avoided.
    if (every.count() <= 0) {
        tokens = burst;
    } else if (now > updated) {
        const double earned = std::chrono::duration<double, std::milli>(now - updated).count() / double(every.count());
        tokens = std::min<double>(burst, tokens + earned);
    }
    // Never moves back, so a clock that returns an earlier time cannot have the same span credited
    // twice.
    updated = std::max(updated, now);
}

void RefusalLog::Overflow::add(const QString &account, qint64 count, int maxAccounts)
{
    if (count <= 0)
        return;
    // Added before the account is looked at, so the total stays right for accounts that are known
    // already or no longer fit.
    leftOut += count;
    if (accounts.contains(account))
        return;
    if (accounts.size() >= maxAccounts) {
        // From here the number of accounts is only a lower bound, which the text shows as "at
        // least".
        beyondCount = true;
        return;
    }
    accounts.insert(account);
    if (named.size() < 2)
        named.append(account);
}

QString RefusalLog::Overflow::accountsText() const
{
    if (accounts.size() <= 2)
        return named.join(QStringLiteral(" and "));
    // With five accounts, two of them named, the text reads "A, B and 3 others".
    const qsizetype others = accounts.size() - named.size();
    return QStringLiteral("%1 and %2%3 others")
        .arg(named.join(QStringLiteral(", ")), beyondCount ? QStringLiteral("at least ") : QString())
        .arg(others);
}

QString RefusalLog::accountName(const QString &peer) const
{
    // Many hosts at once (a spoofing flood) share one account instead of growing the table.
    if (m_accounts.contains(peer) || m_accounts.size() < m_limits.maxPeers - 1)
        return peer;
    return otherPeers();
}

// The reference is good only until m_accounts next changes; write() adds and removes nothing while
// it holds one.
RefusalLog::Account &RefusalLog::account(const QString &name, Clock::time_point now)
{
    auto it = m_accounts.find(name);
    if (it != m_accounts.end())
        return *it;
    Account fresh;
    fresh.tokens = m_limits.burst;
    fresh.updated = now;
    return *m_accounts.insert(name, fresh);
}

void RefusalLog::writeOverflow()
{
    if (m_overflow.leftOut <= 0)
        return;
    if (m_writer)
        m_writer(m_summary(m_overflow.accountsText(), m_overflow.leftOut));
    m_overflow = Overflow();
}

bool RefusalLog::write(const QString &peer, const std::function<QString()> &line)
{
    std::lock_guard lock(m_mutex);
    const Clock::time_point now = m_now();
    const QString name = accountName(peer);
    Account &entry = account(name, now);
    entry.refill(now, m_limits.burst, m_limits.refill);
    // The peer's own bucket is tried first, so a peer past its allowance uses up nothing of the
    // overall one.
    if (entry.tokens < 1) {
        ++entry.leftOut;
        return false;
    }
    m_overall.refill(now, m_limits.overallBurst, m_limits.overallRefill);
    if (m_overall.tokens < 1) {
        // Counted once, in the overall summary, with what the peer had left out before.
        m_overflow.add(name, entry.leftOut + 1, m_limits.maxPeers);
        // The count has moved to the overflow: with 3 left out before, 4 went over, and keeping
        // the 3 here would report them twice. The peer's token is not spent.
        entry.leftOut = 0;
        return false;
    }
    entry.tokens -= 1;
    m_overall.tokens -= 1;
    // Built and written in order under the lock: lines of one peer never swap places with
    // their summary.
    writeOverflow();
    if (entry.leftOut > 0) {
        if (m_writer)
            m_writer(m_summary(name, entry.leftOut));
        entry.leftOut = 0;
    }
    // Both line and the writer run while m_mutex is held, so neither may call back into this
    // object: the mutex is not recursive.
    const QString text = line();
    if (m_writer)
        m_writer(text);
    return true;
}

void RefusalLog::flush()
{
    std::lock_guard lock(m_mutex);
    const Clock::time_point now = m_now();
    m_overall.refill(now, m_limits.overallBurst, m_limits.overallRefill);
    for (auto it = m_accounts.begin(); it != m_accounts.end();) {
        // Brought up to date first, because the test for forgetting the account below depends on
        // its tokens.
        it->refill(now, m_limits.burst, m_limits.refill);
        if (it->leftOut > 0) {
            // Each summary takes its place within the overall allowance; beyond it, the rest
            // are told together in one line.
            if (m_overall.tokens >= 1) {
                // With 2.4 tokens and four accounts to report, two get lines of their own and the
                // other two share the overflow line.
                m_overall.tokens -= 1;
                if (m_writer)
                    m_writer(m_summary(it.key(), it->leftOut));
            } else {
                m_overflow.add(it.key(), it->leftOut, m_limits.maxPeers);
            }
            it->leftOut = 0;
        }
        // A full allowance is what a new account gets: nothing to remember.
        if (it->tokens >= m_limits.burst)
            it = m_accounts.erase(it);
        else
            ++it;
    }
    // Takes no token, so the counts are told even when the overall allowance is used up.
    writeOverflow();
}

qint64 RefusalLog::leftOut(const QString &peer) const
{
    // Counts already moved to the overflow are not included, and a peer without an account of its
    // own gives 0, even if its lines are counted under the shared one.
    std::lock_guard lock(m_mutex);
    const auto it = m_accounts.constFind(peer);
    return it == m_accounts.cend() ? 0 : it->leftOut;
}

int RefusalLog::peerCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_accounts.size());
}
