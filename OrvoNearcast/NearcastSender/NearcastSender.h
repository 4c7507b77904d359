#pragma once

#include "OrvoNearcast/AcceptPolicy.h"
#include "OrvoNearcast/NearcastConfig.h"
#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/NearcastReceiver/PeerInfo.h"
#include "OrvoNearcast/NearcastReceiver/UploadReceipt.h"
#include "OrvoNearcast/NearcastSender/DiscoveredPeer.h"
#include "OrvoNearcast/NearcastSender/HttpExchange.h"
#include "OrvoNearcast/NearcastSender/ResolvedAddress.h"
#include "OrvoNearcast/NearcastSender/SendProgress.h"
#include "OrvoNearcast/PairedPeer.h"
#include "OrvoNearcast/PairingPayload.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class QIODevice;

namespace Platform::DnsSd {
class Backend;
}

// The asking side of Nearcast: "/info", "/upload" in batches and "/pair" over plain HTTP/1.1,
// without cache, cookies or proxy. Each request runs on a worker thread of its own (libcurl),
// streaming a file body from disk, and reads at most replyLimit bytes of the answer. Every
// request carries "X-Nearcast-Auth" (the shared key, or a signature for a paired peer); every
// failure is a NearcastError. Lives on the main thread, where its results and progress arrive;
// several calls may run at once. A stop token ends a call: a running request is aborted, a
// resolution gives "Resolution cancelled.". Going away stops the sender's running requests.
class NearcastSender : public QObject {
    Q_OBJECT
public:
    using ProgressHandler = std::function<void(const SendProgress &)>;

    // backend: where peers' services are resolved; null for the system's.
    explicit NearcastSender(const NearcastConfig &config, Platform::DnsSd::Backend *backend = nullptr,
                            QObject *parent = nullptr);
    ~NearcastSender() override;

    // A reply (head and body) larger than this, declared or sent, fails the request.
    static constexpr qint64 replyLimit = HttpExchange::defaultReplyLimit;

    const NearcastConfig &config() const { return m_config; }
    // When true (the default) each upload carries the file's SHA-256. Read once per upload.
    bool includeChecksum = true;

    // Limits, injectable so that tests need not wait for the real ones. A request ends as "The
    // peer became unavailable during the transfer." when no byte has moved for requestTimeout,
    // or when it has run for overallTimeout. The idle limit is longer than the receiver's wait
    // for its user, so an answer given just inside that wait still reaches us.
    static constexpr std::chrono::milliseconds defaultRequestTimeout{90000};
    static constexpr std::chrono::milliseconds defaultOverallTimeout{std::chrono::hours(24 * 7)};
    std::chrono::milliseconds requestTimeout() const { return m_requestTimeout; }
    void setRequestTimeout(std::chrono::milliseconds timeout) { m_requestTimeout = timeout; }
    std::chrono::milliseconds overallTimeout() const { return m_overallTimeout; }
    void setOverallTimeout(std::chrono::milliseconds timeout) { m_overallTimeout = timeout; }
    // A small reply (peer information, a receipt, a pairing answer) must be complete within
    // replyTimeout of the request having gone out whole, or the request ends as "The peer became
    // unavailable during the transfer."; a peer that trickles its answer cannot hold a send for
    // days. Receipts and pairing answers may first wait for the peer's user: they get
    // decisionAllowance on top.
    static constexpr std::chrono::milliseconds defaultReplyTimeout{30000};
    std::chrono::milliseconds replyTimeout() const { return m_replyTimeout; }
    void setReplyTimeout(std::chrono::milliseconds timeout) { m_replyTimeout = timeout; }
    std::chrono::milliseconds decisionAllowance() const { return m_decisionAllowance; }
    void setDecisionAllowance(std::chrono::milliseconds allowance) { m_decisionAllowance = allowance; }
    std::chrono::milliseconds resolveTimeout() const { return m_resolveTimeout; }
    void setResolveTimeout(std::chrono::milliseconds timeout) { m_resolveTimeout = timeout; }
    Platform::DnsSd::Backend *backend() const { return m_backend; }

    // The paired record that applies to the peer: looked up only when the peer requires or
    // offers HMAC pairing.
    std::optional<PairedPeer> pairedPeer(const DiscoveredPeer &peer) const;

    QCoro::Task<PeerInfo> fetchInfo(ResolvedAddress address, std::optional<PairedPeer> paired, std::stop_token stop = {});
    // Checks the peer, resolves it, then asks it.
    QCoro::Task<PeerInfo> fetchInfo(DiscoveredPeer peer, std::stop_token stop = {});

    // Checks and resolves the peer, asks "/info" for its accept policy, then uploads the files
    // one after another as one batch. The first failure ends the send; files sent before it
    // stay with the peer. An empty list returns at once without touching the network.
    QCoro::Task<QList<UploadReceipt>> send(QList<QUrl> files, DiscoveredPeer peer, ProgressHandler progress = {},
                                           std::stop_token stop = {});
    QCoro::Task<UploadReceipt> send(QUrl file, DiscoveredPeer peer, ProgressHandler progress = {},
                                    std::stop_token stop = {});

    QCoro::Task<PairedPeer> pair(PairingPayload payload, DiscoveredPeer peer, std::stop_token stop = {});
    QCoro::Task<PairedPeer> pair(PairingPayload payload, ResolvedAddress address, std::stop_token stop = {});

    // The MIME type of the file's extension; "application/octet-stream" when it has none.
    static QString mimeType(const QUrl &file);
    // Lower-case hexadecimal SHA-256 of the file, read in 1 MiB chunks; nothing when it cannot
    // be opened. A read that fails part way throws NearcastError::transportFailure with the
    // "Can't read <name>. …" text: a digest of part of the file must never go out.
    static std::optional<QString> sha256Hex(const QUrl &file);
    // The same for what the device holds from its position on; nothing when a read fails.
    static std::optional<QString> sha256Hex(QIODevice &device);
    // Logs the error and turns it into a NearcastError.
    static NearcastError mapTransportError(const std::exception_ptr &error);

private:
    QCoro::Task<UploadReceipt> upload(QUrl file, int index, int count, QString batch, ResolvedAddress address,
                                      AcceptPolicy policy, std::optional<PairedPeer> paired, ProgressHandler progress,
                                      std::stop_token stop);
    struct Workers;
    // The "X-Nearcast-Auth" value; nothing when our own mode sends no key.
    std::optional<QByteArray> authorization(const QString &method, const QString &path,
                                            std::optional<qint64> contentLength,
                                            const std::optional<QString> &filename,
                                            const std::optional<PairedPeer> &paired) const;
    HttpExchange::Request makeRequest(const QUrl &url) const;
    // Runs the request on a worker and waits for it; a status other than 200 or a transport
    // error is thrown. bodyName: the file being sent, for the text of a failed read.
    QCoro::Task<QByteArray> perform(HttpExchange::Request request, std::stop_token stop, QString bodyName = {});
    static QUrl peerURL(const ResolvedAddress &address, const QString &path);

    NearcastConfig m_config;
    Platform::DnsSd::Backend *m_backend;
    std::shared_ptr<Workers> m_workers;
    std::chrono::milliseconds m_requestTimeout = defaultRequestTimeout;
    std::chrono::milliseconds m_overallTimeout = defaultOverallTimeout;
    std::chrono::milliseconds m_replyTimeout = defaultReplyTimeout;
    std::chrono::milliseconds m_decisionAllowance = NearcastProtocol::Timeout::decision;
    std::chrono::milliseconds m_resolveTimeout{10000};
};
