#pragma once

#include "Platform/DnsSd/ServiceInstance.h"
#include "Platform/DnsSd/TxtRecord.h"

#include <QHostAddress>
#include <QList>
#include <QString>

namespace Platform::DnsSd {

struct ResolvedService {
    ServiceInstance service;
    QString hostName; // as the service reports it, e.g. "studio.local" (no trailing dot)
    quint16 port = 0;
    QList<QHostAddress> addresses; // what the resolution found; connect to these, not hostName
    TxtRecord txt;
};

} // namespace Platform::DnsSd
