#pragma once

#include "OrvoNearcast/ConnectionIO.h"
#include "OrvoNearcast/HTTPRequestHead.h"
#include "OrvoNearcast/NearcastReceiver/ConnectionProgress.h"
#include "OrvoNearcast/NearcastReceiver/ReceiverLink.h"
#include "OrvoNearcast/NearcastReceiver/ReceiverTimeLimits.h"
#include "OrvoNearcast/PairedPeer.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "OrvoNearcast/HTTPResponse.h"

class NearcastError;
class NearcastReceiver;
struct NearcastConfig;

// Serves exactly one HTTP/1.1 request on one admitted connection, with blocking I/O on the
// calling thread, and closes the connection: reads the head, routes by path and method,
// authenticates (every path but "/pair"), answers "/info" and hands "/upload" and "/pair" to
// their endpoints. Every failure becomes a JSON error reply; the receiver hears of every
// NearcastError but unauthorized.
class ReceiveSession {
public:
    // Where receiveBody() saved a file.
    struct WrittenFile {
        QUrl url;
        QString savedAs;
    };

    struct RequestHead {
        HTTPRequestHead head;
        QByteArray buffered; // what arrived after the blank line: the start of the body
    };

    // peer: who is connected, as the log names it (its address, found at admission); host: the
    // host it counts for, whose allowance in the refusal log its lines use (the peer itself
    // when not given); progress: where the session tells how far the request has got.
    ReceiveSession(std::shared_ptr<ConnectionIO> connection, ReceiverLink receiver, ReceiverTimeLimits limits,
                   QString peer, QString host = {}, std::shared_ptr<ConnectionProgress> progress = {});

    // Serves the request and closes the connection on every path. Never throws.
    void run() noexcept;

    // Throws HTTPParseError, Nearcast::TimeoutError once the read limit has passed since the
    // first byte was awaited, and NearcastError.
    RequestHead readRequestHead();
    // Performs the request and sends its success reply, or throws.
    void route(const HTTPRequestHead &head, const QByteArray &buffered);
    // The paired peer that signed the request, or nothing for one that passed unsigned.
    // Throws NearcastError::unauthorized.
    std::optional<PairedPeer> authenticate(const HTTPRequestHead &head, const NearcastConfig &config) const;
    static bool secretsMatch(const QString &a, const QString &b);

    // "POST /upload": checks, decision, body, receipt.
    void handleUpload(const HTTPRequestHead &head, const QByteArray &buffered, const NearcastConfig &config,
                      const std::optional<PairedPeer> &peer);
    // "POST /pair".
    void handlePair(const HTTPRequestHead &head, const QByteArray &buffered, const NearcastConfig &config);

    // Exactly count bytes: the buffered ones first, then reads. Bytes beyond count are dropped.
    // Throws NearcastError::truncated when the stream ends first, Nearcast::TimeoutError, and
    // transport failures.
    QByteArray readBody(qint64 count, const QByteArray &buffered);
    // Streams contentLength bytes into a staging file under "<folder>/.incoming", checks their
    // SHA-256 against expectedChecksum (lower-case hex) when given, and moves the file into
    // folder under requestedName, or the next free name: never over an existing file. On any
    // failure the staging file is gone and folder holds nothing new.
    WrittenFile receiveBody(qint64 contentLength, const QByteArray &buffered,
                            const std::optional<QString> &expectedChecksum, const QString &folder,
                            const QString &requestedName);

    // The reply a request that failed with this error gets; nothing for a peer that sent
    // nothing and for a connection that broke (a NearcastError without an HTTP status).
    static std::optional<HTTPResponse> errorReply(const std::exception_ptr &failure);

    // One "%02x" text per byte; joined, the 64-character form of a SHA-256 digest.
    static QStringList hexDigest(const QByteArray &digest);

    // The peer closed the connection before sending anything: no reply.
    struct ProbeConnection {};

private:
    // Whether a peer lingered after its answer, by what it did while the reply was drained:
    // given all of the drain's time, it neither hung up nor went on, at the useful rate, with
    // the body it still owed (owed: the declared body bytes not read before the drain). A
    // sender that keeps sending the body of a refused upload has not lingered; one that sends
    // what it never declared has.
    static bool lingered(const ConnectionIO::Drain &drain, qint64 owed, const ReceiverTimeLimits &limits);
    // The user's answer within the decision limit, through the receiver on the main thread;
    // nothing when the limit passed or the receiver went away. Throws internalFailure when the
    // application's callback failed.
    std::optional<bool> decide(std::function<QCoro::Task<bool>(NearcastReceiver &, std::stop_token)> decision);

    ConnectionIO::Chunk readChunk(Nearcast::Deadline deadline);
    // A reply that cannot be sent is dropped.
    void sendReply(const HTTPResponse &response) noexcept;
    // After a reply: lets the peer take it while what it still sends is read and dropped, within
    // the drain limits.
    void closeAfterReply();
    // Bytes that came after the request (further requests sent on the same connection) and
    // are dropped unanswered.
    void dropAfterRequest(qint64 bytes) { m_afterRequest += std::max<qint64>(bytes, 0); }
    void reportFailure(const NearcastError &error) noexcept;
    // A line about this peer's failed request, within its host's allowance.
    void logRefusal(const std::function<QString()> &line) const noexcept;

    std::shared_ptr<ConnectionIO> m_connection;
    std::shared_ptr<ConnectionProgress> m_progress;
    ReceiverLink m_receiver;
    ReceiverTimeLimits m_limits;
    QString m_peer;
    QString m_host;
    qint64 m_afterRequest = 0;
    // The body the request declared (all there is, for a chunked one), and how much of it has
    // been taken: the drain after the reply judges the peer by what it still owed.
    qint64 m_bodyDeclared = 0;
    qint64 m_bodyTaken = 0;
};
