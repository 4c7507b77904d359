/*
 * Reads single members out of a JSON object and answers with an empty optional when the type is
 * wrong, so a caller tests results instead of catching errors. Types are never converted into each
 * other: the text "5" is not read as a number.
 */
#include "OrvoNearcast/PairingJSON.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace PairingJSON {

std::optional<QString> text(const QJsonObject &object, QLatin1StringView name)
{
    const QJsonValue value = object.value(name);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<std::optional<QString>> optionalText(const QJsonObject &object, QLatin1StringView name)
{
    const QJsonValue value = object.value(name);
    // A missing member reads as Undefined, so it and null both give a filled outer optional around
    // an empty one. A caller testing only the outer level then refuses wrong types alone.
    if (value.isUndefined() || value.isNull())
        return std::optional<QString>();
    if (!value.isString())
        return std::nullopt;
    return std::optional<QString>(value.toString());
}

std::optional<double> number(const QJsonObject &object, QLatin1StringView name)
{
    const QJsonValue value = object.value(name);
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

std::optional<qint64> integer(const QJsonValue &value, qint64 lowest, qint64 highest)
{
    if (!value.isDouble())
        return std::nullopt;
    // Qt keeps 64-bit integers exact; anything else must be a whole double within range.
    const qint64 exact = value.toInteger(std::numeric_limits<qint64>::min());
    const double d = value.toDouble();
    qint64 result = exact;
    // The lowest 64-bit value doubles as the mark for "not an exact integer". 1.5 comes here and
    // fails the floor test; a genuine -2^63 also comes here, passes the limits and keeps its
    // value.
    if (exact == std::numeric_limits<qint64>::min()) {
        // 2^63 is the first double past the range; double(highest) may round up to it.
        constexpr double limit = 9223372036854775808.0;
        if (!std::isfinite(d) || d != std::floor(d) || d < -limit || d >= limit)
            return std::nullopt;
        result = qint64(d);
    }
    if (result < lowest || result > highest)
        return std::nullopt;
    return result;
}

} // namespace PairingJSON
