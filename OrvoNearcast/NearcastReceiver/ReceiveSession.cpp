#include "OrvoNearcast/NearcastReceiver/ReceiveSession.h"

#include "OrvoNearcast/HTTPMessage.h"
#include "OrvoNearcast/HTTPParseError.h"
#include "OrvoNearcast/HTTPResponse.h"
#include "OrvoNearcast/NearcastConfig.h"
#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/NearcastReceiver/NearcastReceiver.h"
#include "OrvoNearcast/NearcastReceiver/PeerInfo.h"
#include "OrvoNearcast/NearcastReceiver/RefusalLog.h"
#include "OrvoNearcast/PairedPeerStore.h"
#include "OrvoNearcast/PairingAuthenticator.h"
#include "OrvoNearcast/ReplayCache.h"
#include "OrvoNearcast/TimeoutError.h"

#include <QDateTime>

#include <algorithm>
#include <limits>

namespace {

// Stands in for a configuration that carries no store: nobody is paired.
class NoPairedPeers final : public PairedPeerStore {
public:
    std::optional<PairedPeer> peer(const QString &) const override { return std::nullopt; }
    QList<PairedPeer> all() const override { return {}; }
    bool upsert(const PairedPeer &) override { return false; }
    bool remove(const QString &) override { return false; }
    void removeAll() override {}
};

HTTPResponse errorReplyWith(qint64 status, const QString &code, const QString &message)
{
    return HTTPResponse(NearcastError::remote(int(status), code, message));
}

} // namespace

ReceiveSession::ReceiveSession(std::shared_ptr<ConnectionIO> connection, ReceiverLink receiver, ReceiverTimeLimits limits,
                               QString peer, QString host, std::shared_ptr<ConnectionProgress> progress)
    : m_connection(std::move(connection))
    , m_progress(progress ? std::move(progress) : std::make_shared<ConnectionProgress>())
    , m_receiver(std::move(receiver))
    , m_limits(limits)
    , m_peer(std::move(peer))
    , m_host(host.isEmpty() ? m_peer : std::move(host))
{
}

void ReceiveSession::logRefusal(const std::function<QString()> &line) const noexcept
{
    try {
        if (!NearcastLog::hasHandler())
            return;
        if (RefusalLog *refusals = m_receiver.refusals())
            refusals->write(m_host, line);
        else
            NearcastLog::error(NearcastLog::Category::receive, line);
    } catch (...) {
    }
}

void ReceiveSession::run() noexcept
{
    // How the connection ends: after an answer the peer gets a moment to take it while what it
    // still sends is drained; a broken or stalled connection is closed at once.
    bool graceful = true;
    try {
        m_connection->waitUntilReady();
        const RequestHead request = readRequestHead();
        if (request.head.isChunked())
            m_bodyDeclared = std::numeric_limits<qint64>::max();
        else
            m_bodyDeclared = std::max<qint64>(0, request.head.contentLength().value_or(0));
        m_bodyTaken = request.buffered.size();
        m_progress->enter(ConnectionProgress::Stage::checking);
        route(request.head, request.buffered);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // Whether the peer left its request unfinished: it hung up, stalled or was cut off while
        // its head or its body was still coming.
        const ConnectionProgress::Stage stage = m_progress->at().stage;
        const bool waitingForPeer = stage == ConnectionProgress::Stage::head || stage == ConnectionProgress::Stage::body;
        if (const std::optional<HTTPResponse> reply = errorReply(failure))
            sendReply(*reply);
        try {
            std::rethrow_exception(failure);
        } catch (const ProbeConnection &) {
            m_progress->abandon();
            graceful = false;
        } catch (const NearcastError &error) {
            using Case = NearcastError::Case;
            if (waitingForPeer
                && (error.errorCase() == Case::truncated || error.errorCase() == Case::transportFailure
                    || error.errorCase() == Case::badRequest))
                m_progress->abandon();
            if (m_connection->wasEvicted()) {
                // Its place went to another peer; admission has said so.
                graceful = false;
            } else if (error.errorCase() == NearcastError::Case::unauthorized) {
                // Not reported: a wrong key is the peer's affair, not a failed transfer. But a
                // peer trying keys is worth a line.
                logRefusal([&] {
                    return QStringLiteral("refused a request from %1: %2 (%3): %4")
                        .arg(m_peer, error.code())
                        .arg(error.httpStatus())
                        .arg(error.message());
                });
            } else {
                reportFailure(error);
            }
            graceful = graceful && error.errorCase() != NearcastError::Case::transportFailure;
        } catch (const HTTPParseError &) {
            logRefusal([this] {
                return QStringLiteral("refused a malformed request from %1 (400): Malformed HTTP request.").arg(m_peer);
            });
        } catch (const Nearcast::TimeoutError &) {
            if (waitingForPeer)
                m_progress->abandon();
            graceful = false;
            logRefusal([this] {
                return QStringLiteral("timed out waiting for the request from %1; closed").arg(m_peer);
            });
        } catch (...) {
        }
    }
    try {
        if (graceful && !m_receiver.isGone())
            closeAfterReply();
        else
            m_connection->close();
    } catch (...) {
        m_connection->close();
    }
}

