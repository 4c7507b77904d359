/*
 * Bridges the signal-based DNS-SD resolver to a coroutine. The resolver's answer, its failure, a
 * local timer and a stop request all lead to Pending::finish(), where the first one settles the
 * promise that resolve() awaits. The coroutine owns the Pending, and the callbacks hold it weakly,
 * so one that fires late finds nothing to act on.
 */
#include "OrvoNearcast/NearcastSender/ServiceResolver.h"

#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/NearcastSender/ResumeBox.h"
#include "Platform/Async/MainThread.h"
#include "Platform/DnsSd/Backend.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QTimer>

#include <memory>

namespace ServiceResolver {

namespace {

using Platform::DnsSd::DnsSdError;
using Platform::DnsSd::ResolvedService;

// One resolution in flight: the first outcome claims the box and settles the promise; the
// daemon's resolver is dropped at once so no later report can reach it.
struct Pending {
    ResumeBox box;
    QPromise<ResolvedAddress> promise;
    std::unique_ptr<Platform::DnsSd::Resolver> resolver;
    std::unique_ptr<QTimer> timer;

    void finish(const std::optional<ResolvedAddress> &address, const QString &failure)
    {
        if (!box.claim())
            return;
        // finish() often runs inside a signal of the resolver or the timer. Deleting the sender
        // there would destroy it in mid-emission, so ownership is released and the deletion left
        // to the event loop.
        if (resolver) {
            resolver->disconnect();
            resolver.release()->deleteLater();
        }
        if (timer) {
            timer->stop();
            timer.release()->deleteLater();
        }
        if (address)
            promise.addResult(*address);
        else
            promise.setException(std::make_exception_ptr(NearcastError::transportFailure(failure)));
        promise.finish();
    }
};

QString timedOut()
{
    return QStringLiteral("Timed out locating the peer on the network.");
}

// Takes the first IPv4 address wherever it stands: from a list of IPv6, IPv4, IPv4 the second
// entry wins. Without one the first entry stays; an empty list gives nothing, which finish() turns
// into a failure.
std::optional<ResolvedAddress> addressOf(const ResolvedService &service)
{
    if (service.addresses.isEmpty())
        return std::nullopt;
    QHostAddress chosen = service.addresses.first();
    for (const QHostAddress &address : service.addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            chosen = address;
            break;
        }
    }
    return ResolvedAddress{ResolvedAddress::hostText(chosen), service.port};
}

} // namespace

QCoro::Task<ResolvedAddress> resolve(PeerEndpoint endpoint, std::chrono::milliseconds timeout, std::stop_token stop,
                                     Platform::DnsSd::Backend *backend)
{
    if (endpoint.isHostPort())
        co_return ResolvedAddress{ResolvedAddress::hostText(endpoint.host), endpoint.port};
    // Leaves early so that no resolver is created for a request that is already cancelled.
    if (stop.stop_requested())
        throw NearcastError::transportFailure(QStringLiteral("Resolution cancelled."));

    Platform::DnsSd::Backend &dnssd = backend ? *backend : Platform::DnsSd::Backend::system();
    auto pending = std::make_shared<Pending>();
    pending->promise.start();
    QFuture<ResolvedAddress> future = pending->promise.future();
    pending->resolver = dnssd.createResolver(*endpoint.service);
    // The lambdas live in connections of objects that Pending owns; a shared pointer in them would
    // form a cycle and keep it all alive.
    std::weak_ptr<Pending> weak = pending;
    QObject::connect(pending->resolver.get(), &Platform::DnsSd::Resolver::resolved, pending->resolver.get(),
                     [weak](const ResolvedService &service) {
                         if (auto p = weak.lock()) {
                             const auto address = addressOf(service);
                             p->finish(address, QStringLiteral("Resolved the service but it reported no address."));
                         }
                     });
    QObject::connect(pending->resolver.get(), &Platform::DnsSd::Resolver::failed, pending->resolver.get(),
                     [weak](const DnsSdError &error) {
                         // The daemon's own timeout gets the same text as the local timer, so
                         // callers see one message whichever fires first.
                         if (auto p = weak.lock())
                             p->finish(std::nullopt, error.kind == DnsSdError::Kind::Timeout ? timedOut() : error.message);
                     });
    // Our own limit as well: a daemon that never answers must not hold the caller.
    pending->timer = std::make_unique<QTimer>();
    pending->timer->setSingleShot(true);
    QObject::connect(pending->timer.get(), &QTimer::timeout, pending->timer.get(), [weak] {
        if (auto p = weak.lock())
            p->finish(std::nullopt, timedOut());
    });
    // A stop may be requested on any thread; the daemon's resolver and the timer belong to this
    // one, so the finish is always done here.
    const auto cancelled = [weak] {
        if (auto p = weak.lock())
            p->finish(std::nullopt, QStringLiteral("Resolution cancelled."));
    };
    // If the stop was requested in the meantime, the constructor runs the callback at once, before
    // the resolver has started.
    std::stop_callback onStop(stop, [cancelled] {
        if (Platform::isMainThread())
            cancelled();
        else
            Platform::postToMainThread(cancelled);
    });
    // In that case finish() has already emptied both pointers, and starting them would dereference
    // null.
    if (!pending->box.isClaimed()) {
        pending->resolver->start(timeout);
        pending->timer->start(timeout);
    }
    // A failure stored in the promise is rethrown here and so reaches whoever awaits resolve().
    const ResolvedAddress address = co_await future;
    co_return address;
}

} // namespace ServiceResolver
