#pragma once

#include "Platform/Secrets/SecretStore.h"

#include <QHash>

#include <mutex>

namespace Platform {

// Items kept in memory: the store of unit tests. A test can make the next calls of one kind
// fail with a chosen status, which a real Secret Service cannot be made to do on demand.
class MemorySecretStore : public SecretStore {
public:
    enum class Call { Update, Add, Copy, Remove, Accounts, CreateDefaultCollection };

    SecretStatus update(const SecretKey &key, const QByteArray &data) override;
    SecretStatus add(const SecretKey &key, const QByteArray &data) override;
    SecretLookup copy(const SecretKey &key) override;
    SecretStatus remove(const SecretKey &key) override;
    SecretAccounts accounts(const QString &service) override;
    SecretStatus createDefaultCollection(std::stop_token stop = {}) override;

    // Without a default collection, add() fails until createDefaultCollection() makes one.
    void setHasDefaultCollection(bool has);
    bool hasDefaultCollection() const;

    // Every later call of this kind answers status (until cleared) without touching the items.
    void failCalls(Call call, SecretStatus status);
    void clearFailures();

    // Inspection for tests.
    std::optional<QByteArray> item(const SecretKey &key) const;
    qsizetype itemCount() const;
    // How many calls of this kind were made, failed ones included.
    int callCount(Call call) const;

private:
    std::optional<SecretStatus> failureFor(Call call) const;

    mutable std::mutex m_mutex;
    QHash<QString, QByteArray> m_items; // service + '\n' + account
    QHash<int, SecretStatus> m_failures;
    QHash<int, int> m_calls;
    bool m_hasDefaultCollection = true;
};

} // namespace Platform
