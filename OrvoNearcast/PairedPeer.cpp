/*
 * Converts a pairing record to and from its stored JSON form. The time is shifted between the Unix
 * epoch that QDateTime counts from and the 2001 epoch used in storage, at millisecond precision in
 * both directions.
 */
#include "OrvoNearcast/PairedPeer.h"

#include "OrvoNearcast/PairingJSON.h"

#include <cmath>

namespace {
// 2001-01-01 00:00:00 UTC, the epoch of stored pairing times.
constexpr qint64 referenceDateMSecs = 978307200000;
}

std::optional<QJsonObject> PairedPeer::toJson() const
{
    if (!pairedAt.isValid())
        return std::nullopt;
    // A pairing 1500 ms after the 2001 epoch is written as 1.5; earlier times come out negative.
    QJsonObject object{
        {QStringLiteral("id"), id},
        {QStringLiteral("deviceKey"), deviceKey},
        {QStringLiteral("name"), name},
        {QStringLiteral("pairedAt"), double(pairedAt.toMSecsSinceEpoch() - referenceDateMSecs) / 1000.0},
    };
    if (app)
        object.insert(QStringLiteral("app"), *app);
    return object;
}

std::optional<PairedPeer> PairedPeer::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    const QJsonObject object = json.toObject();
    const auto id = PairingJSON::text(object, QLatin1StringView("id"));
    const auto deviceKey = PairingJSON::text(object, QLatin1StringView("deviceKey"));
    const auto name = PairingJSON::text(object, QLatin1StringView("name"));
    const auto app = PairingJSON::optionalText(object, QLatin1StringView("app"));
    const auto seconds = PairingJSON::number(object, QLatin1StringView("pairedAt"));
    if (!id || !deviceKey || !name || !app || !seconds)
        return std::nullopt;
    // Rounding restores the exact millisecond: 1.005 * 1000 lands just below 1005 in a double, and
    // plain truncation would give 1004.
    const double msecs = std::round(*seconds * 1000.0);
    // Beyond this a time cannot be a pairing moment and would not fit a date.
    if (!std::isfinite(msecs) || std::fabs(msecs) > 1e17)
        return std::nullopt;
    // With at most 1e17 from the check above, adding the epoch offset of about 1e12 stays well
    // within qint64.
    return PairedPeer{*id, *deviceKey, *name, *app,
                      QDateTime::fromMSecsSinceEpoch(referenceDateMSecs + qint64(msecs), Qt::UTC)};
}
