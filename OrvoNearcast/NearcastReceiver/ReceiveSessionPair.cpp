/*
 * Enrols a new peer in one request, on the session's own thread: the body is read and parsed,
 * checked with the enrol secret and the replay cache, put to the user, stored, and answered with
 * the new key. Work on the receiver is queued through m_receiver to the main thread while this
 * thread waits for the result. A refusal leaves as a thrown NearcastError, and the reply is sent
 * only after the store has taken the peer.
 */
#include "OrvoNearcast/NearcastReceiver/ReceiveSession.h"

#include "OrvoNearcast/HTTPResponse.h"
#include "OrvoNearcast/NearcastConfig.h"
#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/NearcastReceiver/NearcastReceiver.h"
#include "OrvoNearcast/PairRequest.h"
#include "OrvoNearcast/PairResponse.h"
#include "OrvoNearcast/PairedPeerStore.h"
#include "OrvoNearcast/PairingAuthenticator.h"
#include "OrvoNearcast/PairingSecret.h"

#include <QDateTime>

namespace {

constexpr qint64 maxPairBodyBytes = 65535;

} // namespace

void ReceiveSession::handlePair(const HTTPRequestHead &head, const QByteArray &buffered, const NearcastConfig &config)
{
    if (m_receiver.isGone())
        throw NearcastError::notAccepting();
    if (config.pairingMode == PairingMode::off)
        throw NearcastError::notFound();
    const std::optional<qint64> contentLength = head.contentLength();
    // Checked before a byte of the body is read: 1 and 65535 pass, while 0, 65536 and an absent
    // length are refused.
    if (!contentLength || *contentLength < 1 || *contentLength > maxPairBodyBytes)
        throw NearcastError::badRequest(QStringLiteral("Missing or implausible Content-Length for /pair."));
    const QByteArray body = readBody(*contentLength, buffered);
    const std::optional<PairRequest> request = PairRequest::fromJson(body);
    if (!request)
        throw NearcastError::badRequest(QStringLiteral("Malformed pairing request."));

    QString enrolSecret;
    try {
        // No deadline is given, so this wait ends when the job has run or the receiver goes away.
        enrolSecret = m_receiver.call<QString>([](NearcastReceiver &receiver) { return receiver.enrolSecret(); });
    } catch (const ReceiverLink::Gone &) {
        throw NearcastError::notAccepting();
    }

    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Looked up here but acted on only after the authenticator has passed the request, so a caller
    // that fails the check is not told that the peer is already paired.
    const bool wasPaired = config.pairedPeers && config.pairedPeers->peer(request->peerId).has_value();
    ReplayCache *replay = m_receiver.replay();
    if (!replay)
        throw NearcastError::notAccepting();
    PairingAuthenticator::checkPairRequest(head, *request, enrolSecret, *replay, now);
    if (wasPaired)
        throw NearcastError::alreadyPaired();

    // From here on the work is this side's: asking the user, storing the peer, answering.
    m_progress->enter(ConnectionProgress::Stage::working);
    const std::optional<bool> agreed =
        decide([request = *request](NearcastReceiver &receiver, std::stop_token giveUp) {
            return receiver.decidePairing(request, std::move(giveUp));
        });
    // No answer in time, a receiver gone meanwhile and a plain no all end as declined here; an
    // upload tells the time-out apart.
    if (!agreed || !*agreed)
        throw NearcastError::declined();

    PairedPeer paired;
    try {
        // Lookup, key creation and upsert run in one job on the main thread, so no other queued
        // job can come between them. The store is taken afresh from the receiver, since the user's
        // answer may have taken a while. Errors thrown inside come back out of call() on this
        // thread.
        paired = m_receiver.call<PairedPeer>([request = *request](NearcastReceiver &receiver) {
            const std::shared_ptr<PairedPeerStore> store = receiver.config().pairedPeers;
            if (!store)
                throw NearcastError::internalFailure(QStringLiteral("Could not store the paired peer."));
            // Two requests for one new peer may both have come this far: the first one pairs.
            if (store->peer(request.peerId))
                throw NearcastError::alreadyPaired();
            const PairedPeer peer{request.peerId, PairingSecret::randomToken(), request.name, request.app,
                                  QDateTime::currentDateTimeUtc()};
            // A key the peer would be told of but we could not keep would fail every later request.
            if (!store->upsert(peer))
                throw NearcastError::internalFailure(QStringLiteral("Could not store the paired peer."));
            if (receiver.onPeerPaired)
                receiver.onPeerPaired(peer);
            return peer;
        });
    } catch (const ReceiverLink::Gone &) {
        throw NearcastError::notAccepting();
    }

    NearcastLog::info(NearcastLog::Category::pairing, [&] {
        return QStringLiteral("enrolled ") + request->name + QStringLiteral(" (") + request->peerId + u')';
    });
    // The time goes out in seconds with a fraction: 1500 ms becomes 1.5.
    const PairResponse response{NearcastProtocol::version, config.peerID, config.deviceName, paired.deviceKey,
                                double(paired.pairedAt.toMSecsSinceEpoch()) / 1000.0};
    sendReply(HTTPResponse::json(response));
}
