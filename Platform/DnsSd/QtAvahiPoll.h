#pragma once

#include <avahi-common/watch.h>

namespace Platform::DnsSd {

// avahi's poll abstraction on Qt's event loop (QSocketNotifier and QTimer), so that every
// avahi callback runs on the thread that owns the loop: the main thread. Watches and
// timeouts may be freed from inside their own callbacks.
class QtAvahiPoll {
public:
    QtAvahiPoll();
    QtAvahiPoll(const QtAvahiPoll &) = delete;
    QtAvahiPoll &operator=(const QtAvahiPoll &) = delete;

    const AvahiPoll *poll() const { return &m_poll; }

private:
    AvahiPoll m_poll;
};

} // namespace Platform::DnsSd
