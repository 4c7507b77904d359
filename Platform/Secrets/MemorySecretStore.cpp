/*
 * Answers the store's calls from one in-memory hash instead of a keyring. Each of the six store
 * calls takes the mutex, counts itself, returns a planted failure if there is one, and only then
 * reads or changes the state. The test-side setters and getters take the same mutex, so they may
 * be used while other threads call the store.
 */
#include "Platform/Secrets/MemorySecretStore.h"

namespace Platform {

// The newline keeps the two parts apart: service "ab" with account "c" gives "ab\nc", while "a"
// with "bc" gives "a\nbc". accounts() relies on this layout.
static QString itemName(const SecretKey &key)
{
    return key.service + QLatin1Char('\n') + key.account;
}

// Takes no lock itself: the caller must already hold m_mutex, which is not recursive. The status
// is returned by value and stays planted, so it also answers later calls.
std::optional<SecretStatus> MemorySecretStore::failureFor(Call call) const
{
    const auto it = m_failures.constFind(int(call));
    if (it == m_failures.constEnd())
        return std::nullopt;
    return *it;
}

SecretStatus MemorySecretStore::update(const SecretKey &key, const QByteArray &data)
{
    std::lock_guard lock(m_mutex);
    // Counted before the failure check, so that callCount() includes calls that were made to fail.
    ++m_calls[int(Call::Update)];
    if (auto failure = failureFor(Call::Update))
        return *failure;
    const auto it = m_items.find(itemName(key));
    if (it == m_items.end())
        return SecretStatus::notFound();
    *it = data;
    return SecretStatus::success();
}

SecretStatus MemorySecretStore::add(const SecretKey &key, const QByteArray &data)
{
    std::lock_guard lock(m_mutex);
    ++m_calls[int(Call::Add)];
    if (auto failure = failureFor(Call::Add))
        return *failure;
    // Only add() needs the collection; update(), copy() and remove() work on existing items
    // without it.
    if (!m_hasDefaultCollection)
        return SecretStatus::noDefaultCollection();
    m_items.insert(itemName(key), data);
    return SecretStatus::success();
}

SecretLookup MemorySecretStore::copy(const SecretKey &key)
{
    std::lock_guard lock(m_mutex);
    ++m_calls[int(Call::Copy)];
    if (auto failure = failureFor(Call::Copy))
        return {*failure, std::nullopt};
    const auto it = m_items.constFind(itemName(key));
    if (it == m_items.constEnd())
        return {SecretStatus::notFound(), std::nullopt};
    return {SecretStatus::success(), *it};
}

SecretStatus MemorySecretStore::remove(const SecretKey &key)
{
    std::lock_guard lock(m_mutex);
    ++m_calls[int(Call::Remove)];
    if (auto failure = failureFor(Call::Remove))
        return *failure;
    return m_items.remove(itemName(key)) ? SecretStatus::success() : SecretStatus::notFound();
}

SecretAccounts MemorySecretStore::accounts(const QString &service)
{
    std::lock_guard lock(m_mutex);
    ++m_calls[int(Call::Accounts)];
    if (auto failure = failureFor(Call::Accounts))
        return {*failure, {}};
    SecretAccounts found;
    // The prefix includes the newline, so "mail" does not match an item of "mail2". For
    // "mail\nann" the prefix is 5 characters long and mid(5) leaves "ann".
    const QString prefix = service + QLatin1Char('\n');
    for (auto it = m_items.constBegin(); it != m_items.constEnd(); ++it) {
        if (it.key().startsWith(prefix))
            found.accounts.insert(it.key().mid(prefix.size()));
    }
    return found;
}

SecretStatus MemorySecretStore::createDefaultCollection(std::stop_token)
{
    std::lock_guard lock(m_mutex);
    ++m_calls[int(Call::CreateDefaultCollection)];
    if (auto failure = failureFor(Call::CreateDefaultCollection))
        return *failure;
    m_hasDefaultCollection = true;
    return SecretStatus::success();
}

// Changes only the flag; items already stored stay, and can still be read.
void MemorySecretStore::setHasDefaultCollection(bool has)
{
    std::lock_guard lock(m_mutex);
    m_hasDefaultCollection = has;
}

bool MemorySecretStore::hasDefaultCollection() const
{
    std::lock_guard lock(m_mutex);
    return m_hasDefaultCollection;
}

void MemorySecretStore::failCalls(Call call, SecretStatus status)
{
    std::lock_guard lock(m_mutex);
    // A second status for the same kind of call replaces the first.
    m_failures.insert(int(call), std::move(status));
}

void MemorySecretStore::clearFailures()
{
    std::lock_guard lock(m_mutex);
    m_failures.clear();
}

std::optional<QByteArray> MemorySecretStore::item(const SecretKey &key) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_items.constFind(itemName(key));
    if (it == m_items.constEnd())
        return std::nullopt;
    return *it;
}

qsizetype MemorySecretStore::itemCount() const
{
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

int MemorySecretStore::callCount(Call call) const
{
    std::lock_guard lock(m_mutex);
    // value() gives 0 for a kind that was never called, and adds no entry.
    return m_calls.value(int(call));
}

} // namespace Platform
