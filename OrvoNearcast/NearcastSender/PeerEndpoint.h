#pragma once

#include "Platform/DnsSd/ServiceInstance.h"

#include <QString>
#include <QtGlobal>

#include <optional>

// Where a peer can be reached: the DNS-SD service it was found as, or already a host and port.
struct PeerEndpoint {
    std::optional<Platform::DnsSd::ServiceInstance> service;
    QString host;      // only without a service
    quint16 port = 0;  // only without a service

    static PeerEndpoint bonjour(const Platform::DnsSd::ServiceInstance &service) { return {service, {}, 0}; }
    static PeerEndpoint hostPort(const QString &host, quint16 port) { return {std::nullopt, host, port}; }
    bool isHostPort() const { return !service.has_value(); }

    friend bool operator==(const PeerEndpoint &, const PeerEndpoint &) = default;
};
