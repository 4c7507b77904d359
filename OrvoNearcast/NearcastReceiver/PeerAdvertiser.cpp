#include "OrvoNearcast/NearcastReceiver/PeerAdvertiser.h"

#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/TextBytes.h"

#include "Platform/DnsSd/Backend.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Hands over raw descriptors: each connection is served by blocking I/O on a thread of its own,
// so no QTcpSocket is made for it on the main thread.
//
// QTcpServer only listens here. Its own accept loop runs until the queue is empty, and peers that
// connect again as soon as they are refused keep it from ever being empty: the main thread, which
// also draws the window and answers the sessions, would never get back to its event loop. So the
// listener takes at most connectionsPerTurn connections, then lets the event loop turn.
class Listener final : public QTcpServer {
public:
    static constexpr int connectionsPerTurn = 16;

    std::function<void(qintptr)> onDescriptor;
    std::function<void(const QString &)> onFailure;

    bool listenOn(quint16 port)
    {
        if (!listen(QHostAddress::Any, port))
            return false;
        pauseAccepting(); // for good: QTcpServer's own notifier stays off
        m_ready = std::make_unique<QSocketNotifier>(socketDescriptor(), QSocketNotifier::Read);
        QObject::connect(m_ready.get(), &QSocketNotifier::activated, this, [this] { acceptSome(); });
        m_resume.setSingleShot(true);
        QObject::connect(&m_resume, &QTimer::timeout, this, [this] {
            if (m_ready)
                m_ready->setEnabled(true);
        });
        return true;
    }
    ~Listener() override { m_ready.reset(); }

private:
    void acceptSome()
    {
        const QPointer<Listener> alive(this);
        for (int taken = 0; taken < connectionsPerTurn; ++taken) {
            const int descriptor = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
            if (descriptor < 0) {
                const int error = errno;
                switch (error) {
                case EAGAIN:
#if EWOULDBLOCK != EAGAIN
                case EWOULDBLOCK:
#endif
                    return;
                case EINTR:
                case ECONNABORTED:
                case EPROTO:
                    continue; // that peer gave up before it was taken; the listener is fine
                case EMFILE:
                case ENFILE:
                case ENOBUFS:
                case ENOMEM:
                    // Out of descriptors or memory while many connections are open: waiting
                    // connections stay queued until sessions have ended.
                    m_ready->setEnabled(false);
                    m_resume.start(200);
                    return;
                default:
                    m_ready->setEnabled(false);
                    if (onFailure)
                        onFailure(QString::fromLocal8Bit(std::strerror(error)));
                    return;
                }
            }
            if (onDescriptor)
                onDescriptor(descriptor);
            else
                ::close(descriptor);
            if (!alive)
                return; // stopped by whoever took it
        }
    }

    std::unique_ptr<QSocketNotifier> m_ready;
    QTimer m_resume;
};

} // namespace

std::optional<quint16> PeerAdvertiser::State::port() const
{
    if (m_kind != Kind::ready)
        return std::nullopt;
    return m_port;
}

PeerAdvertiser::PeerAdvertiser(const NearcastConfig &config, Platform::DnsSd::Backend *backend, QObject *parent)
    : QObject(parent), m_config(config), m_backend(backend)
{
}

PeerAdvertiser::~PeerAdvertiser()
{
    // Closed before the publisher goes, so no connection arrives half torn down.
    m_listener.reset();
    m_publisher.reset();
}

Platform::DnsSd::ServiceDescription PeerAdvertiser::serviceDescription(const NearcastConfig &config, quint16 port)
{
    Platform::DnsSd::ServiceDescription description;
    description.name = NearcastProtocol::serviceInstanceName(config.deviceName, config.appName);
    description.type = NearcastProtocol::serviceType;
    description.port = port;
    description.txt = txtRecordEntries(config.txtRecord());
    return description;
}

Platform::DnsSd::TxtRecord PeerAdvertiser::txtRecordEntries(const QMap<QString, QString> &pairs)
{
    Platform::DnsSd::TxtRecord record;
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it) {
        const QByteArray key = it.key().toUtf8();
        const qsizetype room = maxTxtEntryBytes - key.size() - 1;
        if (room < 0)
            continue;
        QString value = it.value();
        if (TextBytes::utf8Length(value) > room) {
            if (it.key() == NearcastProtocol::TXTKey::accepts) {
                // Whole rules only: a rule cut short would name another type. Peers read the
                // full list from "/info".
                QStringList kept;
                for (const QString &rule : value.split(u',')) {
                    const QStringList candidate = kept + QStringList{rule};
                    if (TextBytes::utf8Length(candidate.join(u',')) > room)
                        break;
                    kept = candidate;
                }
                value = kept.join(u',');
            } else {
                value = TextBytes::cutToUTF8Bytes(value, room);
            }
            NearcastLog::info(NearcastLog::Category::advertise, [&] {
                return QStringLiteral("TXT entry \"%1\" cut to %2 bytes").arg(it.key()).arg(key.size() + 1 + TextBytes::utf8Length(value));
            });
        }
        record.entries.append(key + '=' + value.toUtf8());
    }
    return record;
}

