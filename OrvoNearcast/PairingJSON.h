#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// Strict member readers shared by the pairing records: a required member must be present with
// the right type; an optional one may also be missing or null.
namespace PairingJSON {

std::optional<QString> text(const QJsonObject &object, QLatin1StringView name);
// Outer nothing: the member has the wrong type. Inner nothing: missing or null.
std::optional<std::optional<QString>> optionalText(const QJsonObject &object, QLatin1StringView name);
std::optional<double> number(const QJsonObject &object, QLatin1StringView name);
// A JSON number that is a whole value within [lowest, highest].
std::optional<qint64> integer(const QJsonValue &value, qint64 lowest, qint64 highest);

} // namespace PairingJSON
