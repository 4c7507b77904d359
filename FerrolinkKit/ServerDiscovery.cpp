/*
 * Keeps a live list of SSH and SFTP hosts, driven by signals. Browser reports are queued to a
 * later turn of the loop, where handleResults() merges the listings of both types into m_byID and
 * resolvePending() starts a resolver for records without a host name. finishResolution() stores
 * host, port and address, then probe() knocks and finishProbe() notes whether the port answered.
 * m_byID is the working state; republish() sorts a copy of it into m_servers, the list callers
 * see. Answers can arrive after their record has gone, so the finishing steps look the record up
 * again by name.
 */
#include "FerrolinkKit/ServerDiscovery.h"

#include "OrvoLog/Log.h"

#include <QCollator>
#include <QCoroFuture>
#include <QPromise>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

using Platform::DnsSd::Browser;
using Platform::DnsSd::DnsSdError;
using Platform::DnsSd::ResolvedService;
using Platform::DnsSd::ServiceInstance;

namespace {

const QString kCategory = QStringLiteral("discovery");

// Hands work to a later turn of the main thread's loop; dropped when the model has gone.
template <typename F>
void later(QObject *model, F &&fn)
{
    QMetaObject::invokeMethod(model, std::forward<F>(fn), Qt::QueuedConnection);
}

QString describe(const DnsSdError &error)
{
    return QStringLiteral("%1 (avahi error %2)").arg(error.message).arg(error.code);
}

} // namespace

const QStringList &ServerDiscovery::serviceTypes()
{
    // The SFTP type must stay first: sftpServiceType() returns the front entry, and
    // handleResults() sets advertisesSFTP by comparing with it.
    static const QStringList types{QStringLiteral("_sftp-ssh._tcp"), QStringLiteral("_ssh._tcp")};
    return types;
}

const QString &ServerDiscovery::sftpServiceType()
{
    return serviceTypes().first();
}

// A backend passed in is not owned and must outlive the browsing and resolving done through it.
ServerDiscovery::ServerDiscovery(Platform::DnsSd::Backend *backend, QObject *parent)
    : QObject(parent), m_backend(backend ? backend : &Platform::DnsSd::Backend::system())
{
}

ServerDiscovery::~ServerDiscovery()
{
    for (const auto &browser : m_browsers)
        browser->cancel();
}

void ServerDiscovery::start()
{
    // Browsers stay in m_browsers after a failure, so a second start() does nothing until stop()
    // or restart() has emptied the list.
    if (!m_browsers.empty())
        return;
    setLastError(std::nullopt);
    Log::shared().info(kCategory, QStringLiteral("browsing ") + serviceTypes().join(QStringLiteral(", ")));
    for (const QString &type : serviceTypes())
        startBrowser(type);
}

void ServerDiscovery::startBrowser(const QString &type)
{
    std::unique_ptr<Browser> browser = m_backend->createBrowser(type);
    Browser *raw = browser.get();
    connect(raw, &Browser::stateChanged, this, [this, raw, type](Browser::State state) {
        // The error is copied now because the browser may be destroyed before the queued call
        // runs; from then on its pointer serves only for comparison in handleState().
        const std::optional<DnsSdError> error = raw->error();
        later(this, [this, state, error, type, raw] { handleState(state, error, type, raw); });
    });
    connect(raw, &Browser::resultsChanged, this, [this, type](const QList<Platform::DnsSd::BrowseResult> &results) {
        QList<ServiceInstance> services;
        for (const Platform::DnsSd::BrowseResult &result : results)
            services.append(result.service);
        later(this, [this, services, type] { handleResults(services, type); });
    });
    // The list takes ownership before the browser starts. raw stays valid, since moving the
    // unique_ptr does not move the browser itself.
    m_browsers.push_back(std::move(browser));
    raw->start();
}

// Ends the browsing only: records found so far stay published, and resolutions and knocks under
// way still finish and update them.
void ServerDiscovery::stop()
{
    for (const auto &browser : m_browsers)
        browser->cancel();
    m_browsers.clear();
    setScanning(false);
    Log::shared().info(kCategory, QStringLiteral("stopped"));
}

