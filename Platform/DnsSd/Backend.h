#pragma once

#include "Platform/DnsSd/Browser.h"
#include "Platform/DnsSd/Publisher.h"
#include "Platform/DnsSd/Resolver.h"

#include <QObject>

#include <memory>

namespace Platform::DnsSd {

// The DNS-SD service of the system: browse, resolve, publish. Everything lives on the main
// thread. The avahi daemon in production (AvahiBackend); FakeBackend in tests.
class Backend : public QObject {
    Q_OBJECT
public:
    enum class DaemonState {
        Running,     // the daemon answers
        Connecting,  // the bus is there but the daemon is not (yet); watched for its return
        Unavailable, // not even the bus
    };
    Q_ENUM(DaemonState)

    virtual DaemonState daemonState() const = 0;

    // Not started; connect to the signals, then start().
    // An empty domain browses the daemon's default domains.
    virtual std::unique_ptr<Browser> createBrowser(const QString &type,
                                                   Browser::Records records = Browser::Records::Names,
                                                   const QString &domain = {}) = 0;
    virtual std::unique_ptr<Resolver> createResolver(const ServiceInstance &service) = 0;
    virtual std::unique_ptr<Publisher> createPublisher() = 0;

    // The process-wide avahi backend, made on first use; call on the main thread.
    static Backend &system();

    // The application is about to end (it is asked to quit; QCoreApplication::aboutToQuit says
    // the same, later): what the daemon holds for this process is no longer given back object by
    // object, each a wait for the daemon's answer, but left to the daemon, which drops it when
    // the process's connection to it closes. Makes no backend.
    static void applicationEnding();

signals:
    void daemonStateChanged(Platform::DnsSd::Backend::DaemonState state);

protected:
    explicit Backend(QObject *parent) : QObject(parent) {}
};

} // namespace Platform::DnsSd
