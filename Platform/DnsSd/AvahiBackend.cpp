/*
 * Browses, resolves and publishes DNS-SD services through the Avahi daemon, over one AvahiClient
 * that the backend shares among its children. Each browser, resolver and publisher attaches itself
 * to the backend, asks it for the running client and is told when that client fails. Avahi
 * callbacks copy raw events into the program's own types, and the children pass results on through
 * queued calls. Handles must be released before the client they belong to is freed; once the
 * application is ending they are dropped without a call to the daemon.
 */
#include "Platform/DnsSd/AvahiBackend.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <utility>
#include <vector>

namespace Platform::DnsSd {

namespace {

// Pause before the next attempt when no client could be created, or when one failed for a reason
// other than a disconnect.
constexpr int kRetryMs = 3000;

QString avahiMessage(int code)
{
    return QString::fromUtf8(avahi_strerror(code));
}

DnsSdError failure(int code)
{
    return DnsSdError{DnsSdError::Kind::Failure, code, avahiMessage(code)};
}

AvahiProtocol toAvahi(Protocol protocol)
{
    // There is no default label, so a compiler can warn when a Protocol value is added and not
    // handled here.
    switch (protocol) {
    case Protocol::IPv4: return AVAHI_PROTO_INET;
    case Protocol::IPv6: return AVAHI_PROTO_INET6;
    case Protocol::Unspecified: break;
    }
    return AVAHI_PROTO_UNSPEC;
}

Protocol fromAvahi(AvahiProtocol protocol)
{
    if (protocol == AVAHI_PROTO_INET)
        return Protocol::IPv4;
    if (protocol == AVAHI_PROTO_INET6)
        return Protocol::IPv6;
    return Protocol::Unspecified;
}

// Works with cstrOrNull to turn an empty text into a null pointer, which Avahi reads as "use the
// default domain". Converting directly could give a non-null empty array, and so an empty domain
// name.
QByteArray utf8OrNull(const QString &text)
{
    return text.isEmpty() ? QByteArray() : text.toUtf8();
}

// The pointer belongs to bytes, so callers keep the array in a local variable until the Avahi call
// has returned.
const char *cstrOrNull(const QByteArray &bytes)
{
    return bytes.isNull() ? nullptr : bytes.constData();
}

// Turns "host.local." into "host.local", so that names look the same with or without the root dot.
// Null gives an empty text.
QString withoutTrailingDot(const char *name)
{
    QString text = QString::fromUtf8(name ? name : "");
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// Owns the Avahi form of a TXT record for the length of one registration or update call. Copying
// is disabled because two owners would free the same list. A record without entries leaves list
// null, which is how Avahi represents an empty list.
struct StringList {
    AvahiStringList *list = nullptr;
    explicit StringList(const TxtRecord &txt)
    {
        // Entries a, b, c are chained as c, b, a, and the reversal below restores their order.
        // Passing the length allows values that contain zero bytes.
        for (const QByteArray &entry : txt.entries)
            list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t *>(entry.constData()),
                                                   static_cast<size_t>(entry.size()));
        list = avahi_string_list_reverse(list); // add prepends
    }
    ~StringList() { avahi_string_list_free(list); }
    StringList(const StringList &) = delete;
    StringList &operator=(const StringList &) = delete;
};

// Copies each entry by its stored size, so zero bytes survive and the result stays valid after
// Avahi frees its list. A null list gives an empty record.
TxtRecord fromAvahi(AvahiStringList *list)
{
    TxtRecord txt;
    for (AvahiStringList *item = list; item; item = avahi_string_list_get_next(item))
        txt.entries.append(QByteArray(reinterpret_cast<const char *>(avahi_string_list_get_text(item)),
                                      static_cast<qsizetype>(avahi_string_list_get_size(item))));
    return txt;
}

// Signals leave through the event loop, so that a receiver may delete the sender and no
// report ever comes from inside a call or from inside an avahi callback.
template <typename F>
void later(QObject *context, F &&fn)
{
    // Qt discards the queued call when context is destroyed first. The callers pass the object
    // their lambda captures, so the lambda cannot run on a deleted one.
    QMetaObject::invokeMethod(context, std::forward<F>(fn), Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------

class AvahiBrowserImpl final : public Browser, public AvahiBackend::Child {
public:
    AvahiBrowserImpl(AvahiBackend *backend, const QString &type, Records records, const QString &domain)
        : Browser(type, domain, records, nullptr), m_backend(backend)
    {
        // From now on the backend tells this browser about a lost client and about its own end, so
        // the destructor has to detach it again.
        m_backend->attach(this);
    }

    ~AvahiBrowserImpl() override
    {
        // Freed before detaching, while the backend can still say whether the application is
        // ending.
        freeBrowser();
        if (m_backend)
            m_backend->detach(this);
    }

    // Works once; further calls do nothing. A missing daemon and a failed creation are also
    // reported through the event loop, so the caller sees no state change before start returns.
    void start() override
    {
        if (m_started)
            return;
        m_started = true;
        AvahiClient *client = m_backend ? m_backend->runningClient() : nullptr;
        if (!client) {
            const DnsSdError error = m_backend ? m_backend->unavailableError()
                                               : DnsSdError{DnsSdError::Kind::DaemonUnavailable, 0, {}};
            later(this, [this, error] { end(State::Failed, error); });
            return;
        }
        const QByteArray serviceType = type().toUtf8();
        const QByteArray domain = utf8OrNull(this->domain());
        m_browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, serviceType.constData(),
                                              cstrOrNull(domain), static_cast<AvahiLookupFlags>(0),
                                              &AvahiBrowserImpl::callback, this);
        if (!m_browser) {
            const DnsSdError error = failure(avahi_client_errno(client));
            later(this, [this, error] { end(State::Failed, error); });
            return;
        }
        // Services found before this runs gather in m_pending, because scheduleFlush publishes
        // nothing until the state is Ready. This call hands over that first set, which may be
        // empty.
        later(this, [this] {
            if (state() != State::Setup)
                return;
            setState(State::Ready);
            setResults(m_pending);
        });
    }

    // Avahi callbacks stop at once, since the handles are freed here, while the Cancelled state
    // follows through the event loop. m_ending covers the time in between.
    void cancel() override
    {
        if (state() == State::Failed || state() == State::Cancelled || m_ending)
            return;
        freeBrowser();
        m_ending = true;
        later(this, [this] { end(State::Cancelled, std::nullopt); });
    }

    void clientLost(const DnsSdError &error) override
    {
        // Read before freeBrowser clears the pointer. A browser that has not started or has
        // already ended has nothing to report, but one in use must let go of its handles before
        // the backend frees the client.
        const bool live = m_browser != nullptr;
        freeBrowser();
        if (live && !m_ending) {
            m_ending = true;
            later(this, [this, error] { end(State::Failed, error); });
        }
    }

    // Follows clientLost in the backend's destructor, so no handles are left by then. The null
    // pointer marks the backend as gone in later calls.
    void backendGone() override { m_backend = nullptr; }

private:
    // A resolver kept open for one listed service: avahi reports the TXT record again
    // whenever it changes.
    struct TxtWatch {
        AvahiBrowserImpl *owner = nullptr;
        // Ties the watch to its entry in m_pending, and lets remove find it.
        ServiceInstance service;
        // Null once txtCallback has freed a failed resolver; the watch itself stays until the
        // service is removed or the browser ends.
        AvahiServiceResolver *resolver = nullptr;
    };

    static void callback(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                         AvahiLookupResultFlags, void *userdata)
    {
        auto *self = static_cast<AvahiBrowserImpl *>(userdata);
        switch (event) {
        case AVAHI_BROWSER_NEW:
        case AVAHI_BROWSER_REMOVE: {
            // New and removed services go through the same conversion, so that a removed one
            // compares equal to the entry listed earlier.
            const ServiceInstance instance{QString::fromUtf8(name), QString::fromUtf8(type),
                                           withoutTrailingDot(domain), interface, fromAvahi(protocol)};
            if (event == AVAHI_BROWSER_NEW)
                self->add(instance, interface, protocol, name, type, domain);
            else
                self->remove(instance);
            self->scheduleFlush();
            break;
        }
        case AVAHI_BROWSER_FAILURE: {
            // The error code has to be read from the client at this point. With no running client
            // to ask, the general failure code is used.
            AvahiClient *client = self->m_backend ? self->m_backend->runningClient() : nullptr;
            const DnsSdError error = failure(client ? avahi_client_errno(client) : AVAHI_ERR_FAILURE);
            self->freeBrowser();
            if (!self->m_ending) {
                self->m_ending = true;
                later(self, [self, error] { self->end(State::Failed, error); });
            }
            break;
        }
        // These events mark the end of a batch of answers. The list stays live and is published
        // per burst, so nothing waits for them.
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    static void txtCallback(AvahiServiceResolver *resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                            const char *, const char *, const char *, const char *, const AvahiAddress *, uint16_t,
                            AvahiStringList *txt, AvahiLookupResultFlags, void *userdata)
    {
        auto *watch = static_cast<TxtWatch *>(userdata);
        AvahiBrowserImpl *self = watch->owner;
        if (event != AVAHI_RESOLVER_FOUND) {
            // Listed without a TXT record; the browser goes on.
            avahi_service_resolver_free(resolver);
            // Cleared so that remove and freeBrowser do not free the resolver a second time.
            watch->resolver = nullptr;
            return;
        }
        // The entry is searched for by value on each report, because m_pending grows and shrinks
        // and a stored pointer into it could go stale.
        for (BrowseResult &result : self->m_pending) {
            if (result.service == watch->service)
                result.txt = fromAvahi(txt);
        }
        self->scheduleFlush();
    }

    void add(const ServiceInstance &instance, AvahiIfIndex interface, AvahiProtocol protocol, const char *name,
             const char *type, const char *domain)
    {
        // An instance that is already listed gets neither a second entry nor a second resolver.
        const bool known = std::any_of(m_pending.begin(), m_pending.end(),
                                       [&](const BrowseResult &r) { return r.service == instance; });
        if (known)
            return;
        // Listed right away without a TXT record. txtCallback fills it in later, so a slow or
        // failing lookup does not hold the service back.
        m_pending.append(BrowseResult{instance, std::nullopt});
        AvahiClient *client = m_backend ? m_backend->runningClient() : nullptr;
        if (records() != Records::NamesAndTxt || !client)
            return;
        // Allocated on the heap because Avahi keeps the address as userdata; it must not move when
        // the vector of watches grows.
        auto watch = std::make_unique<TxtWatch>();
        watch->owner = this;
        watch->service = instance;
        watch->resolver = avahi_service_resolver_new(client, interface, protocol, name, type, domain, protocol,
                                                     static_cast<AvahiLookupFlags>(0), &AvahiBrowserImpl::txtCallback,
                                                     watch.get());
        // When no resolver could be created the watch is dropped, and the service stays listed
        // without a TXT record.
        if (watch->resolver)
            m_txtWatches.push_back(std::move(watch));
    }

    void remove(const ServiceInstance &instance)
    {
        // The entry and its resolver go together; a resolver left open would go on reporting for a
        // service that is no longer listed.
        m_pending.removeIf([&](const BrowseResult &r) { return r.service == instance; });
        for (auto it = m_txtWatches.begin(); it != m_txtWatches.end();) {
            if ((*it)->service == instance) {
                if ((*it)->resolver)
                    avahi_service_resolver_free((*it)->resolver);
                // erase already returns the next position, so the iterator advances in the other
                // branch only.
                it = m_txtWatches.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Changes come one by one; the owner gets them as one complete set per burst.
    void scheduleFlush()
    {
        if (m_flushQueued)
            return;
        // Five services reported before the event loop gets to the queued call lead to one
        // setResults with all five.
        m_flushQueued = true;
        later(this, [this] {
            // Cleared before the results go out, so that a change arriving during setResults
            // queues another flush.
            m_flushQueued = false;
            if (state() == State::Ready)
                setResults(m_pending);
        });
    }

    // Failed and Cancelled are final. When two endings are queued, the first to run decides the
    // state and the second has no effect.
    void end(State state, std::optional<DnsSdError> error)
    {
        if (this->state() == State::Failed || this->state() == State::Cancelled)
            return;
        setState(state, std::move(error));
    }

    // Can be called repeatedly, as the pointers are cleared each time. TXT resolvers go first,
    // then the browser. While the application is ending, the pointers are forgotten without
    // freeing, because each free would wait for the daemon.
    void freeBrowser()
    {
        const bool leave = m_backend && m_backend->isEnding();
        for (const auto &watch : m_txtWatches) {
            if (watch->resolver && !leave)
                avahi_service_resolver_free(watch->resolver);
        }
        m_txtWatches.clear();
        if (m_browser) {
            if (!leave)
                avahi_service_browser_free(m_browser);
            m_browser = nullptr;
        }
    }

    // Not owned. Becomes null in backendGone, so each use has to allow for that.
    AvahiBackend *m_backend;
    AvahiServiceBrowser *m_browser = nullptr;
    // The current list of services, kept up to date from the first event on, even while the state
    // does not yet allow publishing it.
    QList<BrowseResult> m_pending;
    std::vector<std::unique_ptr<TxtWatch>> m_txtWatches;
    bool m_started = false;
    // Set when cancel, clientLost or a browser failure queues the end. state() changes later, so
    // this flag is what prevents a second ending from being queued meanwhile.
    bool m_ending = false;
    bool m_flushQueued = false;
};

// ---------------------------------------------------------------------------------------------

class AvahiResolverImpl final : public Resolver, public AvahiBackend::Child {
public:
    AvahiResolverImpl(AvahiBackend *backend, const ServiceInstance &service)
        : Resolver(service, nullptr), m_backend(backend)
    {
        m_backend->attach(this);
        m_timer.setSingleShot(true);
        // The time limit takes the same way out as an answer or a failure, so whichever comes
        // first settles the outcome.
        connect(&m_timer, &QTimer::timeout, this, [this] {
            finish(std::nullopt,
                   DnsSdError{DnsSdError::Kind::Timeout, AVAHI_ERR_TIMEOUT, avahiMessage(AVAHI_ERR_TIMEOUT)});
        });
    }

    ~AvahiResolverImpl() override
    {
        freeResolver();
        if (m_backend)
            m_backend->detach(this);
    }

    // Works once and leads to a single resolved or failed signal, sent through the event loop even
    // when the attempt fails right here.
    void start(std::chrono::milliseconds timeout) override
    {
        if (m_started)
            return;
        m_started = true;
        AvahiClient *client = m_backend ? m_backend->runningClient() : nullptr;
        if (!client) {
            finish(std::nullopt, m_backend ? m_backend->unavailableError()
                                           : DnsSdError{DnsSdError::Kind::DaemonUnavailable, 0, {}});
            return;
        }
        const ServiceInstance &s = service();
        const QByteArray name = s.name.toUtf8();
        const QByteArray type = s.type.toUtf8();
        const QByteArray domain = utf8OrNull(s.domain);
        // A negative index asks on all interfaces. Otherwise the query stays on the interface
        // where the service was seen, with the protocol it was seen on. The unspecified address
        // protocol leaves the address family to the daemon.
        m_resolver = avahi_service_resolver_new(client, s.interfaceIndex < 0 ? AVAHI_IF_UNSPEC : s.interfaceIndex,
                                                toAvahi(s.protocol), name.constData(), type.constData(),
                                                cstrOrNull(domain), AVAHI_PROTO_UNSPEC,
                                                static_cast<AvahiLookupFlags>(0), &AvahiResolverImpl::callback, this);
        if (!m_resolver) {
            finish(std::nullopt, failure(avahi_client_errno(client)));
            return;
        }
        // Started after the resolver exists, so the failure exits above leave no timer running.
        m_timer.start(timeout);
    }

    void clientLost(const DnsSdError &error) override
    {
        // No resolver means not started or already finished, so there is nothing to report.
        // Otherwise finish also frees it, which has to happen before the client goes.
        if (m_resolver)
            finish(std::nullopt, error);
    }

    void backendGone() override { m_backend = nullptr; }

private:
    static void callback(AvahiServiceResolver *, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char *name, const char *type, const char *domain,
                         const char *hostName, const AvahiAddress *address, uint16_t port,
                         AvahiStringList *txt, AvahiLookupResultFlags, void *userdata)
    {
        auto *self = static_cast<AvahiResolverImpl *>(userdata);
        if (event != AVAHI_RESOLVER_FOUND) {
            AvahiClient *client = self->m_backend ? self->m_backend->runningClient() : nullptr;
            const int code = client ? avahi_client_errno(client) : AVAHI_ERR_FAILURE;
            // A timeout reported by Avahi gets the same kind as one from m_timer, so receivers
            // have one case to handle.
            const auto kind = code == AVAHI_ERR_TIMEOUT ? DnsSdError::Kind::Timeout : DnsSdError::Kind::Failure;
            self->finish(std::nullopt, DnsSdError{kind, code, avahiMessage(code)});
            return;
        }
        ResolvedService result;
        result.service = ServiceInstance{QString::fromUtf8(name), QString::fromUtf8(type),
                                         withoutTrailingDot(domain), interface, fromAvahi(protocol)};
        result.hostName = withoutTrailingDot(hostName);
        result.port = port;
        if (address) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            QHostAddress host(QString::fromLatin1(text));
            // A link-local IPv6 address is usable only together with its interface: fe80::1 seen
            // on interface 3 becomes fe80::1%3.
            if (host.protocol() == QAbstractSocket::IPv6Protocol && host.isLinkLocal() && interface >= 0)
                host.setScopeId(QString::number(interface));
            if (!host.isNull())
                result.addresses.append(host);
        }
        result.txt = fromAvahi(txt);
        // The first answer ends the lookup. finish frees the resolver from within its own
        // callback, so everything needed has been copied out of Avahi's memory before this point.
        self->finish(result, std::nullopt);
    }

    // The common exit for success, failure, time-out and a lost client; m_done lets the first one
    // win. Callers pass either a result or an error, because the queued lambda reads error
    // whenever result is empty.
    void finish(std::optional<ResolvedService> result, std::optional<DnsSdError> error)
    {
        if (m_done)
            return;
        m_done = true;
        m_timer.stop();
        freeResolver();
        later(this, [this, result = std::move(result), error = std::move(error)] {
            if (result)
                emit resolved(*result);
            else
                emit failed(*error);
        });
    }

    void freeResolver()
    {
        if (m_resolver) {
            // While the application is ending the handle is merely forgotten, as freeing it would
            // wait for the daemon.
            if (!m_backend || !m_backend->isEnding())
                avahi_service_resolver_free(m_resolver);
            m_resolver = nullptr;
        }
    }

    AvahiBackend *m_backend;
    AvahiServiceResolver *m_resolver = nullptr;
    QTimer m_timer;
    bool m_started = false;
    bool m_done = false;
};

// ---------------------------------------------------------------------------------------------

class AvahiPublisherImpl final : public Publisher, public AvahiBackend::Child {
public:
    explicit AvahiPublisherImpl(AvahiBackend *backend) : Publisher(nullptr), m_backend(backend)
    {
        m_backend->attach(this);
    }

    ~AvahiPublisherImpl() override
    {
        freeGroup();
        if (m_backend)
            m_backend->detach(this);
    }

    void publish(const ServiceDescription &description) override
    {
        // Compared before m_description is overwritten. If the TXT record is all that can differ
        // from what is registered, it can be updated in place, without withdrawing the service
        // from the network.
        const bool onlyTxt = m_wanted && m_group && m_registered && description.name == m_description.name
            && description.type == m_description.type && description.domain == m_description.domain
            && description.port == m_description.port;
        // An alternative name is kept while the wished name stays the same: a "Printer" that ended
        // up as "Printer #2" remains so on the next publish. After unpublish the wished name is
        // tried afresh.
        if (!m_wanted || description.name != m_description.name)
            m_name = description.name;
        m_description = description;
        m_wanted = true;
        // When Avahi refuses the update, the full registration below takes over.
        if (onlyTxt && updateTxt())
            return;
        registerService();
    }

    void unpublish() override
    {
        // Also stops a retry that a name collision may have queued, since that call tests
        // m_wanted.
        m_wanted = false;
        freeGroup();
        report(State::Idle, std::nullopt, QString());
    }

    void clientRunning() override
    {
        // The backend can report a running client more than once; a publisher that already has a
        // group keeps its registration.
        if (m_wanted && !m_group)
            registerService();
    }

    void clientRegistering() override
    {
        // The host name is being (re)established: records are added again once it runs.
        freeGroup();
        if (m_wanted)
            report(State::Waiting, std::nullopt, QString());
    }

    // Unlike browsers and resolvers, a publisher does not end here. It waits with the error
    // attached and registers again from clientRunning.
    void clientLost(const DnsSdError &error) override
    {
        freeGroup();
        if (m_wanted)
            report(State::Waiting, error, QString());
    }

    void backendGone() override { m_backend = nullptr; }

private:
    static void callback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata)
    {
        auto *self = static_cast<AvahiPublisherImpl *>(userdata);
        // A first state may arrive from inside avahi_entry_group_new, before m_group is set, so a
        // null m_group is let through. Events of another group are ignored.
        if (self->m_group && group != self->m_group)
            return;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            // Opens the short way in publish, where a changed TXT record is updated in place.
            self->m_registered = true;
            self->report(State::Registered, std::nullopt, self->m_name);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Someone else on the network has the name: take the next one and try again.
            self->m_name = alternativeName(self->m_name);
            // Tried again from the event loop, because registerService resets or frees the very
            // group whose callback is running now.
            later(self, [self] {
                if (self->m_wanted)
                    self->registerService();
            });
            break;
        case AVAHI_ENTRY_GROUP_FAILURE: {
            AvahiClient *client = self->m_backend ? self->m_backend->runningClient() : nullptr;
            self->report(State::Failed, failure(client ? avahi_client_errno(client) : AVAHI_ERR_FAILURE),
                         QString());
            break;
        }
        // Steps on the way to a result; registerService has already reported Registering.
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    static QString alternativeName(const QString &name)
    {
        // "Printer" becomes "Printer #2", then "Printer #3". Avahi allocates the text, so it goes
        // back through avahi_free once it is copied.
        char *next = avahi_alternative_service_name(name.toUtf8().constData());
        const QString text = QString::fromUtf8(next);
        avahi_free(next);
        return text;
    }

    // Starts or restarts the registration from m_name and m_description: get a group, add the
    // service, commit. It reports Waiting, Failed or Registering itself; Registered comes later,
    // from the group's callback.
    void registerService()
    {
        m_registered = false;
        AvahiClient *client = m_backend ? m_backend->runningClient() : nullptr;
        // runningClient also returns a client whose host name is still being settled, and services
        // cannot be added then, so the exact state is tested. Freeing the group matters:
        // clientRunning skips a publisher that still has one.
        if (!client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) {
            freeGroup();
            report(State::Waiting, std::nullopt, QString());
            return;
        }
        // An existing group is emptied and used again; that withdraws the old entry before the new
        // one is added.
        if (m_group) {
            avahi_entry_group_reset(m_group);
        } else {
            m_group = avahi_entry_group_new(client, &AvahiPublisherImpl::callback, this);
            if (!m_group) {
                report(State::Failed, failure(avahi_client_errno(client)), QString());
                return;
            }
        }
        const QByteArray type = m_description.type.toUtf8();
        const QByteArray domain = utf8OrNull(m_description.domain);
        const StringList txt(m_description.txt);
        int rc = AVAHI_OK;
        // A service of this name registered by another client of the same daemon is a local
        // collision, reported at once rather than through the group's state.
        for (int attempt = 0; attempt < 100; ++attempt) {
            // Encoded anew on each pass, since a collision changes m_name: with "Printer" taken,
            // the second pass tries "Printer #2". If all 100 passes collide, the collision is
            // reported as a failure.
            const QByteArray name = m_name.toUtf8();
            // The null host stands for the daemon's own host name, and the unspecified interface
            // and protocol announce the service on all of them.
            rc = avahi_entry_group_add_service_strlst(m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                      static_cast<AvahiPublishFlags>(0), name.constData(),
                                                      type.constData(), cstrOrNull(domain), nullptr,
                                                      m_description.port, txt.list);
            if (rc != AVAHI_ERR_COLLISION)
                break;
            m_name = alternativeName(m_name);
        }
        if (rc == AVAHI_OK)
            rc = avahi_entry_group_commit(m_group);
        if (rc != AVAHI_OK) {
            // With the group gone, the next publish or clientRunning begins with a new one.
            freeGroup();
            report(State::Failed, failure(rc), QString());
            return;
        }
        report(State::Registering, std::nullopt, QString());
    }

    bool updateTxt()
    {
        // The entry is addressed by the name it was registered under, which may be an alternative,
        // so m_name is used and not the wished name. No state is reported, because the service
        // stays registered.
        const QByteArray name = m_name.toUtf8();
        const QByteArray type = m_description.type.toUtf8();
        const QByteArray domain = utf8OrNull(m_description.domain);
        const StringList txt(m_description.txt);
        return avahi_entry_group_update_service_txt_strlst(m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                           static_cast<AvahiPublishFlags>(0), name.constData(),
                                                           type.constData(), cstrOrNull(domain), txt.list)
            == AVAHI_OK;
    }

    void report(State state, std::optional<DnsSdError> error, QString name)
    {
        // Counted when queued, not when delivered: if Waiting gets 4 and Registering gets 5 before
        // the event loop runs, only Registering is delivered.
        const quint64 generation = ++m_generation;
        later(this, [this, state, error = std::move(error), name = std::move(name), generation] {
            if (generation != m_generation)
                return; // a newer report supersedes this one
            // The name is set before the state, so a receiver of the state change already finds
            // the matching name.
            setRegisteredName(name);
            setState(state, error);
        });
    }

    // Freeing the group withdraws its service. Works without a group too, and in each case closes
    // the short way for TXT updates.
    void freeGroup()
    {
        if (m_group) {
            if (!m_backend || !m_backend->isEnding())
                avahi_entry_group_free(m_group);
            m_group = nullptr;
        }
        m_registered = false;
    }

    AvahiBackend *m_backend;
    AvahiEntryGroup *m_group = nullptr;
    ServiceDescription m_description;
    QString m_name; // the name being registered: the wished one or an alternative
    bool m_wanted = false;
    bool m_registered = false;
    quint64 m_generation = 0;
};

} // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// One flag for the whole process: Backend::applicationEnding sets it, and isEnding reads it for
// each backend and its children.
bool applicationIsEnding = false;

// Clients left to the daemon as the application ended: still referenced, as they are still in
// use by nothing but the daemon's side of the connection.
std::vector<AvahiClient *> &clientsLeftToTheDaemon()
{
    static std::vector<AvahiClient *> clients;
    return clients;
}

} // namespace

AvahiBackend::AvahiBackend(QObject *parent) : Backend(parent)
{
    // Freeing an avahi object asks the daemon and waits for its answer, up to D-Bus's 25 seconds
    // each; a daemon that is busy or stopped would hold the quit that long for every browser,
    // resolver and announcement. Once the application ends they are left to the daemon, which
    // drops them, and withdraws the announcements, when this process's bus connection closes.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &Backend::applicationEnding);
    // The answer to give until a connection attempt supplies a more exact error.
    m_unavailable = DnsSdError{DnsSdError::Kind::DaemonUnavailable, AVAHI_ERR_NO_DAEMON,
                               avahiMessage(AVAHI_ERR_NO_DAEMON)};
    m_retry.setSingleShot(true);
    m_retry.setInterval(kRetryMs);
    // Only a waiting publisher needs the daemon back by itself; browsers and resolvers made
    // later connect on their own.
    connect(&m_retry, &QTimer::timeout, this, [this] {
        // Without children the timer simply lapses, and the next create call connects.
        if (!m_children.isEmpty())
            connectClient();
    });
    // Comes last, because it may overwrite m_unavailable and start the retry timer.
    connectClient();
}

AvahiBackend::~AvahiBackend()
{
    const DnsSdError gone{DnsSdError::Kind::DaemonUnavailable, AVAHI_ERR_DISCONNECTED,
                          avahiMessage(AVAHI_ERR_DISCONNECTED)};
    // Walks a copy, so that a child detaching meanwhile does not disturb the loop. clientLost
    // comes before backendGone, because children still ask the backend whether to free their
    // handles, and both come before the client itself is freed.
    for (Child *child : QSet<Child *>(m_children)) {
        child->clientLost(gone);
        child->backendGone();
    }
    m_children.clear();
    // Both can be set: after a failure, a create call may connect a new client before the queued
    // clean-up has freed the old one.
    for (AvahiClient *client : {m_client, m_deadClient}) {
        if (client && isEnding())
            clientsLeftToTheDaemon().push_back(client);
        else if (client)
            avahi_client_free(client);
    }
}

std::unique_ptr<Browser> AvahiBackend::createBrowser(const QString &type, Browser::Records records,
                                                    const QString &domain)
{
    // Does nothing while a client exists. Otherwise it connects now instead of waiting for the
    // retry timer, so the new object may find a client when it starts.
    connectClient();
    return std::make_unique<AvahiBrowserImpl>(this, type, records, domain);
}

std::unique_ptr<Resolver> AvahiBackend::createResolver(const ServiceInstance &service)
{
    connectClient();
    return std::make_unique<AvahiResolverImpl>(this, service);
}

std::unique_ptr<Publisher> AvahiBackend::createPublisher()
{
    connectClient();
    return std::make_unique<AvahiPublisherImpl>(this);
}

void AvahiBackend::attach(Child *child)
{
    m_children.insert(child);
}

void AvahiBackend::detach(Child *child)
{
    m_children.remove(child);
}

// Null while connecting, although m_client is already set then; children must not create handles
// before the daemon is there.
AvahiClient *AvahiBackend::runningClient() const
{
    return m_clientRunning ? m_client : nullptr;
}

DnsSdError AvahiBackend::unavailableError() const
{
    return m_unavailable;
}

void AvahiBackend::clientCallback(AvahiClient *client, int state, void *userdata)
{
    static_cast<AvahiBackend *>(userdata)->handleClientState(client, state);
}

void AvahiBackend::connectClient()
{
    if (m_client)
        return;
    int error = AVAHI_OK;
    auto callback = [](AvahiClient *client, AvahiClientState state, void *userdata) {
        clientCallback(client, state, userdata);
    };
    // With AVAHI_CLIENT_NO_FAIL a missing daemon is no error: the client is created in the
    // connecting state and reports by itself when the daemon appears.
    AvahiClient *client = avahi_client_new(m_poll.poll(), AVAHI_CLIENT_NO_FAIL, callback, this, &error);
    if (!client) {
        // Not even the system bus: nothing will tell us when it comes, so look again later.
        m_unavailable = DnsSdError{DnsSdError::Kind::DaemonUnavailable, error, avahiMessage(error)};
        setDaemonState(DaemonState::Unavailable);
        m_retry.start();
        return;
    }
    // A running state reported during avahi_client_new found runningClient still null, so a
    // publisher could only wait. Handling the state once more, now with m_client set, lets it
    // register.
    m_client = client;
    // The first state arrives from inside avahi_client_new, before m_client was set.
    handleClientState(client, avahi_client_get_state(client));
}

void AvahiBackend::handleClientState(AvahiClient *client, int state)
{
    // Drops late events of a replaced client. A null m_client is let through for the state
    // reported during creation.
    if (m_client && client != m_client)
        return;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        m_clientRunning = true;
        setDaemonState(DaemonState::Running);
        for (Child *child : QSet<Child *>(m_children))
            child->clientRunning();
        break;
    // The daemon answers but its host name is not settled. Browsers and resolvers can work with
    // the client, while publishers withdraw their group and wait for the running state.
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        m_clientRunning = true;
        setDaemonState(DaemonState::Running);
        for (Child *child : QSet<Child *>(m_children))
            child->clientRegistering();
        break;
    case AVAHI_CLIENT_CONNECTING:
        m_clientRunning = false;
        m_unavailable = DnsSdError{DnsSdError::Kind::DaemonUnavailable, AVAHI_ERR_NO_DAEMON,
                                   avahiMessage(AVAHI_ERR_NO_DAEMON)};
        setDaemonState(DaemonState::Connecting);
        break;
    case AVAHI_CLIENT_FAILURE: {
        const int code = avahi_client_errno(client);
        dropClient(DnsSdError{DnsSdError::Kind::DaemonUnavailable, code, avahiMessage(code)});
        break;
    }
    default:
        break;
    }
}

void AvahiBackend::dropClient(const DnsSdError &error)
{
    // Cleared before the children hear of the loss, so that runningClient gives them null from
    // here on.
    m_clientRunning = false;
    m_unavailable = error;
    for (Child *child : QSet<Child *>(m_children))
        child->clientLost(error);
    // The children have released their handles by now. The client is set aside until the queued
    // call below, or the destructor, deals with it.
    m_deadClient = m_client;
    m_client = nullptr;
    setDaemonState(DaemonState::Unavailable);
    // Not freed inside its own callback; a fresh client (NO_FAIL) then waits for the daemon.
    QMetaObject::invokeMethod(
        this,
        [this, code = error.code] {
            // Ending: no new client, and the failed one goes with the rest.
            if (isEnding())
                return;
            // The member is cleared before the client is freed, so nothing can reach the freed
            // client through it.
            if (m_deadClient)
                avahi_client_free(std::exchange(m_deadClient, nullptr));
            // After a disconnect a new client can simply wait for the daemon. Other errors wait
            // for the timer, so a lasting fault does not cause an endless run of attempts.
            if (code == AVAHI_ERR_DISCONNECTED)
                connectClient();
            else
                m_retry.start();
        },
        Qt::QueuedConnection);
}

// Signals real changes only: handling the same state twice while connecting emits once. m_state is
// updated before the signal goes out.
void AvahiBackend::setDaemonState(DaemonState state)
{
    if (state == m_state)
        return;
    m_state = state;
    emit daemonStateChanged(state);
}

void Backend::applicationEnding()
{
    applicationIsEnding = true;
}

bool AvahiBackend::isEnding() const
{
    return applicationIsEnding;
}

// Created on first use as a child of the application object, which then deletes it. The QPointer
// turns null at that moment, so the function does not return a dangling reference.
Backend &Backend::system()
{
    static QPointer<AvahiBackend> backend;
    if (!backend)
        backend = new AvahiBackend(QCoreApplication::instance());
    return *backend;
}

} // namespace Platform::DnsSd