void ReceiveSession::closeAfterReply()
{
    // Closing with input unread would reset the connection, and a peer that has not yet read
    // the reply would lose it; so what still comes is read and dropped, but only briefly: a
    // refused sender must not keep its place for the whole of its body.
    m_progress->enter(ConnectionProgress::Stage::closing);
    const qint64 owed = std::max<qint64>(0, m_bodyDeclared - m_bodyTaken);
    const ConnectionIO::Drain drain = m_connection->closeGracefully(m_limits.drainTime, m_limits.drainBytes);
    if (lingered(drain, owed, m_limits))
        m_progress->linger();
    const qint64 dropped = drain.bytes;
    // After a refusal that is most likely the refused body; after an answer, requests the peer
    // sent behind its first one, which its answer's "Connection: close" leaves unanswered. A
    // peer that sends them expecting answers is told why in the log.
    if (m_progress->at().succeeded && m_afterRequest + dropped > 0) {
        logRefusal([&] {
            return QStringLiteral("closed the connection from %1 after answering its request: one request per "
                                  "connection, so the %2 bytes it sent after that request went unanswered")
                .arg(m_peer)
                .arg(m_afterRequest + dropped);
        });
    }
}

bool ReceiveSession::lingered(const ConnectionIO::Drain &drain, qint64 owed, const ReceiverTimeLimits &limits)
{
    using End = ConnectionIO::Drain::End;
    switch (drain.end) {
    case End::peerClosed:
    case End::cut:
        return false;
    case End::full:
        return drain.bytes > owed;
    case End::timeUp:
        if (drain.bytes >= owed)
            return true; // all it owed came (or more), and it stayed on
        return drain.bytes * 1000 < limits.usefulBodyRate * qint64(limits.drainTime.count());
    }
    return false;
}

std::optional<HTTPResponse> ReceiveSession::errorReply(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ProbeConnection &) {
        return std::nullopt;
    } catch (const NearcastError &error) {
        // A broken connection (status 0) has nobody to answer, and no status line for it.
        if (error.httpStatus() <= 0)
            return std::nullopt;
        return HTTPResponse(error);
    } catch (const HTTPParseError &) {
        return errorReplyWith(400, QStringLiteral("bad_request"), QStringLiteral("Malformed HTTP request."));
    } catch (const Nearcast::TimeoutError &) {
        return errorReplyWith(400, QStringLiteral("bad_request"), QStringLiteral("Timed out waiting for the request."));
    } catch (const ReceiverLink::Gone &) {
        return HTTPResponse(NearcastError::notAccepting());
    } catch (const std::exception &error) {
        return errorReplyWith(500, QStringLiteral("internal_error"), QString::fromLocal8Bit(error.what()));
    } catch (...) {
        return errorReplyWith(500, QStringLiteral("internal_error"), QStringLiteral("Unknown error."));
    }
}

