#pragma once

#include "OrvoNearcast/NearcastConfig.h"
#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/NearcastReceiver/ReceivedFile.h"

#include <QObject>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace Platform::DnsSd {
class Backend;
}

// The application's one way into Nearcast: its configuration, the receiver that takes sites
// documents from nearby devices, and the location of the last document received, which the main
// window imports and then clears. Main thread only; the receiver's reports are moved here
// before they touch anything.
class NearcastService : public QObject {
    Q_OBJECT
public:
    // What the service needs of a receiver; tests hand in a fake.
    class Receiver {
    public:
        using FileReceived = std::function<void(const ReceivedFile &)>;
        using TransferFailed = std::function<void(const NearcastError &)>;

        // What became of the announcement on the network, on the main thread: registered under
        // a name, or not announced (the text says why).
        struct Advertisement {
            bool registered = false;
            QString text;
        };
        using AdvertisementChanged = std::function<void(const Advertisement &)>;

        virtual ~Receiver() = default;
        // Called from the receiver's own threads.
        virtual void setHandlers(FileReceived onFileReceived, TransferFailed onTransferFailed) = 0;
        // Told from start() on; a receiver that cannot tell never calls it.
        virtual void setAdvertisementHandler(AdvertisementChanged onChange) { (void)onChange; }
        // Creates the receive folder and starts advertising and listening; throws on failure.
        virtual void start() = 0;
    };
    using ReceiverFactory = std::function<std::unique_ptr<Receiver>(const NearcastConfig &)>;

    // The real receiver, announced through backend (null: the system's DNS-SD).
    static ReceiverFactory systemReceivers(Platform::DnsSd::Backend *backend = nullptr);

    // factory: the real receiver unless given; config: the application's unless given.
    explicit NearcastService(ReceiverFactory factory = {}, std::optional<NearcastConfig> config = std::nullopt,
                             QObject *parent = nullptr);
    ~NearcastService() override;

    // The application's configuration, built on first use and kept.
    const NearcastConfig &config();
    static NearcastConfig applicationConfig();

    // Starts the receiver unless one runs; a failure is logged, and the next call tries again.
    // "Nearcast advertising as …" is logged once the service is really registered on the network,
    // and a line at level error when it cannot be.
    void start();
    bool isRunning() const { return m_receiver != nullptr; }
    Receiver *receiver() const { return m_receiver.get(); }

    // The last sites document received and not yet taken.
    std::optional<QUrl> receivedFile() const { return m_receivedFile; }
    void setReceivedFile(const std::optional<QUrl> &url);

    // Routes the Nearcast module's own reports (its receiver's refusals and time-outs, the
    // sender's failures) into the application's log, under their "nearcast.…" categories.
    static void installLogHook();

    // The receiver's reports; safe to call from any thread.
    void handleReceivedFile(const ReceivedFile &file);
    static void handleTransferFailed(const NearcastError &error);

signals:
    // On the main thread, only on a real change; an empty URL when cleared.
    void receivedFileChanged(const QUrl &url);

private:
    void advertisementChanged(const Receiver::Advertisement &advertisement);

    ReceiverFactory m_factory;
    std::optional<NearcastConfig> m_config;
    std::unique_ptr<Receiver> m_receiver;
    std::optional<QUrl> m_receivedFile;
    std::optional<Receiver::Advertisement> m_lastAdvertisement;
    QTimer m_failureSummaries;
};
