/*
 * Stands in for the DNS-SD daemon inside the process: no bus is used, and the test supplies
 * results, answers and daemon states. Calls on browsers, resolvers and publishers decide the
 * outcome at once but post the report to the event loop, so a test has to run the loop before it
 * sees signals. The backend hands ownership of each object to the caller and keeps its own lists
 * to pass on daemon changes. Publishers share the backend's takenNames, through which name
 * collisions are played out.
 */
#include "Platform/DnsSd/FakeBackend.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <QTimer>

namespace Platform::DnsSd {

namespace {

DnsSdError daemonUnavailable()
{
    return DnsSdError{DnsSdError::Kind::DaemonUnavailable, AVAHI_ERR_NO_DAEMON,
                      QString::fromUtf8(avahi_strerror(AVAHI_ERR_NO_DAEMON))};
}

// Qt drops the queued call if context is destroyed first, so the lambdas may capture this. Calls
// for one object run in the order they were queued.
template <typename F>
void later(QObject *context, F &&fn)
{
    QMetaObject::invokeMethod(context, std::forward<F>(fn), Qt::QueuedConnection);
}

} // namespace

FakeBrowser::FakeBrowser(FakeBackend *backend, const QString &type, Records records, const QString &domain)
    : Browser(type, domain, records, nullptr), m_backend(backend)
{
}

void FakeBrowser::start()
{
    if (m_started)
        return;
    m_started = true;
    // Read now, not at delivery: if the daemon goes away in between, Ready is still reported and
    // the failure queued by setDaemonState() follows it.
    const bool running = m_backend && m_backend->daemonState() == Backend::DaemonState::Running;
    later(this, [this, running] {
        if (running)
            setState(State::Ready);
        else
            setState(State::Failed, daemonUnavailable());
    });
}

void FakeBrowser::cancel()
{
    later(this, [this] {
        // Checked on delivery, so a failure queued before the cancel stays the final state.
        if (state() != State::Failed && state() != State::Cancelled)
            setState(State::Cancelled);
    });
}

// A list equal to the current results raises no signal, since setResults() compares first.
void FakeBrowser::report(const QList<BrowseResult> &results)
{
    later(this, [this, results] { setResults(results); });
}

void FakeBrowser::reportServices(const QList<ServiceInstance> &services)
{
    QList<BrowseResult> results;
    for (const ServiceInstance &service : services)
        results.append(BrowseResult{service, std::nullopt});
    report(results);
}

void FakeBrowser::fail(const DnsSdError &error)
{
    later(this, [this, error] { setState(State::Failed, error); });
}

FakeResolver::FakeResolver(FakeBackend *backend, const ServiceInstance &service)
    : Resolver(service, nullptr), m_backend(backend)
{
}

void FakeResolver::start(std::chrono::milliseconds timeout)
{
    if (m_started)
        return;
    m_started = true;
    if (!m_backend || m_backend->daemonState() != Backend::DaemonState::Running) {
        answerFailure(daemonUnavailable());
        return;
    }
    // Counted only once the daemon is known to run; a start() that fails for want of it leaves
    // both records untouched.
    ++m_backend->m_resolutionsStarted;
    m_backend->m_resolvedServices.append(service());
    const FakeBackend::Answer scripted = m_backend->answerFor(service().name);
    if (const auto *result = std::get_if<ResolvedService>(&scripted)) {
        answer(*result);
        return;
    }
    if (const auto *error = std::get_if<DnsSdError>(&scripted)) {
        answerFailure(*error);
        return;
    }
    // With neither a result nor an error scripted, the resolution stays open until answer() or
    // answerFailure() is called or the time limit passes.
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        answerFailure(DnsSdError{DnsSdError::Kind::Timeout, AVAHI_ERR_TIMEOUT,
                                 QString::fromUtf8(avahi_strerror(AVAHI_ERR_TIMEOUT))});
    });
    m_timer->start(timeout);
}

void FakeResolver::answer(const ResolvedService &result)
{
    finishLater([this, result] { emit resolved(result); });
}

void FakeResolver::answerFailure(const DnsSdError &error)
{
    finishLater([this, error] { emit failed(error); });
}

// The first outcome wins: m_done is set before the report is delivered, so a timeout or second
// answer arriving meanwhile is ignored and at most one of resolved and failed is emitted.
void FakeResolver::finishLater(std::function<void()> emitter)
{
    if (m_done)
        return;
    m_done = true;
    if (m_timer)
        m_timer->stop();
    later(this, std::move(emitter));
}

FakePublisher::FakePublisher(FakeBackend *backend) : Publisher(nullptr), m_backend(backend) {}

FakePublisher::~FakePublisher()
{
    if (m_backend && !m_name.isEmpty())
        m_backend->takenNames.remove(m_name);
}

