#pragma once

#include "Platform/Secrets/SecretStore.h"

#include <chrono>
#include <memory>

namespace Platform {

// Generic-password items of the Secret Service (org.freedesktop.secrets) through libsecret:
// attributes "service" and "account", the data as the item's secret.
//
// libsecret's calls iterate a GMainContext of their own until D-Bus answers. All of them run
// on one worker thread of this store, which owns that context for its whole life; a caller
// (usually the main thread) blocks until the worker is done. Each call has a deadline after
// which its D-Bus requests are cancelled, so a Secret Service that never answers costs the
// caller at most that long instead of D-Bus's own 25 seconds. Without a session bus every call
// fails at once.
class LibsecretStore : public SecretStore {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{3000};

    explicit LibsecretStore(std::chrono::milliseconds timeout = defaultTimeout);
    ~LibsecretStore() override;

    SecretStatus update(const SecretKey &key, const QByteArray &data) override;
    SecretStatus add(const SecretKey &key, const QByteArray &data) override;
    SecretLookup copy(const SecretKey &key) override;
    SecretStatus remove(const SecretKey &key) override;
    SecretAccounts accounts(const QString &service) override;

    // True when a session bus address is known (the environment or $XDG_RUNTIME_DIR/bus).
    static bool sessionBusConfigured();

private:
    struct Worker;
    std::unique_ptr<Worker> d;
};

} // namespace Platform
