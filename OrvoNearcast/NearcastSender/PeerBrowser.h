#pragma once

#include "OrvoNearcast/AcceptPolicy.h"
#include "OrvoNearcast/NearcastConfig.h"
#include "OrvoNearcast/NearcastSender/DiscoveredPeer.h"
#include "OrvoNearcast/NearcastSender/NearcastSender.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <stop_token>

namespace Platform::DnsSd {
class Backend;
class Browser;
struct BrowseResult;
}

// The Nearcast devices on the local network, as a live list in display order. Each compatible
// peer is asked once for "/info", and the accept policy it reports replaces the advertised one.
// Lives on the main thread.
class PeerBrowser : public QObject {
    Q_OBJECT
public:
    // Probes through a sender made from the configuration. backend: null for the system's.
    explicit PeerBrowser(const NearcastConfig &config, Platform::DnsSd::Backend *backend = nullptr,
                         QObject *parent = nullptr);
    // Lists peers without ever probing them.
    explicit PeerBrowser(const QString &selfPeerID, Platform::DnsSd::Backend *backend = nullptr,
                         QObject *parent = nullptr);
    ~PeerBrowser() override;

    QList<DiscoveredPeer> peers() const { return m_peers; }
    bool isScanning() const { return m_isScanning; }
    std::optional<QString> lastError() const { return m_lastError; }
    int undiscoverableServiceCount() const { return m_undiscoverableServiceCount; }
    QString selfPeerID() const { return m_selfPeerID; }
    // The sender of the "/info" probes; null for a browser that does not probe.
    NearcastSender *probeSender() const { return m_probeSender.get(); }
    bool isBrowsing() const { return m_browser != nullptr; }

    // Does nothing while a browse exists, also a failed one (stop() first).
    void start();
    // Ends browsing and every running probe, and forgets every peer, probe and reported policy;
    // lastError stays. Going away does the same.
    void stop();

    // Peers that take the offered file first, each group in display order; stable.
    static void sortPeers(QList<DiscoveredPeer> &peers, const std::optional<QString> &mimeType,
                          const std::optional<QString> &filename);
    QList<DiscoveredPeer> peers(const std::optional<QString> &mimeType, const std::optional<QString> &filename) const;
    // Display order: labels compared case-insensitively in the user's locale; stable.
    static void sortForDisplay(QList<DiscoveredPeer> &peers);
    static bool takesOffer(const DiscoveredPeer &peer, const std::optional<QString> &mimeType,
                           const std::optional<QString> &filename);

signals:
    void peersChanged();
    void isScanningChanged(bool scanning);
    void lastErrorChanged();
    void undiscoverableServiceCountChanged(int count);

private:
    void handleState();
    void handleResults(const QList<Platform::DnsSd::BrowseResult> &results);
    void probeNewPeers();
    void probeInfo(DiscoveredPeer peer);
    void applyInfo(const QStringList &accepts, const QString &peerID);
    void setPeers(const QList<DiscoveredPeer> &peers);
    void setScanning(bool scanning);
    void setLastError(const std::optional<QString> &error);
    void setUndiscoverable(int count);

    Platform::DnsSd::Backend *m_backend;
    QString m_selfPeerID;
    std::shared_ptr<NearcastSender> m_probeSender;
    std::unique_ptr<Platform::DnsSd::Browser> m_browser;
    QList<DiscoveredPeer> m_peers;
    bool m_isScanning = false;
    std::optional<QString> m_lastError;
    int m_undiscoverableServiceCount = 0;
    QSet<QString> m_probedIDs;
    std::stop_source m_probeStop; // ends the probes of the current browse
    QHash<QString, AcceptPolicy> m_authoritativeAccepts;
};