void ServerDiscovery::restart()
{
    stop();
    // start() clears the last error but not this flag, so it is reset here.
    setLocalNetworkDenied(false);
    m_byID.clear();
    m_seen.clear();
    m_resolveType.clear();
    m_addresses.clear();
    // Resolutions of forgotten records end here rather than touch records found anew.
    m_resolving.clear();
    // The knocks themselves run on. m_probeCount is not reset, so their numbers still tell them
    // apart: if knock 4 answers after the record found anew has begun knock 5, finishProbe()
    // ignores it.
    m_probing.clear();
    setServers({});
    start();
}

void ServerDiscovery::handleState(Browser::State state, const std::optional<DnsSdError> &error,
                                  const QString &type, const Browser *browser)
{
    switch (state) {
    case Browser::State::Ready:
        setScanning(true);
        break;
    case Browser::State::Failed:
        // An unreachable daemon is reported through its own flag; the last error is cleared so
        // that the same failure does not show up twice.
        if (error && error->kind == DnsSdError::Kind::DaemonUnavailable) {
            setLocalNetworkDenied(true);
            setLastError(std::nullopt);
            Log::shared().error(kCategory,
                                QStringLiteral("browse %1 refused — Local Network access denied").arg(type));
        } else {
            const DnsSdError shown = error.value_or(DnsSdError{});
            setLastError(shown.message);
            Log::shared().error(kCategory, QStringLiteral("browse %1 failed: %2").arg(type, describe(shown)));
        }
        setScanning(false);
        break;
    case Browser::State::Cancelled: {
        // This call was queued, so m_browsers may have been emptied or refilled since. The test
        // asks whether it now holds a browser other than the cancelled one; an empty list gives
        // false.
        const bool another = std::any_of(m_browsers.begin(), m_browsers.end(),
                                         [browser](const auto &b) { return b.get() != browser; });
        setScanning(another);
        break;
    }
    case Browser::State::Setup:
        break;
    }
}

void ServerDiscovery::handleResults(const QList<ServiceInstance> &results, const QString &type)
{
    QSet<QString> names;
    for (const ServiceInstance &result : results)
        names.insert(result.name);
    // A report carries the full listing of its type and replaces the previous one; the other
    // type's set is left alone.
    m_seen[type] = names;

    QSet<QString> listed;
    for (const QSet<QString> &set : std::as_const(m_seen))
        listed.unite(set);
    // A record goes only when no type lists its name any more. If "nas" was seen under both types
    // and _ssh._tcp drops it, the SFTP listing still keeps it.
    for (auto it = m_byID.begin(); it != m_byID.end();) {
        if (listed.contains(it->first)) {
            ++it;
            continue;
        }
        Log::shared().debug(kCategory, QStringLiteral("gone: ") + it->first);
        // A resolver or knock under way is left running. Its finishing step finds no record and
        // returns, unless the name has been listed again by then.
        m_resolveType.remove(it->first);
        m_addresses.remove(it->first);
        it = m_byID.erase(it);
    }

    const bool sftp = type == sftpServiceType();
    for (const ServiceInstance &result : results) {
        const auto found = m_byID.find(result.name);
        // A known name keeps its record, host and liveness. One first listed under _ssh._tcp gains
        // the SFTP mark here, but is still resolved under its first type.
        if (found != m_byID.end()) {
            if (sftp)
                found->second.advertisesSFTP = true;
            continue;
        }
        DiscoveredServer server;
        server.id = result.name;
        server.advertisesSFTP = sftp;
        m_byID.emplace(result.name, server);
        m_resolveType.insert(result.name, type);
        Log::shared().info(kCategory, QStringLiteral("found: %1 via %2").arg(result.name, type));
    }
    // New records are published at once, before their host and port are known.
    republish();
    resolvePending();
}

void ServerDiscovery::republish()
{
    QList<DiscoveredServer> servers;
    servers.reserve(static_cast<qsizetype>(m_byID.size()));
    for (const auto &[id, server] : m_byID)
        servers.append(server);
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // SFTP servers come first, then names by locale without regard to case: "Zeta" with SFTP
    // stands before "alpha" with SSH only.
    std::sort(servers.begin(), servers.end(), [&collator](const DiscoveredServer &a, const DiscoveredServer &b) {
        if (a.advertisesSFTP != b.advertisesSFTP)
            return a.advertisesSFTP;
        return collator.compare(a.id, b.id) < 0;
    });
    setServers(std::move(servers));
}

