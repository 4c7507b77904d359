#pragma once

#include "OrvoNearcast/HTTPParseError.h"
#include "OrvoNearcast/HTTPRequestHead.h"

#include <QByteArrayView>
#include <QMap>
#include <QString>
#include <QStringView>

#include <optional>

// Reads the request heads of Nearcast's HTTP/1.1 subset. Pure functions: the caller keeps the
// buffer and calls again after every chunk it appends.
namespace HTTPMessage {

// Longest buffer that may still wait for the blank line that ends a head.
inline constexpr qsizetype maxHeadBytes = 16384;

struct ParsedHead {
    HTTPRequestHead head;
    // Bytes from the buffer's start up to and including CR LF CR LF; the rest is body.
    qsizetype consumed = 0;
};

struct Target {
    QString path;
    QMap<QString, QString> query;
};

// Nothing while more bytes are needed; throws HTTPParseError. A head is refused as too large
// once more than maxHeadBytes come before its last byte, whether or not it is complete, and a
// head with more than one Content-Length field is malformed.
std::optional<ParsedHead> parseRequestHead(QByteArrayView buffer);

// Splits a request target into its decoded path and query parameters. Never fails: undecodable
// parts fall back as the protocol prescribes.
Target parseTarget(const QString &target);

// "%XX" escapes (either case) become bytes that must form valid UTF-8; "+" stays "+".
// Nothing when an escape is broken or the result is not UTF-8.
std::optional<QString> percentDecoded(QStringView text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(QByteArrayView bytes);

} // namespace HTTPMessage
