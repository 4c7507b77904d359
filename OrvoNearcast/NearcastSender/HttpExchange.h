#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

// One plain HTTP/1.1 request to a peer through libcurl's easy interface, run to its end on the
// calling thread, which is meant to be a worker of its own. A file body is streamed from disk
// in pieces; the reply is kept in memory only up to a cap, since a peer's answers are small
// and a hostile one could send without end. A stop request ends the exchange at once.
class HttpExchange {
public:
    // Far above any answer of the protocol (an info record, a receipt, an error body).
    static constexpr qint64 defaultReplyLimit = 1024 * 1024;
    // The reply's status line and headers; the protocol's take a few hundred bytes.
    static constexpr qint64 defaultHeadLimit = 64 * 1024;

    struct Request {
        QByteArray url;
        bool post = false;
        QList<QPair<QByteArray, QByteArray>> headers; // sent in this order
        QByteArray body;                              // a POST without bodyFile
        QString bodyFile;                             // when set, exactly bodyFileSize bytes of it
        qint64 bodyFileSize = 0;
        // No byte moving for idleTimeout, or the whole exchange lasting overallTimeout, ends it.
        std::chrono::milliseconds idleTimeout{90000};
        std::chrono::milliseconds overallTimeout{std::chrono::hours(24 * 7)};
        // Once the request has gone out whole, its reply must be complete within this: a peer
        // that trickles its answer a byte at a time cannot hold the exchange for days.
        std::optional<std::chrono::milliseconds> replyTimeout;
        // Reply head and body together; a reply that declares or sends more ends the exchange.
        qint64 replyLimit = defaultReplyLimit;
        // The reply's head alone, however it comes: many header lines or one without end.
        qint64 headLimit = defaultHeadLimit;
        // Body bytes sent so far; called on the calling thread, often.
        std::function<void(qint64)> progress;
    };

    struct Outcome {
        enum class End {
            complete,        // a whole reply arrived; see status
            transportError,  // see curlCode and description
            timedOut,        // no byte moved for the idle limit, or the overall or reply limit passed
            cancelled,       // the stop token asked for it
            replyTooLarge,   // the reply declared or sent more than the cap, or its head did
            bodyUnreadable,  // the file to send could not be read to its end
        };
        End end = End::transportError;
        int curlCode = 0;
        long status = 0; // 0 when no status line arrived
        QByteArray body;
        QString description;
        qint64 replyBytes = 0; // of head and body, as read from the peer
    };

    static Outcome perform(const Request &request, std::stop_token stop);
};