void ServerDiscovery::resolvePending()
{
    for (const auto &[id, server] : m_byID) {
        // A record whose resolution failed has no host name and no running resolver, so the next
        // browse report tries it again. The m_resolving test keeps it to one resolver per name.
        if (server.hostname || m_resolving.count(id) || !m_resolveType.contains(id))
            continue;
        const ServiceInstance service{id, m_resolveType.value(id), QStringLiteral("local")};
        std::unique_ptr<Platform::DnsSd::Resolver> resolver = m_backend->createResolver(service);
        connect(resolver.get(), &Platform::DnsSd::Resolver::resolved, this,
                [this, id](const ResolvedService &result) { finishResolution(id, result); });
        connect(resolver.get(), &Platform::DnsSd::Resolver::failed, this,
                [this, id](const DnsSdError &) { finishResolution(id, std::nullopt); });
        resolver->start(m_resolveTimeout);
        m_resolving.emplace(id, std::move(resolver));
    }
}

void ServerDiscovery::finishResolution(const QString &id, const std::optional<ResolvedService> &result)
{
    // Called from the resolver's own signal: let the loop delete it afterwards.
    const auto running = m_resolving.find(id);
    if (running != m_resolving.end()) {
        // Ownership leaves the map before the entry is erased; otherwise erasing would delete the
        // resolver while its signal is still being delivered.
        running->second.release()->deleteLater();
        m_resolving.erase(running);
    }
    const auto record = m_byID.find(id);
    if (record == m_byID.end())
        return;

    DiscoveredServer &server = record->second;
    QString host = result ? result->hostName : QString();
    // A fully qualified DNS name may end with the root dot: "nas.local." is stored as "nas.local".
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    const qint64 port = result ? result->port : 0;
    server.hostname = host.isEmpty() ? std::nullopt : std::optional<QString>(host);
    server.port = port > 0 ? std::optional<qint64>(port) : std::nullopt;
    if (result && !result->addresses.isEmpty()) {
        // The first IPv4 address wins over IPv6 ones listed before it; with no IPv4 address, the
        // first of the list is taken.
        const auto v4 = std::find_if(result->addresses.begin(), result->addresses.end(), [](const QHostAddress &a) {
            return a.protocol() == QAbstractSocket::IPv4Protocol;
        });
        m_addresses.insert(id, v4 != result->addresses.end() ? *v4 : result->addresses.first());
    } else {
        m_addresses.remove(id);
    }
    Log::shared().info(kCategory, QStringLiteral("resolved %1 → %2:%3")
                                      .arg(id, host.isEmpty() ? QStringLiteral("—") : host)
                                      .arg(port));
    republish();
    // A failed resolution is probed too, with the host from suggestedHost() and port 22.
    probe(id);
}

void ServerDiscovery::probe(const QString &id)
{
    if (m_probing.contains(id))
        return;
    const auto record = m_byID.find(id);
    if (record == m_byID.end())
        return;
    // Numbers start at 1, so the 0 that m_probing.value() gives for an absent name never matches a
    // knock.
    const quint64 number = ++m_probeCount;
    m_probing.insert(id, number);
    record->second.liveness = DiscoveredServer::Liveness::Probing;
    // Copied before republish(), whose signal may run slots that change m_byID; the record itself
    // is not touched after that.
    const DiscoveredServer server = record->second;
    republish();

    const auto address = m_addresses.constFind(id);
    const QString host = address != m_addresses.constEnd() ? address->toString() : server.suggestedHost();
    const quint16 port = server.port ? static_cast<quint16>(std::clamp<qint64>(*server.port, 0, 65535)) : 22;
    // The returned task is dropped on purpose: a QCoro task starts at once and runs to its end
    // without its handle.
    runProbe(QPointer<ServerDiscovery>(this), m_knock, id, number, host, port, m_probeTimeout);
}

