#pragma once

#include <QMap>
#include <QString>

#include <optional>

// One parsed request head: upper-case method, decoded path and query, and the header fields under
// their lower-cased names (of repeated fields the last one wins; the reader refuses a repeated
// Content-Length).
struct HTTPRequestHead {
    QString method;
    QString path;
    QMap<QString, QString> query;
    QMap<QString, QString> headers;

    // The value stored under `name` lower-cased, so any letter case finds it.
    std::optional<QString> header(const QString &name) const;
    std::optional<QString> contentType() const;
    // A strict signed 64-bit decimal: optional sign, ASCII digits, nothing else.
    std::optional<qint64> contentLength() const;
    bool isChunked() const;

    friend bool operator==(const HTTPRequestHead &, const HTTPRequestHead &) = default;
};
