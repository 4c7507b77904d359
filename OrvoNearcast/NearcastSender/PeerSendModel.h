#pragma once

#include "OrvoNearcast/NearcastConfig.h"
#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/NearcastReceiver/UploadReceipt.h"
#include "OrvoNearcast/NearcastSender/DiscoveredPeer.h"
#include "OrvoNearcast/NearcastSender/NearcastSender.h"
#include "OrvoNearcast/NearcastSender/SendProgress.h"

#include <QList>
#include <QObject>
#include <QUrl>

#include <memory>
#include <optional>
#include <stop_token>

namespace Platform::DnsSd {
class Backend;
}

// One user-started send of files to a peer, published as a single phase. Main thread only; at
// most one send at a time: a new send replaces the running one, whose late results and progress
// are dropped. A send that is running when the model goes away still ends on the peer.
class PeerSendModel : public QObject {
    Q_OBJECT
public:
    class Phase {
    public:
        enum class Kind { idle, resolving, awaitingPeerDecision, sending, finished, failed };

        static Phase idle() { return Phase(Kind::idle); }
        static Phase resolving() { return Phase(Kind::resolving); }
        static Phase awaitingPeerDecision() { return Phase(Kind::awaitingPeerDecision); }
        static Phase sending(const SendProgress &progress);
        static Phase finished(const QList<UploadReceipt> &receipts);
        static Phase failed(const NearcastError &error);

        Kind kind() const { return m_kind; }
        // The payload of sending, finished and failed; empty otherwise.
        SendProgress progress() const { return m_progress; }
        QList<UploadReceipt> receipts() const { return m_receipts; }
        std::optional<NearcastError> error() const { return m_error; }

        friend bool operator==(const Phase &a, const Phase &b);

    private:
        explicit Phase(Kind kind) : m_kind(kind) {}
        Kind m_kind;
        SendProgress m_progress;
        QList<UploadReceipt> m_receipts;
        std::optional<NearcastError> m_error;
    };

    // backend: where peers are resolved; null for the system's.
    explicit PeerSendModel(const NearcastConfig &config, Platform::DnsSd::Backend *backend = nullptr,
                           QObject *parent = nullptr);
    explicit PeerSendModel(std::shared_ptr<NearcastSender> sender, QObject *parent = nullptr);
    ~PeerSendModel() override;

    Phase phase() const { return m_phase; }
    NearcastSender &sender() const { return *m_sender; }

    bool isBusy() const;
    // Only while sending: the share of the whole batch sent, from the current file's bytes.
    std::optional<double> progressFraction() const;
    std::optional<QString> statusText() const;

    // Starts a send and returns at once; the outcome arrives through phase().
    void send(const QList<QUrl> &files, const DiscoveredPeer &peer);
    // Stops the running send; the phase stays as it is.
    void cancel();
    // cancel(), then idle.
    void reset();

signals:
    void phaseChanged();

private:
    void setPhase(const Phase &phase);

    std::shared_ptr<NearcastSender> m_sender;
    Phase m_phase = Phase::idle();
    std::stop_source m_stop;
    quint64 m_generation = 0; // the send whose results may still reach the phase
};
