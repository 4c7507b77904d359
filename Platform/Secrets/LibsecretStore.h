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
//
// Making the default collection waits for the user at the desktop's prompt: it runs on a second
// worker, with a connection of its own and a deadline of its own, so that the calls of other
// callers meanwhile are not held up behind it.
class LibsecretStore : public SecretStore {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{3000};
    static constexpr std::chrono::milliseconds defaultPromptTimeout{120'000};

    explicit LibsecretStore(std::chrono::milliseconds timeout = defaultTimeout,
                            std::chrono::milliseconds promptTimeout = defaultPromptTimeout);
    ~LibsecretStore() override;

    SecretStatus update(const SecretKey &key, const QByteArray &data) override;
    SecretStatus add(const SecretKey &key, const QByteArray &data) override;
    SecretLookup copy(const SecretKey &key) override;
    SecretStatus remove(const SecretKey &key) override;
    SecretAccounts accounts(const QString &service) override;
    SecretStatus createDefaultCollection(std::stop_token stop = {}) override;

    // True when a session bus address is known (the environment or $XDG_RUNTIME_DIR/bus).
    static bool sessionBusConfigured();

private:
    struct Worker;
    std::unique_ptr<Worker> d;
};

} // namespace Platform
