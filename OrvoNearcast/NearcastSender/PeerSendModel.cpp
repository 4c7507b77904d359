/*
 * Runs each send as a detached coroutine and condenses its stages into one phase. send() stops the
 * previous run, takes a new generation and stop token, then resolves the peer, fetches its info
 * and uploads the files. A result reaches the phase only while its generation is the current one
 * and no stop was requested. The status getters compute their answers from the phase alone, so
 * they hold no state that could drift from it.
 */
#include "OrvoNearcast/NearcastSender/PeerSendModel.h"

#include "OrvoNearcast/NearcastSender/ServiceResolver.h"

#include <QPointer>

#include <algorithm>

PeerSendModel::Phase PeerSendModel::Phase::sending(const SendProgress &progress)
{
    Phase phase(Kind::sending);
    phase.m_progress = progress;
    return phase;
}

PeerSendModel::Phase PeerSendModel::Phase::finished(const QList<UploadReceipt> &receipts)
{
    Phase phase(Kind::finished);
    phase.m_receipts = receipts;
    return phase;
}

PeerSendModel::Phase PeerSendModel::Phase::failed(const NearcastError &error)
{
    Phase phase(Kind::failed);
    phase.m_error = error;
    return phase;
}

// Compares just the payload that belongs to the shared kind. setPhase() relies on this to decide
// whether there is anything to announce.
bool operator==(const PeerSendModel::Phase &a, const PeerSendModel::Phase &b)
{
    using Kind = PeerSendModel::Phase::Kind;
    if (a.m_kind != b.m_kind)
        return false;
    switch (a.m_kind) {
    case Kind::sending: return a.m_progress == b.m_progress;
    case Kind::finished: return a.m_receipts == b.m_receipts;
    case Kind::failed: return a.m_error == b.m_error;
    default: return true;
    }
}

PeerSendModel::PeerSendModel(const NearcastConfig &config, Platform::DnsSd::Backend *backend, QObject *parent)
    : PeerSendModel(std::make_shared<NearcastSender>(config, backend), parent)
{
}

PeerSendModel::PeerSendModel(std::shared_ptr<NearcastSender> sender, QObject *parent)
    : QObject(parent), m_sender(std::move(sender))
{
}

// Destroying a std::stop_source requests no stop, so the coroutine runs on with its own token and
// its share of the sender.
PeerSendModel::~PeerSendModel() = default;

bool PeerSendModel::isBusy() const
{
    switch (m_phase.kind()) {
    case Phase::Kind::resolving:
    case Phase::Kind::awaitingPeerDecision:
    case Phase::Kind::sending:
        return true;
    default:
        return false;
    }
}

std::optional<double> PeerSendModel::progressFraction() const
{
    if (m_phase.kind() != Phase::Kind::sending)
        return std::nullopt;
    const SendProgress p = m_phase.progress();
    // A file of unknown size counts as 0 until the next one starts, which also avoids a division
    // by zero.
    const double part = p.byteCount > 0 ? double(p.bytesSent) / double(p.byteCount) : 0.0;
    // Each file weighs the same whatever its size: file 2 of 4 with 50 of 100 bytes sent gives 1/4
    // * (1 + 0.5) = 0.375. The max() covers a report whose fileCount is still 0.
    return (1.0 / double(std::max(p.fileCount, 1))) * (double(p.fileIndex - 1) + part);
}

std::optional<QString> PeerSendModel::statusText() const
{
    switch (m_phase.kind()) {
    case Phase::Kind::idle:
        return std::nullopt;
    case Phase::Kind::resolving:
        return QStringLiteral("Locating peer\u2026");
    case Phase::Kind::awaitingPeerDecision:
        return QStringLiteral("Waiting for the other device to accept\u2026");
    case Phase::Kind::sending: {
        const SendProgress p = m_phase.progress();
        if (p.fileCount <= 1)
            return QStringLiteral("Sending %1\u2026").arg(p.filename);
        return QStringLiteral("Sending %1 (%2 of %3)\u2026").arg(p.filename).arg(p.fileIndex).arg(p.fileCount);
    }
    case Phase::Kind::finished: {
        const QList<UploadReceipt> receipts = m_phase.receipts();
        if (receipts.size() == 1)
            return QStringLiteral("Sent as %1.").arg(receipts.first().savedAs);
        return QStringLiteral("Sent %1 files.").arg(receipts.size());
    }
    case Phase::Kind::failed:
        return m_phase.error() ? m_phase.error()->message() : QString();
    }
    return std::nullopt;
}

void PeerSendModel::send(const QList<QUrl> &files, const DiscoveredPeer &peer)
{
    // Must come before the generation is read below: it raises the number, which makes the
    // previous run stale.
    cancel();
    setPhase(Phase::resolving());
    // A stopped source stays stopped, so without a new one this run would be cancelled from the
    // start.
    m_stop = std::stop_source();
    const quint64 generation = m_generation;

    // Detached: the model may go away meanwhile; the sender stays until the send ends.
    auto run = [](QPointer<PeerSendModel> self, std::shared_ptr<NearcastSender> sender, QList<QUrl> files,
                  DiscoveredPeer peer, quint64 generation, std::stop_token stop) -> QCoro::Task<void> {
        // The null check comes first because the model may have been destroyed during any
        // co_await.
        auto current = [self, generation, stop] {
            return self && self->m_generation == generation && !stop.stop_requested();
        };
        try {
            peer.ensureCompatible();
            auto resolving = ServiceResolver::resolve(peer.endpoint(), sender->resolveTimeout(), stop, sender->backend());
            const ResolvedAddress address = co_await resolving;
            auto asking = sender->fetchInfo(address, sender->pairedPeer(peer), stop);
            const PeerInfo info = co_await asking;
            if (!current())
                co_return;
            // In other modes the phase stays at resolving until the first progress report.
            if (info.acceptMode == QStringLiteral("prompt"))
                self->setPhase(Phase::awaitingPeerDecision());
            auto progress = [current, self](const SendProgress &report) {
                if (current())
                    self->setPhase(Phase::sending(report));
            };
            auto sending = sender->send(files, peer, progress, stop);
            const QList<UploadReceipt> receipts = co_await sending;
            if (current())
                self->setPhase(Phase::finished(receipts));
        } catch (const NearcastError &error) {
            // A cancelled run also ends here with an error, which is dropped because its stop was
            // requested.
            if (current())
                self->setPhase(Phase::failed(error));
        } catch (const std::exception &error) {
            if (current())
                self->setPhase(Phase::failed(NearcastError::transportFailure(QString::fromUtf8(error.what()))));
        }
    };
    // Everything is passed as a parameter and nothing captured: parameters are copied into the
    // coroutine frame, while the closure is gone once send() returns.
    run(QPointer<PeerSendModel>(this), m_sender, files, peer, generation, m_stop.get_token());
}

void PeerSendModel::cancel()
{
    // Stop callbacks may run inside this call; current() is already false for them because the
    // stop counts as requested by then.
    m_stop.request_stop();
    ++m_generation;
}

void PeerSendModel::reset()
{
    cancel();
    setPhase(Phase::idle());
}

void PeerSendModel::setPhase(const Phase &phase)
{
    if (phase == m_phase)
        return;
    // Stored before the signal, so a slot that reads phase() sees the new value.
    m_phase = phase;
    emit phaseChanged();
}
