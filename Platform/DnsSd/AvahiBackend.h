#pragma once

#include "Platform/DnsSd/Backend.h"
#include "Platform/DnsSd/QtAvahiPoll.h"

#include <QSet>
#include <QTimer>

struct AvahiClient;

namespace Platform::DnsSd {

// DNS-SD through the avahi daemon (avahi-client over the system D-Bus), driven by Qt's event
// loop on the main thread. The client is made with AVAHI_CLIENT_NO_FAIL: an absent daemon is
// the state Connecting, and when the daemon goes away the client is made again and waits for
// it; browsers and resolvers then fail with Kind::DaemonUnavailable, publishers wait and
// register again once the daemon is back.
class AvahiBackend : public Backend {
    Q_OBJECT
public:
    explicit AvahiBackend(QObject *parent = nullptr);
    ~AvahiBackend() override;

    DaemonState daemonState() const override { return m_state; }
    std::unique_ptr<Browser> createBrowser(const QString &type, Browser::Records records = Browser::Records::Names,
                                           const QString &domain = {}) override;
    std::unique_ptr<Resolver> createResolver(const ServiceInstance &service) override;
    std::unique_ptr<Publisher> createPublisher() override;

    // What the objects of this backend need of it.
    class Child {
    public:
        virtual ~Child() = default;
        virtual void clientRunning() {}
        virtual void clientRegistering() {}
        virtual void clientLost(const DnsSdError &error) = 0; // free avahi objects now
        virtual void backendGone() = 0;
    };
    void attach(Child *child);
    void detach(Child *child);
    // The client when the daemon answers, else null.
    AvahiClient *runningClient() const;
    // The application is ending (Backend::applicationEnding(), or aboutToQuit): avahi objects
    // are no longer freed one by one (each free waits for the daemon), but left to the daemon,
    // which drops them when the process's bus connection closes.
    bool isEnding() const;
    DnsSdError unavailableError() const;

private:
    static void clientCallback(AvahiClient *client, int state, void *userdata);
    void connectClient();
    void handleClientState(AvahiClient *client, int state);
    void dropClient(const DnsSdError &error);
    void setDaemonState(DaemonState state);

    QtAvahiPoll m_poll;
    AvahiClient *m_client = nullptr;
    AvahiClient *m_deadClient = nullptr; // failed, freed on the next turn of the loop
    bool m_clientRunning = false;
    DaemonState m_state = DaemonState::Unavailable;
    DnsSdError m_unavailable;
    QSet<Child *> m_children;
    QTimer m_retry;
};

} // namespace Platform::DnsSd
