#pragma once

#include "FerrolinkKit/DiscoveredServer.h"
#include "Platform/DnsSd/Backend.h"

#include <QCoroTask>
#include <QPointer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// Finds SSH and SFTP servers on the local network: browses both service types, merges the
// names into one list, resolves each new server and then knocks on its port. Main thread only.
// "Local network denied" here means that the avahi daemon cannot be reached.
class ServerDiscovery : public QObject {
    Q_OBJECT
public:
    static const QStringList &serviceTypes(); // "_sftp-ssh._tcp", "_ssh._tcp"
    static const QString &sftpServiceType();

    // Null: the system's avahi backend.
    explicit ServerDiscovery(Platform::DnsSd::Backend *backend = nullptr, QObject *parent = nullptr);
    ~ServerDiscovery() override;

    QList<DiscoveredServer> servers() const { return m_servers; }
    bool isScanning() const { return m_isScanning; }
    std::optional<QString> lastError() const { return m_lastError; }
    bool isLocalNetworkDenied() const { return m_isLocalNetworkDenied; }

    void start();
    void stop();
    void restart();
    void probe(const QString &id);

    // One TCP connection attempt: true when it became ready within the time limit. Nothing is
    // sent or received; the connection is closed as soon as the answer is known.
    static QCoro::Task<bool> knock(QString host, quint16 port, double timeoutSeconds);

    // Time limits, shorter in tests.
    void setResolveTimeout(std::chrono::milliseconds timeout) { m_resolveTimeout = timeout; }
    void setProbeTimeout(double seconds) { m_probeTimeout = seconds; }
    // What a probe connects with; knock() unless a test keeps its knocks off the network.
    using Knock = std::function<QCoro::Task<bool>(QString host, quint16 port, double timeoutSeconds)>;
    void setKnock(Knock knock) { m_knock = std::move(knock); }

signals:
    void serversChanged();
    void isScanningChanged();
    void lastErrorChanged();
    void isLocalNetworkDeniedChanged();

private:
    using Browser = Platform::DnsSd::Browser;

    void startBrowser(const QString &type);
    void handleState(Browser::State state, const std::optional<Platform::DnsSd::DnsSdError> &error,
                     const QString &type, const Browser *browser);
    void handleResults(const QList<Platform::DnsSd::ServiceInstance> &results, const QString &type);
    void republish();
    void resolvePending();
    void finishResolution(const QString &id, const std::optional<Platform::DnsSd::ResolvedService> &result);
    void finishProbe(const QString &id, quint64 number, bool alive);
    static QCoro::Task<> runProbe(QPointer<ServerDiscovery> self, Knock knocker, QString id, quint64 number,
                                  QString host, quint16 port, double timeoutSeconds);

    void setServers(QList<DiscoveredServer> servers);
    void setScanning(bool scanning);
    void setLastError(std::optional<QString> error);
    void setLocalNetworkDenied(bool denied);

    Platform::DnsSd::Backend *m_backend;
    QList<DiscoveredServer> m_servers;
    bool m_isScanning = false;
    std::optional<QString> m_lastError;
    bool m_isLocalNetworkDenied = false;

    std::vector<std::unique_ptr<Browser>> m_browsers;
    std::map<QString, DiscoveredServer> m_byID;
    QHash<QString, QSet<QString>> m_seen;
    // The type under which each record was first listed, and so is resolved. The resolution
    // asks on every interface: the one of the first listing may have gone since.
    QHash<QString, QString> m_resolveType;
    std::map<QString, std::unique_ptr<Platform::DnsSd::Resolver>> m_resolving;
    // The number of the knock under way for each record.
    QHash<QString, quint64> m_probing;
    quint64 m_probeCount = 0;
    // The address each resolution gave: the probe knocks there, since ".local" host names
    // need not resolve through the system's name service.
    QHash<QString, QHostAddress> m_addresses;

    std::chrono::milliseconds m_resolveTimeout{3000};
    double m_probeTimeout = 3.0;
    Knock m_knock = &ServerDiscovery::knock;
};
