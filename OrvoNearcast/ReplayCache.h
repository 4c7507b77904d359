#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>

#include <mutex>
#include <optional>

// Remembers the nonces of accepted signed and pairing requests so that each works only once.
// One per receiver, shared by all its connections.
class ReplayCache final {
public:
    ReplayCache() = default;
    ReplayCache(const ReplayCache &) = delete;
    ReplayCache &operator=(const ReplayCache &) = delete;

    // True when the nonce is new (it is then remembered), false when it is still remembered.
    // A nonce is kept for the window after acceptance and, when the request's own time stamp
    // (seconds since 1970) is given, until the window after that stamp has passed: a request
    // stamped ahead of our clock stays acceptable that long, so its nonce must stay known too.
    bool checkAndInsert(const QString &nonce, const QDateTime &now,
                        std::optional<double> stampedAt = std::nullopt);

    qsizetype size() const;

private:
    mutable std::mutex m_lock;
    QHash<QString, qint64> m_expiresAt; // msecs since 1970
};