void ReceiveSession::sendReply(const HTTPResponse &response) noexcept
{
    try {
        // Answering is this side's work. A reply to a request the peer left unfinished keeps
        // the stage it was left in.
        if (m_progress->at().stage == ConnectionProgress::Stage::checking)
            m_progress->enter(ConnectionProgress::Stage::working);
        if (response.status >= 200 && response.status < 300)
            m_progress->succeed();
        m_connection->send(response.serialized());
    } catch (...) {
        // The peer has gone or stopped reading; there is nobody left to tell.
    }
}

void ReceiveSession::reportFailure(const NearcastError &error) noexcept
{
    try {
        m_receiver.call<bool>([error, host = m_host](NearcastReceiver &receiver) {
            receiver.reportFailure(error, host);
            return true;
        });
    } catch (...) {
        // No receiver to tell.
    }
}

ConnectionIO::Chunk ReceiveSession::readChunk(Nearcast::Deadline deadline)
{
    return m_connection->receiveChunk(ConnectionIO::maximumChunk, deadline);
}

ReceiveSession::RequestHead ReceiveSession::readRequestHead()
{
    // One limit for the whole head.
    return Nearcast::withTimeout(m_limits.read, [this](Nearcast::Deadline deadline) {
        QByteArray buffer;
        for (;;) {
            if (auto parsed = HTTPMessage::parseRequestHead(buffer))
                return RequestHead{std::move(parsed->head), buffer.sliced(parsed->consumed)};
            const ConnectionIO::Chunk chunk = readChunk(deadline);
            if (chunk.data)
                buffer.append(*chunk.data);
            if (chunk.isComplete) {
                if (auto parsed = HTTPMessage::parseRequestHead(buffer))
                    return RequestHead{std::move(parsed->head), buffer.sliced(parsed->consumed)};
                if (buffer.isEmpty())
                    throw ProbeConnection{};
                throw NearcastError::badRequest(QStringLiteral("Connection closed before the request completed."));
            }
        }
    });
}

void ReceiveSession::route(const HTTPRequestHead &head, const QByteArray &buffered)
{
    if (m_receiver.isGone())
        throw NearcastError::notAccepting();
    std::optional<NearcastConfig> config;
    try {
        config = m_receiver.call<NearcastConfig>([](NearcastReceiver &receiver) { return receiver.config(); });
    } catch (const ReceiverLink::Gone &) {
        throw NearcastError::notAccepting();
    }

    namespace Path = NearcastProtocol::Path;
    const bool isPost = head.method == QLatin1StringView("POST");
    if (head.path == Path::pair) {
        if (!isPost)
            throw NearcastError::methodNotAllowed();
        handlePair(head, buffered, *config);
        return;
    }

    const std::optional<PairedPeer> peer = authenticate(head, *config);
    if (head.path == Path::info) {
        if (head.method != QLatin1StringView("GET"))
            throw NearcastError::methodNotAllowed();
        dropAfterRequest(buffered.size());
        sendReply(HTTPResponse::json(PeerInfo(*config)));
        return;
    }
    if (head.path == Path::upload) {
        if (!isPost)
            throw NearcastError::methodNotAllowed();
        handleUpload(head, buffered, *config, peer);
        return;
    }
    throw NearcastError::notFound();
}

std::optional<PairedPeer> ReceiveSession::authenticate(const HTTPRequestHead &head, const NearcastConfig &config) const
{
    static NoPairedPeers nobody;
    ReplayCache *replay = m_receiver.replay();
    if (!replay)
        throw NearcastError::unauthorized();
    const PairedPeerStore &store = config.pairedPeers ? *config.pairedPeers : static_cast<const PairedPeerStore &>(nobody);
    return PairingAuthenticator::checkRequest(head, store, config.pairingMode, config.authMode, config.psk, *replay,
                                              QDateTime::currentDateTimeUtc());
}

bool ReceiveSession::secretsMatch(const QString &a, const QString &b)
{
    return PairingAuthenticator::constantTimeEquals(a, b);
}
