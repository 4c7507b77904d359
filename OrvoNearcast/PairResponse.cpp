/*
 * Converts a pairing reply to and from JSON. Bytes are parsed to an object first, then each member
 * is read with a type check, and one bad member discards the whole reply.
 */
#include "OrvoNearcast/PairResponse.h"

#include "OrvoNearcast/PairingJSON.h"

#include <QJsonDocument>

#include <cmath>
#include <limits>

QJsonObject PairResponse::toJson() const
{
    return QJsonObject{{QStringLiteral("protocol"), protocolVersion},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("deviceKey"), deviceKey},
                       {QStringLiteral("pairedAt"), pairedAt}};
}

std::optional<PairResponse> PairResponse::fromJson(const QJsonObject &json)
{
    // The limits span all of qint64, so they turn no version number away; a caller that supports
    // only some versions has to compare the value itself.
    const auto protocolVersion = PairingJSON::integer(json.value(QLatin1StringView("protocol")),
                                                      std::numeric_limits<qint64>::min(),
                                                      std::numeric_limits<qint64>::max());
    const auto id = PairingJSON::text(json, QLatin1StringView("id"));
    const auto name = PairingJSON::text(json, QLatin1StringView("name"));
    const auto deviceKey = PairingJSON::text(json, QLatin1StringView("deviceKey"));
    const auto pairedAt = PairingJSON::number(json, QLatin1StringView("pairedAt"));
    // These tests must precede the range check below, which dereferences pairedAt.
    if (!protocolVersion || !id || !name || !deviceKey || !pairedAt)
        return std::nullopt;
    // The requesting side keeps this time as a date; one far beyond any date (about three
    // million years) is no pairing time, and converting it would overflow.
    if (std::fabs(*pairedAt) > maxPairedAtSeconds)
        return std::nullopt;
    // The time limit is inclusive: exactly 1e14 seconds in either direction still gets here,
    // anything beyond does not.
    return PairResponse{*protocolVersion, *id, *name, *deviceKey, *pairedAt};
}

std::optional<PairResponse> PairResponse::fromJson(const QByteArray &body)
{
    // A parse error needs no separate handling, since it leaves a document that is not an object.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    return fromJson(document.object());
}
