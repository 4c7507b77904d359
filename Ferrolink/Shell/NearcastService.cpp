#include "Ferrolink/Shell/NearcastService.h"

#include "FerrolinkKit/SiteDocument.h"
#include "OrvoLog/Log.h"
#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/NearcastReceiver/NearcastReceiver.h"
#include "OrvoNearcast/NearcastReceiver/RefusalLog.h"
#include "Platform/DnsSd/Backend.h"

#include <QCoreApplication>
#include <QPointer>

#include <filesystem>

namespace {

const QString category = QStringLiteral("app");

class SystemReceiver final : public NearcastService::Receiver {
public:
    SystemReceiver(const NearcastConfig &config, Platform::DnsSd::Backend *backend)
        : m_backend(backend), m_receiver(config, backend)
    {
    }

    void setHandlers(FileReceived onFileReceived, TransferFailed onTransferFailed) override
    {
        m_receiver.onFileReceived = std::move(onFileReceived);
        m_receiver.onTransferFailed = std::move(onTransferFailed);
    }
    void setAdvertisementHandler(AdvertisementChanged onChange) override { m_onAdvertisement = std::move(onChange); }

    void start() override
    {
        m_receiver.start();
        // Listening is not being found: the service counts as advertised once the daemon has
        // registered it, under the name it got.
        PeerAdvertiser &advertiser = m_receiver.advertiser();
        // Every registration is told, also one under the same name after the daemon came back,
        // and so is every loss.
        QObject::connect(&advertiser, &PeerAdvertiser::registrationChanged, &m_receiver, [this] {
            const PeerAdvertiser &advertiser = m_receiver.advertiser();
            if (advertiser.isRegistered())
                tell({true, advertiser.publishedName().value_or(NearcastProtocol::serviceInstanceName(
                                m_receiver.config().deviceName, m_receiver.config().appName))});
            else if (advertiser.state().kind() != PeerAdvertiser::State::Kind::failed)
                tell({false, daemonMissing()});
        });
        QObject::connect(&advertiser, &PeerAdvertiser::stateChanged, &m_receiver, [this] {
            const PeerAdvertiser::State state = m_receiver.advertiser().state();
            if (state.kind() == PeerAdvertiser::State::Kind::failed)
                tell({false, state.errorDescription()});
        });
        Platform::DnsSd::Backend &backend = m_backend ? *m_backend : Platform::DnsSd::Backend::system();
        const auto tellIfDaemonAway = [this, &backend] {
            if (backend.daemonState() != Platform::DnsSd::Backend::DaemonState::Running)
                tell({false, daemonMissing()});
        };
        QObject::connect(&backend, &Platform::DnsSd::Backend::daemonStateChanged, &m_receiver, tellIfDaemonAway);
        // The state at the start is told from the event loop, as every later change is.
        QMetaObject::invokeMethod(&m_receiver, tellIfDaemonAway, Qt::QueuedConnection);
    }

private:
    static QString daemonMissing()
    {
        return QStringLiteral("The avahi daemon is not running, so nearby devices can\u2019t find this one.");
    }

    void tell(const Advertisement &advertisement)
    {
        if (m_onAdvertisement)
            m_onAdvertisement(advertisement);
    }

    Platform::DnsSd::Backend *m_backend;
    NearcastReceiver m_receiver;
    AdvertisementChanged m_onAdvertisement;
};

// The application's line of each failed transfer, a few a minute of each kind: the receiver's
// own lines name the peers, and those are bounded per peer.
RefusalLog &transferFailures()
{
    static RefusalLog log([](const QString &line) { Log::shared().error(category, line); }, RefusalLog::Limits(), {},
                          [](const QString &code, qint64 count) {
                              return QStringLiteral("Nearcast: %1 more failed transfers (%2) left out").arg(count).arg(code);
                          });
    return log;
}

// The user-facing text of what a receiver's start threw.
QString startFailureText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const NearcastError &error) {
        return error.description();
    } catch (const std::filesystem::filesystem_error &error) {
        return QStringLiteral("The folder \u201c%1\u201d couldn\u2019t be created: %2.")
            .arg(QString::fromStdString(error.path1().string()), QString::fromStdString(error.code().message()));
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("Unknown error.");
    }
}

