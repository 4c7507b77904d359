#pragma once

#include "Platform/DnsSd/DnsSdError.h"
#include "Platform/DnsSd/ResolvedService.h"

#include <QObject>

#include <chrono>

namespace Platform::DnsSd {

// Resolves one service once: host name, port, addresses and TXT record. Emits exactly one of
// resolved() and failed(), on the main thread and never from inside start(); a time limit that
// passes first gives failed() with Kind::Timeout. Destroying it first stops the resolution.
class Resolver : public QObject {
    Q_OBJECT
public:
    ServiceInstance service() const { return m_service; }
    virtual void start(std::chrono::milliseconds timeout) = 0;

signals:
    void resolved(const Platform::DnsSd::ResolvedService &result);
    void failed(const Platform::DnsSd::DnsSdError &error);

protected:
    Resolver(ServiceInstance service, QObject *parent) : QObject(parent), m_service(std::move(service)) {}

private:
    ServiceInstance m_service;
};

} // namespace Platform::DnsSd
