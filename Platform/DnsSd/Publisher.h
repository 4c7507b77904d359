#pragma once

#include "Platform/DnsSd/DnsSdError.h"
#include "Platform/DnsSd/TxtRecord.h"

#include <QObject>
#include <QString>

#include <optional>

namespace Platform::DnsSd {

struct ServiceDescription {
    QString name;   // the wished instance name; a taken name is replaced by an alternative
    QString type;   // "_orvonearcast._tcp"
    QString domain; // empty: the daemon's default
    quint16 port = 0;
    TxtRecord txt;

    friend bool operator==(const ServiceDescription &, const ServiceDescription &) = default;
};

// Registers one service and keeps it registered: a name collision makes it choose the next
// alternative name ("Name #2", …) by itself, and when the daemon restarts the service is
// registered again. Reports arrive on the main thread, never from inside a call.
class Publisher : public QObject {
    Q_OBJECT
public:
    enum class State {
        Idle,        // nothing published
        Waiting,     // the daemon cannot be reached; registers as soon as it can
        Registering, // sent to the daemon, probing the name on the network
        Registered,  // announced under registeredName()
        Failed,      // the daemon refused the service; see error()
    };
    Q_ENUM(State)

    State state() const { return m_state; }
    std::optional<DnsSdError> error() const { return m_error; }
    // The name the service is announced under; empty until registered.
    QString registeredName() const { return m_registeredName; }

    // Publishes, or replaces what is published (a TXT-only change is updated in place).
    virtual void publish(const ServiceDescription &description) = 0;
    virtual void unpublish() = 0;

signals:
    void stateChanged(Platform::DnsSd::Publisher::State state);
    void registeredNameChanged(const QString &name);

protected:
    explicit Publisher(QObject *parent) : QObject(parent) {}
    void setState(State state, std::optional<DnsSdError> error = std::nullopt)
    {
        const bool changed = state != m_state || error != m_error;
        m_state = state;
        m_error = std::move(error);
        if (changed)
            emit stateChanged(state);
    }
    void setRegisteredName(const QString &name)
    {
        if (name == m_registeredName)
            return;
        m_registeredName = name;
        emit registeredNameChanged(name);
    }

private:
    State m_state = State::Idle;
    std::optional<DnsSdError> m_error;
    QString m_registeredName;
};

} // namespace Platform::DnsSd