void FakePublisher::daemonChanged(bool running)
{
    if (!m_wanted)
        return;
    if (running) {
        // Starts again from the described name, not the one last registered, so a publisher
        // renamed earlier can get its plain name back.
        publish(m_description);
        return;
    }
    if (m_backend && !m_name.isEmpty())
        m_backend->takenNames.remove(m_name);
    m_name.clear();
    later(this, [this] {
        setRegisteredName(QString());
        setState(State::Waiting, daemonUnavailable());
    });
}

void FakePublisher::publish(const ServiceDescription &description)
{
    m_wanted = true;
    // Its own old name is released first; otherwise publishing "Printer" twice from one publisher
    // would collide with itself and end as "Printer #2".
    if (m_backend && !m_name.isEmpty())
        m_backend->takenNames.remove(m_name);
    m_description = description;
    m_name = description.name;
    if (!m_backend || m_backend->daemonState() != Backend::DaemonState::Running) {
        // An empty m_name means that no name is held, so a later release can't remove one that
        // belongs to another publisher.
        m_name.clear();
        later(this, [this] { setState(State::Waiting); });
        return;
    }
    // Tries alternatives until one is free: with "Printer" and "Printer #2" taken, the result is
    // "Printer #3". The string avahi returns is allocated for the caller, hence the copy and
    // avahi_free().
    while (m_backend->takenNames.contains(m_name)) {
        char *next = avahi_alternative_service_name(m_name.toUtf8().constData());
        m_name = QString::fromUtf8(next);
        avahi_free(next);
    }
    m_backend->takenNames.insert(m_name);
    // The name is captured by value because m_name may change before the report is delivered.
    later(this, [this, name = m_name] {
        setRegisteredName(name);
        setState(State::Registered);
    });
}

void FakePublisher::unpublish()
{
    m_wanted = false;
    if (m_backend && !m_name.isEmpty())
        m_backend->takenNames.remove(m_name);
    m_name.clear();
    later(this, [this] {
        setRegisteredName(QString());
        setState(State::Idle);
    });
}

FakeBackend::FakeBackend(QObject *parent) : Backend(parent) {}

void FakeBackend::setDaemonState(DaemonState state)
{
    if (state == m_state)
        return;
    // Set before the publishers are told, because publish() reads daemonState() to choose between
    // registering and waiting.
    m_state = state;
    if (state != DaemonState::Running) {
        for (const auto &browser : m_browsers) {
            if (browser && browser->started())
                browser->fail(daemonUnavailable());
        }
    }
    // Publishers register again in list order, so of two that want the same name the one created
    // first gets it unchanged. Browsers aren't restarted, as their failure is final.
    for (const auto &publisher : QList<QPointer<FakePublisher>>(m_publishers)) {
        if (publisher)
            publisher->daemonChanged(state == DaemonState::Running);
    }
    // Emitted directly, so listeners hear of the new state before the queued reports above are
    // delivered.
    emit daemonStateChanged(state);
}

std::unique_ptr<Browser> FakeBackend::createBrowser(const QString &type, Browser::Records records,
                                                    const QString &domain)
{
    auto browser = std::make_unique<FakeBrowser>(this, type, records, domain);
    m_browsers.append(browser.get());
    return browser;
}

std::unique_ptr<Resolver> FakeBackend::createResolver(const ServiceInstance &service)
{
    auto resolver = std::make_unique<FakeResolver>(this, service);
    m_resolvers.append(resolver.get());
    return resolver;
}

std::unique_ptr<Publisher> FakeBackend::createPublisher()
{
    auto publisher = std::make_unique<FakePublisher>(this);
    // Entries become null when their publisher is destroyed by its owner; they are cleared out
    // here.
    m_publishers.removeAll(nullptr);
    m_publishers.append(publisher.get());
    return publisher;
}

QList<FakeBrowser *> FakeBackend::browsers() const
{
    QList<FakeBrowser *> live;
    for (const auto &browser : m_browsers) {
        if (browser)
            live.append(browser);
    }
    return live;
}

// Searches from the newest back, so after a browser is replaced by another of the same type the
// replacement is found, even while the old one still exists. Null when none is alive.
FakeBrowser *FakeBackend::browser(const QString &type) const
{
    const QList<FakeBrowser *> live = browsers();
    for (auto it = live.crbegin(); it != live.crend(); ++it) {
        if ((*it)->type() == type)
            return *it;
    }
    return nullptr;
}

QList<FakeResolver *> FakeBackend::resolvers() const
{
    QList<FakeResolver *> live;
    for (const auto &resolver : m_resolvers) {
        if (resolver)
            live.append(resolver);
    }
    return live;
}

} // namespace Platform::DnsSd
