#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <mutex>

// Keeps what peers can make the receiver log within bounds: each peer may have a few lines
// written at once and then one more every so often (a token bucket per peer), and all peers
// together likewise (a bucket of their own, so that many hosts, each within its allowance,
// cannot flood the log either). What goes beyond is only counted, and the count is written
// later as one line: "N more refusals from X left out" for one peer, or, past the overall
// allowance, "N more refusals from X, Y and M others left out". Peers on the network can thus
// neither flood the log nor rotate its history away, and one noisy peer does not silence the
// others. Safe from any thread.
class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    using Writer = std::function<void(const QString &line)>;
    // The line that tells how many lines of one account were left out.
    using Summary = std::function<QString(const QString &account, qint64 count)>;

    struct Limits {
        int burst = 5;                               // lines a quiet peer may have at once
        std::chrono::milliseconds refill{12000};     // then one more line each this long
        int maxPeers = 1024;                         // beyond this, new peers share one account
        // All peers together: this many lines at once, then one more each overallRefill (about
        // 20 lines a minute, some 100 KB an hour, against the megabytes the log keeps). A
        // summary line rides along with the line it comes before.
        int overallBurst = 20;
        std::chrono::milliseconds overallRefill{3000};
        friend bool operator==(const Limits &, const Limits &) = default;
    };

    // writer: where admitted lines and summaries go; now: the clock (steady time unless given).
    // summarize: the summary line; summary() unless given.
    RefusalLog(Writer writer, Limits limits, std::function<Clock::time_point()> now = {}, Summary summarize = {});

    // Writes the line for the peer (its host, as admission counts it) when its allowance and
    // the overall one have room, after the summaries of what was left out before; otherwise
    // counts it. The line is built only when it is written. Returns whether it was written.
    bool write(const QString &peer, const std::function<QString()> &line);
    // Writes a summary for every peer with lines left out while the overall allowance lasts,
    // and one line for the rest; forgets peers whose allowance has filled up again. Called now
    // and then, and when the receiver goes away.
    void flush();

    // Lines left out for the peer and not yet summarised.
    qint64 leftOut(const QString &peer) const;
    int peerCount() const;

    static QString summary(const QString &peer, qint64 count);
    // The account that peers beyond maxPeers share.
    static QString otherPeers();

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point updated;
        void refill(Clock::time_point now, int burst, std::chrono::milliseconds every);
    };
    struct Account : Bucket {
        qint64 leftOut = 0;
    };
    // What the overall allowance left out: the count, the first two accounts it came from (named
    // in the summary) and the others, counted up to maxPeers.
    struct Overflow {
        qint64 leftOut = 0;
        QStringList named;
        QSet<QString> accounts;
        bool beyondCount = false;
        void add(const QString &account, qint64 count, int maxAccounts);
        QString accountsText() const;
    };
    QString accountName(const QString &peer) const;
    Account &account(const QString &name, Clock::time_point now);
    // Writes the overall summary when there is one to write (under the lock).
    void writeOverflow();

    Writer m_writer;
    Summary m_summary;
    Limits m_limits;
    std::function<Clock::time_point()> m_now;
    mutable std::mutex m_mutex;
    QHash<QString, Account> m_accounts;
    Bucket m_overall;
    Overflow m_overflow;
};
