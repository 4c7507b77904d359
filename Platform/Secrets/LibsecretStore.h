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
// blocks until the worker is done, or until its deadline, counted from the moment it called:
// a call still queued then is dropped, a running one has its D-Bus requests cancelled.
//
// The deadline depends on who waits. A call on the application's main thread, where a window
// waits for it, gives up after `timeout`: a Secret Service that does not answer freezes no window
// for long. A call from any other thread (a store in the background, a connection's worker)
// waits up to `backgroundTimeout`, as long as D-Bus itself would: a keyring that is merely busy
// and answers late is not given up on. Without a session bus every call fails at once.
//
// Making the default collection waits for the user at the desktop's prompt: it runs on a second
// worker, with a connection of its own and a deadline of its own, so that the calls of other
// callers meanwhile are not held up behind it.
class LibsecretStore : public SecretStore {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{3000};
    static constexpr std::chrono::milliseconds defaultPromptTimeout{120'000};
    // D-Bus's own default time-out for a reply.
    static constexpr std::chrono::milliseconds defaultBackgroundTimeout{25'000};

    explicit LibsecretStore(std::chrono::milliseconds timeout = defaultTimeout,
                            std::chrono::milliseconds promptTimeout = defaultPromptTimeout,
                            std::chrono::milliseconds backgroundTimeout = defaultBackgroundTimeout);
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
