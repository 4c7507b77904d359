#include "Platform/Secrets/SecretStore.h"

#include "Platform/Secrets/LibsecretStore.h"

#include <atomic>

namespace Platform {

QString SecretStatus::codeText() const
{
    return domain + QLatin1Char(' ') + QString::number(code);
}

namespace {

std::atomic<std::shared_ptr<SecretStore>> &sharedSlot()
{
    static std::atomic<std::shared_ptr<SecretStore>> slot;
    return slot;
}

} // namespace

std::shared_ptr<SecretStore> SecretStore::shared()
{
    auto store = sharedSlot().load();
    if (store)
        return store;
    // The first caller creates the Secret Service store; a racing caller's copy is dropped.
    std::shared_ptr<SecretStore> created = std::make_shared<LibsecretStore>();
    std::shared_ptr<SecretStore> expected;
    if (sharedSlot().compare_exchange_strong(expected, created))
        return created;
    return expected;
}

void SecretStore::setShared(std::shared_ptr<SecretStore> store)
{
    sharedSlot().store(std::move(store));
}

} // namespace Platform
