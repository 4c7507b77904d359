/*
 * Builds replies and turns them into the bytes that go on the wire. Errors and JSON values both
 * end in json(), which picks the body and content type. serialized() later adds the framing
 * headers to a copy of the map, so the response itself stays unchanged.
 */
#include "OrvoNearcast/HTTPResponse.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Walks arrays and objects recursively, so a single non-finite number at any depth makes the whole
// value unwritable. Empty containers pass.
bool isWritable(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Double:
        return std::isfinite(value.toDouble());
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        return std::all_of(array.begin(), array.end(), [](const QJsonValue &v) { return isWritable(v); });
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        return std::all_of(object.begin(), object.end(), [](const QJsonValue &v) { return isWritable(v); });
    }
    // The json() template passes Undefined when toJson() threw; refusing it here is what turns
    // that into the "{}" body.
    case QJsonValue::Undefined:
        return false;
    default:
        return true;
    }
}

QByteArray compactJSON(const QJsonValue &value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // A bare value: write it inside an array and take the brackets off.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // For true the wrapped text is [true], six bytes; skipping the first and dropping the last
    // leaves true.
    return wrapped.sliced(1, wrapped.size() - 2);
}

} // namespace

HTTPResponse::HTTPResponse(const NearcastError &error)
    : HTTPResponse(json(QJsonObject{{QStringLiteral("error"), error.errorBody().error},
                                    {QStringLiteral("message"), error.errorBody().message}},
                        error.httpStatus()))
{
}

HTTPResponse HTTPResponse::json(const QJsonValue &value, qint64 status)
{
    return HTTPResponse(status, {{QStringLiteral("Content-Type"), QStringLiteral("application/json; charset=utf-8")}},
                        isWritable(value) ? compactJSON(value) : QByteArray("{}"));
}

QByteArray HTTPResponse::serialized() const
{
    QMap<QString, QString> all = headers;
    // insert() replaces a value already stored under the same spelling, so the length sent is
    // taken from the body and not from the caller.
    all.insert(QStringLiteral("Content-Length"), QString::number(body.size()));
    all.insert(QStringLiteral("Connection"), QStringLiteral("close"));

    // By code point, which is the order of the UTF-8 bytes (QString's own order is by UTF-16 unit).
    QList<std::pair<QByteArray, QString>> sorted;
    sorted.reserve(all.size());
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        sorted.append({it.key().toUtf8(), it.value()});
    std::sort(sorted.begin(), sorted.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });

    QString text = QStringLiteral("HTTP/1.1 %1 %2\r\n").arg(status).arg(reasonPhrase(status));
    for (const auto &[name, value] : sorted)
        text += QString::fromUtf8(name) + QStringLiteral(": ") + value + QStringLiteral("\r\n");
    text += QStringLiteral("\r\n");
    QByteArray bytes = text.toUtf8();
    // The body is appended as raw bytes after the head is encoded; passing it through a QString
    // could alter binary data and make Content-Length wrong.
    bytes.append(body);
    return bytes;
}

QString HTTPResponse::reasonPhrase(qint64 status)
{
    switch (status) {
    case 200: return QStringLiteral("OK");
    case 400: return QStringLiteral("Bad Request");
    case 401: return QStringLiteral("Unauthorized");
    case 403: return QStringLiteral("Forbidden");
    case 404: return QStringLiteral("Not Found");
    case 405: return QStringLiteral("Method Not Allowed");
    case 408: return QStringLiteral("Request Timeout");
    // The one entry here that differs from standardHTTPStatusPhrase(), which says "Content Too
    // Large".
    case 413: return QStringLiteral("Payload Too Large");
    case 415: return QStringLiteral("Unsupported Media Type");
    case 422: return QStringLiteral("Unprocessable Content");
    case 500: return QStringLiteral("Internal Server Error");
    case 503: return QStringLiteral("Service Unavailable");
    case 507: return QStringLiteral("Insufficient Storage");
    default: break;
    }
    // Checked before narrowing to int: 4294967496 would otherwise wrap to 200 on common platforms
    // and read "Success" or "OK". Passing 0 yields "Unknown Status".
    if (status < std::numeric_limits<int>::min() || status > std::numeric_limits<int>::max())
        return standardHTTPStatusPhrase(0);
    return standardHTTPStatusPhrase(int(status));
}
