#pragma once

#include "OrvoNearcast/NearcastError.h"

#include <QByteArray>
#include <QJsonValue>
#include <QMap>
#include <QString>

#include <concepts>
#include <optional>

// A record that writes itself as JSON; its toJson() may throw when it cannot.
template <typename T>
concept JSONEncodable = requires(const T &value) {
    { value.toJson() } -> std::convertible_to<QJsonValue>;
};

// One complete reply of the protocol's HTTP/1.1 subset, sent in one piece, after which the
// connection closes.
struct HTTPResponse {
    qint64 status = 200;
    // Names exactly as they go on the wire.
    QMap<QString, QString> headers;
    QByteArray body;

    HTTPResponse() = default;
    HTTPResponse(qint64 status, QMap<QString, QString> headers, QByteArray body)
        : status(status)
        , headers(std::move(headers))
        , body(std::move(body))
    {
    }

    // The error reply: the error's wire code and message as JSON, with its HTTP status.
    explicit HTTPResponse(const NearcastError &error);

    // Compact JSON with plain slashes and the JSON content type. A value that cannot be written
    // (a number that is not finite) gives the body "{}" with the status asked for.
    static HTTPResponse json(const QJsonValue &value, qint64 status = 200);

    template <JSONEncodable T>
    static HTTPResponse json(const T &value, qint64 status = 200)
    {
        std::optional<QJsonValue> encoded;
        try {
            encoded = QJsonValue(value.toJson());
        } catch (...) {
            // The reply still goes out, with an empty object.
        }
        if (!encoded)
            return json(QJsonValue(QJsonValue::Undefined), status);
        return json(*encoded, status);
    }

    // Status line, headers sorted by name with "Content-Length" (the body's size) and
    // "Connection: close" always set, a blank line, the body.
    QByteArray serialized() const;

    static QString reasonPhrase(qint64 status);

    friend bool operator==(const HTTPResponse &, const HTTPResponse &) = default;
};
