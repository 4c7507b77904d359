#pragma once

#include <QMetaType>
#include <QString>

namespace Platform::DnsSd {

enum class Protocol { Unspecified, IPv4, IPv6 };

// One service as a browser lists it. The same name can be listed several times: once per
// interface, address family and domain.
struct ServiceInstance {
    QString name;
    QString type;   // "_ssh._tcp"
    QString domain; // "local"
    int interfaceIndex = -1; // -1: any interface
    Protocol protocol = Protocol::Unspecified;

    friend bool operator==(const ServiceInstance &, const ServiceInstance &) = default;
};

} // namespace Platform::DnsSd

Q_DECLARE_METATYPE(Platform::DnsSd::ServiceInstance)
