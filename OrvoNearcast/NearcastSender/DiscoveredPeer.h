#pragma once

#include "OrvoNearcast/AcceptPolicy.h"
#include "OrvoNearcast/NearcastSender/PeerEndpoint.h"
#include "OrvoNearcast/PeerAuthMode.h"
#include "OrvoNearcast/PeerPlatform.h"

#include <QHashFunctions>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

// One other device seen on the network, read from the TXT record of its Nearcast service. Its
// identity is its id: equality and hashing look at nothing else. Only `accepts` can change after
// the value is made (a peer's own "/info" answer is more accurate than its advertisement).
class DiscoveredPeer {
public:
    // Nothing when the record has no usable "id". Keys are matched exactly as the protocol
    // writes them; absent values get the defaults older writers imply.
    static std::optional<DiscoveredPeer> fromTxt(const QString &instanceName, const PeerEndpoint &endpoint,
                                                 const QMap<QString, QString> &txt);

    QString id() const { return m_id; }
    QString instanceName() const { return m_instanceName; }
    QString deviceName() const { return m_deviceName; }
    QString appName() const { return m_appName; }
    std::optional<QString> appVersion() const { return m_appVersion; }
    std::optional<PeerPlatform> platform() const { return m_platform; }
    AcceptPolicy accepts() const { return m_accepts; }
    void setAccepts(const AcceptPolicy &accepts) { m_accepts = accepts; }
    PeerAuthMode auth() const { return m_auth; }
    std::optional<qint64> maxFileSize() const { return m_maxFileSize; }
    qint64 protocolVersion() const { return m_protocolVersion; }
    QList<PeerAuthMode> offeredPairModes() const { return m_offeredPairModes; }
    PeerEndpoint endpoint() const { return m_endpoint; }

    // "<device> - <app>": how the peer is shown and ordered.
    QString displayName() const;
    bool speaksCurrentProtocol() const;
    bool isCompatible() const;
    bool supportsPairing() const;
    bool requiresPairing() const;
    // One line for the user when this build cannot talk to the peer; nothing when it can.
    std::optional<QString> incompatibilityReason() const;
    // Throws NearcastError: unsupportedAuthMode for an unknown mode, transportFailure with the
    // incompatibility reason for another protocol version.
    void ensureCompatible() const;

    friend bool operator==(const DiscoveredPeer &a, const DiscoveredPeer &b) { return a.m_id == b.m_id; }

private:
    DiscoveredPeer(QString id, QString instanceName, PeerAuthMode auth, PeerEndpoint endpoint);

    QString m_id;
    QString m_instanceName;
    QString m_deviceName;
    QString m_appName;
    std::optional<QString> m_appVersion;
    std::optional<PeerPlatform> m_platform;
    AcceptPolicy m_accepts;
    PeerAuthMode m_auth;
    std::optional<qint64> m_maxFileSize;
    qint64 m_protocolVersion = 1;
    QList<PeerAuthMode> m_offeredPairModes;
    PeerEndpoint m_endpoint;
};

inline size_t qHash(const DiscoveredPeer &peer, size_t seed = 0) noexcept
{
    return qHash(peer.id(), seed);
}