// Static and with its parameters by value, because the coroutine may outlive both the caller's
// variables and the model. The copy of the knocker also keeps a replaced function alive while its
// knock is awaited.
QCoro::Task<> ServerDiscovery::runProbe(QPointer<ServerDiscovery> self, Knock knocker, QString id, quint64 number,
                                        QString host, quint16 port, double timeoutSeconds)
{
    const bool alive = co_await knocker(host, port, timeoutSeconds);
    // The model may have been destroyed during the wait; the QPointer is null then and the answer
    // is dropped.
    if (self)
        self->finishProbe(id, number, alive);
}

void ServerDiscovery::finishProbe(const QString &id, quint64 number, bool alive)
{
    // A knock started before a restart speaks for a forgotten record; the one found anew may
    // have a knock of its own under way.
    if (m_probing.value(id) != number)
        return;
    m_probing.remove(id);
    const auto record = m_byID.find(id);
    if (record == m_byID.end())
        return;
    record->second.liveness = alive ? DiscoveredServer::Liveness::Alive : DiscoveredServer::Liveness::Unreachable;
    republish();
}

namespace {

// One knock's outcome, settled once by whichever comes first: the connection or the time limit.
struct Settler {
    QPromise<bool> promise;
    QTcpSocket *socket = nullptr;
    QString label;
    bool done = false;

    void settle(bool alive, const QString &reason)
    {
        if (done)
            return;
        done = true;
        // The handlers are cut off before abort(), so closing the socket cannot call back into
        // them. deleteLater() is needed because this may run inside one of the socket's own
        // signals.
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
        socket = nullptr;
        Log::shared().info(kCategory, QStringLiteral("knock %1 → %2 (%3)")
                                          .arg(label, alive ? QStringLiteral("alive") : QStringLiteral("no"), reason));
        promise.addResult(alive);
        promise.finish();
    }
};

} // namespace

QCoro::Task<bool> ServerDiscovery::knock(QString host, quint16 port, double timeoutSeconds)
{
    // Shared by the socket's handlers and the timer, so it lives until the last of them lets go,
    // even when the socket has long been settled.
    auto settler = std::make_shared<Settler>();
    settler->label = QStringLiteral("%1:%2").arg(host).arg(port);
    settler->socket = new QTcpSocket;
    settler->promise.start();
    QFuture<bool> outcome = settler->promise.future();

    QTcpSocket *socket = settler->socket;
    QObject::connect(socket, &QTcpSocket::connected, socket,
                     [settler] { settler->settle(true, QStringLiteral("ready")); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [settler](QAbstractSocket::SocketError) {
        // The error text is read while the arguments are built, before settle() clears the socket
        // pointer.
        settler->settle(false, QStringLiteral("failed: ") + settler->socket->errorString());
    });
    // Never cancelled: after the knock has settled it finds it done and does nothing.
    const auto limit = std::chrono::milliseconds(static_cast<qint64>(std::max(0.0, timeoutSeconds) * 1000.0));
    // A limit of 3.0 seconds becomes 3000 ms; a negative one becomes 0 and fires on the next turn
    // of the loop.
    QTimer::singleShot(limit, [settler] { settler->settle(false, QStringLiteral("timeout")); });
    // Connecting begins only once the handlers are in place, so an early failure is not missed.
    socket->connectToHost(host, port);
    co_return co_await outcome;
}

// The member changes before the signal, so slots read the new list. An equal list emits nothing,
// which keeps repeated republish() calls quiet.
void ServerDiscovery::setServers(QList<DiscoveredServer> servers)
{
    if (servers == m_servers)
        return;
    m_servers = std::move(servers);
    emit serversChanged();
}

void ServerDiscovery::setScanning(bool scanning)
{
    if (scanning == m_isScanning)
        return;
    m_isScanning = scanning;
    emit isScanningChanged();
}

void ServerDiscovery::setLastError(std::optional<QString> error)
{
    if (error == m_lastError)
        return;
    m_lastError = std::move(error);
    emit lastErrorChanged();
}

void ServerDiscovery::setLocalNetworkDenied(bool denied)
{
    if (denied == m_isLocalNetworkDenied)
        return;
    m_isLocalNetworkDenied = denied;
    emit isLocalNetworkDeniedChanged();
}
