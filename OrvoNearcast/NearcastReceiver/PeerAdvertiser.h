#pragma once

#include "OrvoNearcast/ConnectionIO.h"
#include "OrvoNearcast/NearcastConfig.h"

#include "Platform/DnsSd/Publisher.h"
#include "Platform/DnsSd/TxtRecord.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QTcpServer;

namespace Platform::DnsSd {
class Backend;
}

// Makes this device reachable: a TCP listener on the main thread, announced over DNS-SD as
// "_orvonearcast._tcp" with the configuration's instance name and TXT record. Every accepted
// connection goes to onIncomingConnection, on the main thread.
class PeerAdvertiser : public QObject {
    Q_OBJECT
public:
    class State {
    public:
        enum class Kind { ready, failed, stopped, starting };

        State() = default;
        static State ready(quint16 port) { return State(Kind::ready, port); }
        static State failed(const QString &description) { return State(Kind::failed, 0, description); }
        static State stopped() { return State(Kind::stopped); }
        static State starting() { return State(Kind::starting); }

        Kind kind() const { return m_kind; }
        // The port of a ready state.
        std::optional<quint16> port() const;
        // The error description of a failed state.
        QString errorDescription() const { return m_description; }

        friend bool operator==(const State &, const State &) = default;

    private:
        explicit State(Kind kind, quint16 port = 0, QString description = {})
            : m_kind(kind), m_port(port), m_description(std::move(description))
        {
        }
        Kind m_kind = Kind::stopped;
        quint16 m_port = 0;
        QString m_description;
    };

    using ConnectionHandler = std::function<void(std::unique_ptr<ConnectionIO> connection)>;

    // backend: where the service is announced; null for the system's (made on first start()).
    explicit PeerAdvertiser(const NearcastConfig &config, Platform::DnsSd::Backend *backend = nullptr,
                            QObject *parent = nullptr);
    ~PeerAdvertiser() override;

    State state() const { return m_state; }
    std::optional<QString> lastError() const { return m_lastError; }
    // The instance name the service is announced under, once registered; it differs from the
    // configured one when that was taken on the network.
    std::optional<QString> publishedName() const { return m_publishedName; }
    // Whether the service is registered on the network now: listening is not being found.
    bool isRegistered() const { return m_registered; }
    std::optional<quint16> port() const { return m_state.port(); }
    const NearcastConfig &config() const { return m_config; }
    bool hasListener() const { return m_listener != nullptr; }

    // Told of every state published, right after it is published.
    std::function<void(const State &)> onStateChange;
    // Takes each new connection; without it, connections are closed at once.
    ConnectionHandler onIncomingConnection;

    // Listens on config().preferredPort (0: any free port) and announces the service; ready is
    // reported afterwards, from the event loop. Throws NearcastError::internalFailure with the
    // system's description when the port cannot be listened on. Does nothing while a listener
    // exists, a failed one included.
    void start();
    // Closes the listener and withdraws the service.
    void stop();
    // Keeps the configuration and, with a listener, announces the new name and TXT record on
    // the same port.
    void update(const NearcastConfig &config);

    // The service of a configuration on a port.
    static Platform::DnsSd::ServiceDescription serviceDescription(const NearcastConfig &config, quint16 port);
    // One "key=value" entry per pair, in key order, each within the 255 bytes DNS-SD allows:
    // a longer value is cut on a character boundary ("accepts" after its last whole rule), so
    // that a long device name or accept list never stops the announcement.
    static Platform::DnsSd::TxtRecord txtRecordEntries(const QMap<QString, QString> &pairs);
    static constexpr qsizetype maxTxtEntryBytes = 255;

signals:
    void stateChanged();
    void lastErrorChanged();
    void publishedNameChanged();
    // The service was registered (again) or its registration was lost; see isRegistered().
    void registrationChanged();

private:
    void publishState(const State &state);
    void setLastError(const std::optional<QString> &error);
    void setPublishedName(const std::optional<QString> &name);
    void publisherChanged(Platform::DnsSd::Publisher::State state);
    void setRegistered(bool registered);
    void listenerFailed(const QString &description);
    void takeConnection(qintptr descriptor);

    NearcastConfig m_config;
    Platform::DnsSd::Backend *m_backend = nullptr;
    State m_state;
    std::optional<QString> m_lastError;
    std::optional<QString> m_publishedName;
    bool m_registered = false;
    std::unique_ptr<QTcpServer> m_listener;
    std::unique_ptr<Platform::DnsSd::Publisher> m_publisher;
    quint64 m_generation = 0; // tells a late event of an earlier listener from the current one's
};
