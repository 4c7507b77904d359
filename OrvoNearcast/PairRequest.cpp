/*
 * Converts a pairing request to and from JSON. Reading is all or nothing: the byte overload checks
 * that the body is an object and passes it to the object overload, which builds a request only
 * when every field was acceptable.
 */
#include "OrvoNearcast/PairRequest.h"

#include "OrvoNearcast/PairingJSON.h"

#include <QJsonDocument>

QJsonObject PairRequest::toJson() const
{
    QJsonObject object{{QStringLiteral("peerId"), peerId},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("nonce"), nonce},
                       {QStringLiteral("ts"), ts}};
    // Absent texts are left out rather than written as null.
    if (app)
        object.insert(QStringLiteral("app"), *app);
    if (platform)
        object.insert(QStringLiteral("platform"), *platform);
    return object;
}

std::optional<PairRequest> PairRequest::fromJson(const QJsonObject &json)
{
    const auto peerId = PairingJSON::text(json, QLatin1StringView("peerId"));
    const auto name = PairingJSON::text(json, QLatin1StringView("name"));
    // There are two levels of optional here: an empty outer one rejects the request, an empty
    // inner one means the member has no text.
    const auto app = PairingJSON::optionalText(json, QLatin1StringView("app"));
    const auto platform = PairingJSON::optionalText(json, QLatin1StringView("platform"));
    const auto nonce = PairingJSON::text(json, QLatin1StringView("nonce"));
    const auto ts = PairingJSON::number(json, QLatin1StringView("ts"));
    if (!peerId || !name || !app || !platform || !nonce || !ts)
        return std::nullopt;
    return PairRequest{*peerId, *name, *app, *platform, *nonce, *ts};
}

std::optional<PairRequest> PairRequest::fromJson(const QByteArray &body)
{
    // Malformed JSON yields a null document, which is no object and is refused by the same test.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    return fromJson(document.object());
}