// From any thread: the log line and the hand-off happen on the main thread. The service is held
// weakly: a file that arrives as it goes away is only logged.
void deliverReceivedFile(const QPointer<NearcastService> &service, const ReceivedFile &file)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [service, file] {
            const bool named = file.senderName && !file.senderName->trimmed().isEmpty();
            Log::shared().info(category, QStringLiteral("Nearcast received %1 from %2")
                                             .arg(file.savedAs, named ? *file.senderName
                                                                      : QStringLiteral("an unknown peer")));
            if (service)
                service->setReceivedFile(file.url);
        },
        Qt::QueuedConnection);
}

} // namespace

NearcastService::NearcastService(ReceiverFactory factory, std::optional<NearcastConfig> config, QObject *parent)
    : QObject(parent), m_factory(std::move(factory)), m_config(std::move(config))
{
    // What was left out of the log is told within a minute or so.
    m_failureSummaries.setInterval(std::chrono::seconds(60));
    connect(&m_failureSummaries, &QTimer::timeout, this, [] { transferFailures().flush(); });
    m_failureSummaries.start();
    // Before the configuration is built: it reports a receive folder it had to fall back from.
    installLogHook();
}

void NearcastService::installLogHook()
{
    NearcastLog::setHandler([](NearcastLogLevel level, const QString &nearcastCategory, const QString &message) {
        switch (level) {
        case NearcastLogLevel::debug:
            Log::shared().debug(nearcastCategory, message);
            break;
        case NearcastLogLevel::info:
            Log::shared().info(nearcastCategory, message);
            break;
        case NearcastLogLevel::error:
            Log::shared().error(nearcastCategory, message);
            break;
        }
    });
}

// The receiver goes first: it waits for its serving threads, which may still report to us.
NearcastService::~NearcastService()
{
    m_receiver.reset();
    transferFailures().flush();
}

NearcastService::ReceiverFactory NearcastService::systemReceivers(Platform::DnsSd::Backend *backend)
{
    return [backend](const NearcastConfig &config) { return std::make_unique<SystemReceiver>(config, backend); };
}

NearcastConfig NearcastService::applicationConfig()
{
    return NearcastConfig(QStringLiteral("Ferrolink"),
                          {.accepts = AcceptPolicy::parsing(u'.' + SiteDocument::fileExtension),
                           .acceptMode = PeerAcceptMode::automatic,
                           .maxFileSize = 1'000'000,
                           .maxBatchFiles = 32,
                           .authMode = PeerAuthMode::psk(),
                           .preferredPort = 0});
}

const NearcastConfig &NearcastService::config()
{
    if (!m_config)
        m_config = applicationConfig();
    return *m_config;
}

void NearcastService::start()
{
    if (m_receiver)
        return;
    const NearcastConfig &configuration = config();
    std::unique_ptr<Receiver> receiver =
        m_factory ? m_factory(configuration) : std::make_unique<SystemReceiver>(configuration, nullptr);
    const QPointer<NearcastService> self(this);
    receiver->setHandlers([self](const ReceivedFile &file) { deliverReceivedFile(self, file); },
                          &NearcastService::handleTransferFailed);
    receiver->setAdvertisementHandler([self](const Receiver::Advertisement &advertisement) {
        if (self)
            self->advertisementChanged(advertisement);
    });
    try {
        receiver->start();
    } catch (...) {
        Log::shared().error(category, QStringLiteral("Nearcast failed to start: ")
                                          + startFailureText(std::current_exception()));
        return;
    }
    m_receiver = std::move(receiver);
}

void NearcastService::advertisementChanged(const Receiver::Advertisement &advertisement)
{
    // Each change once: a daemon that stays away is not reported again and again.
    if (m_lastAdvertisement && m_lastAdvertisement->registered == advertisement.registered
        && m_lastAdvertisement->text == advertisement.text)
        return;
    m_lastAdvertisement = advertisement;
    if (advertisement.registered)
        Log::shared().info(category, QStringLiteral("Nearcast advertising as ") + advertisement.text);
    else
        Log::shared().error(category, QStringLiteral("Nearcast is not advertised: ") + advertisement.text);
}

void NearcastService::setReceivedFile(const std::optional<QUrl> &url)
{
    if (url == m_receivedFile)
        return;
    m_receivedFile = url;
    emit receivedFileChanged(url.value_or(QUrl()));
}

void NearcastService::handleReceivedFile(const ReceivedFile &file)
{
    deliverReceivedFile(QPointer<NearcastService>(this), file);
}

void NearcastService::handleTransferFailed(const NearcastError &error)
{
    // Logging is safe from any thread.
    transferFailures().write(error.code(),
                             [&] { return QStringLiteral("Nearcast transfer failed: ") + error.plainDescription(); });
}