void PeerAdvertiser::start()
{
    if (m_listener)
        return;
    publishState(State::starting());
    setLastError(std::nullopt);

    auto listener = std::make_unique<Listener>();
    if (!listener->listenOn(m_config.preferredPort)) {
        const QString description = listener->errorString();
        setLastError(description);
        publishState(State::failed(description));
        throw NearcastError::internalFailure(description);
    }
    const quint64 generation = ++m_generation;
    listener->onDescriptor = [this](qintptr descriptor) { takeConnection(descriptor); };
    listener->onFailure = [this](const QString &description) { listenerFailed(description); };
    const quint16 port = listener->serverPort();
    m_listener = std::move(listener);

    auto &backend = m_backend ? *m_backend : Platform::DnsSd::Backend::system();
    m_publisher = backend.createPublisher();
    connect(m_publisher.get(), &Platform::DnsSd::Publisher::registeredNameChanged, this, [this](const QString &name) {
        if (!name.isEmpty())
            setPublishedName(name);
    });
    connect(m_publisher.get(), &Platform::DnsSd::Publisher::stateChanged, this, &PeerAdvertiser::publisherChanged);
    m_publisher->publish(serviceDescription(m_config, port));

    // Readiness is told from the event loop, after start() has returned, as for any later event.
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            if (generation != m_generation || !m_listener)
                return;
            // Listening only: "advertising" is logged once the service is registered.
            const quint16 port = m_listener->serverPort() != 0 ? m_listener->serverPort() : m_config.preferredPort;
            publishState(State::ready(port));
        },
        Qt::QueuedConnection);
}

void PeerAdvertiser::stop()
{
    ++m_generation;
    m_listener.reset();
    if (m_publisher) {
        m_publisher->disconnect(this);
        m_publisher->unpublish();
        m_publisher.reset();
    }
    setPublishedName(std::nullopt);
    setRegistered(false);
    publishState(State::stopped());
}

void PeerAdvertiser::publisherChanged(Platform::DnsSd::Publisher::State state)
{
    using PublisherState = Platform::DnsSd::Publisher::State;
    const Platform::DnsSd::Publisher *publisher = m_publisher.get();
    if (!publisher)
        return;
    switch (state) {
    case PublisherState::Registered: {
        const QString name = publisher->registeredName().isEmpty()
            ? NearcastProtocol::serviceInstanceName(m_config.deviceName, m_config.appName)
            : publisher->registeredName();
        const quint16 port = m_listener ? m_listener->serverPort() : m_config.preferredPort;
        NearcastLog::info(NearcastLog::Category::advertise,
                          [&] { return QStringLiteral("advertising %1 on port %2").arg(name).arg(port); });
        setRegistered(true);
        break;
    }
    case PublisherState::Waiting:
        if (m_registered) {
            const QString why = publisher->error() ? publisher->error()->message
                                                   : QStringLiteral("the avahi daemon cannot be reached");
            NearcastLog::error(NearcastLog::Category::advertise,
                               [&] { return QStringLiteral("no longer advertised: ") + why; });
        }
        setRegistered(false);
        break;
    case PublisherState::Failed:
        setRegistered(false);
        listenerFailed(publisher->error() ? publisher->error()->message
                                          : QStringLiteral("The service could not be registered."));
        break;
    case PublisherState::Registering:
        // A new name or TXT record on its way; the registration that follows is logged.
        m_registered = false;
        break;
    case PublisherState::Idle:
        break;
    }
}

void PeerAdvertiser::setRegistered(bool registered)
{
    if (registered == m_registered && !registered)
        return;
    m_registered = registered;
    // Every registration is told, also one under the same name as before.
    emit registrationChanged();
}

void PeerAdvertiser::update(const NearcastConfig &config)
{
    m_config = config;
    if (m_listener && m_publisher)
        m_publisher->publish(serviceDescription(m_config, m_listener->serverPort()));
}

void PeerAdvertiser::listenerFailed(const QString &description)
{
    NearcastLog::error(NearcastLog::Category::advertise,
                       [&] { return QStringLiteral("listener failed: ") + description; });
    setLastError(description);
    publishState(State::failed(description));
}

void PeerAdvertiser::takeConnection(qintptr descriptor)
{
    std::unique_ptr<ConnectionIO> connection;
    try {
        connection = std::make_unique<ConnectionIO>(int(descriptor));
    } catch (const std::exception &) {
        return; // ConnectionIO has closed the descriptor
    }
    if (onIncomingConnection)
        onIncomingConnection(std::move(connection));
}

void PeerAdvertiser::publishState(const State &state)
{
    const bool changed = state != m_state;
    m_state = state;
    if (changed)
        emit stateChanged();
    if (onStateChange)
        onStateChange(state);
}

void PeerAdvertiser::setLastError(const std::optional<QString> &error)
{
    if (error == m_lastError)
        return;
    m_lastError = error;
    emit lastErrorChanged();
}

void PeerAdvertiser::setPublishedName(const std::optional<QString> &name)
{
    if (name == m_publishedName)
        return;
    m_publishedName = name;
    emit publishedNameChanged();
}
