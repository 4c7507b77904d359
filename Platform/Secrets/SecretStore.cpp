// GLib's headers go first: they use "signals" as a field name, which Qt defines as a macro.
#include <libsecret/secret.h>

#include "Platform/Secrets/SecretStore.h"

#include "Platform/Secrets/LibsecretStore.h"

#include <atomic>

namespace Platform {

// For example, noDefaultCollection() gives "secret-store 1".
QString SecretStatus::codeText() const
{
    return domain + QLatin1Char(' ') + QString::number(code);
}

QString SecretStatus::userText() const
{
    // Both parts must match, because a code is unique only within its domain: 1 means one thing in
    // "secret-store" and another in a GLib domain.
    const auto from = [this](GQuark quark, int value) {
        return domain == QString::fromUtf8(g_quark_to_string(quark)) && code == value;
    };
    if (is(NoDefaultCollection))
        return QStringLiteral("There is no default keyring to keep it in.");
    if (is(PromptDismissed))
        return QStringLiteral("The keyring\u2019s prompt was dismissed, or the desktop could not show it.");
    if (from(G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return QStringLiteral("The keyring did not answer in time.");
    if (from(G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return QStringLiteral("It was cancelled.");
    if (from(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED))
        return QStringLiteral("There is no D-Bus session bus, so no keyring can be reached.");
    if (from(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) || from(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        return QStringLiteral("No keyring service (Secret Service) is running.");
    if (from(SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
        return QStringLiteral("The keyring is locked.");
    // Both values go into one arg() call, so a "%2" inside the backend's message is not taken for
    // a placeholder. Message "Denied" with domain "x" and code 5 ends in "(Denied: x 5)"; without
    // a message it is "(x 5)".
    return QStringLiteral("The keyring refused it (%1%2).")
        .arg(message.isEmpty() ? QString() : message + QStringLiteral(": "), codeText());
}

namespace {

// A function-local static is constructed on first use, thread-safely, so shared() works even
// during the initialization of other statics.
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
    // Null here means the exchange succeeds only while the slot is still empty. If it fails, it
    // loads the store that got there first into expected, and that one is returned.
    std::shared_ptr<SecretStore> expected;
    if (sharedSlot().compare_exchange_strong(expected, created))
        return created;
    return expected;
}

// A null store empties the slot, so the next shared() creates a new one. Callers that still hold
// the previous store keep it alive and go on using it.
void SecretStore::setShared(std::shared_ptr<SecretStore> store)
{
    sharedSlot().store(std::move(store));
}

} // namespace Platform
