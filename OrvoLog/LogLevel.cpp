/*
 * Maps log levels to a one-letter tag, a label and a JSON number, and reads the number back,
 * giving none for a value that is not a level.
 */
#include "OrvoLog/LogLevel.h"

#include <cmath>

namespace LogLevels {

QString shortTag(LogLevel level)
{
    switch (level) {
    case LogLevel::Error: return QStringLiteral("E");
    case LogLevel::Info: return QStringLiteral("I");
    case LogLevel::Debug: return QStringLiteral("D");
    }
    // Reached only by a value cast from outside the enum.
    return {};
}

QString label(LogLevel level)
{
    switch (level) {
    case LogLevel::Error: return QStringLiteral("Errors only");
    case LogLevel::Info: return QStringLiteral("Normal (info + errors)");
    case LogLevel::Debug: return QStringLiteral("Verbose (all)");
    }
    return {};
}

QJsonValue toJson(LogLevel level) { return rawValue(level); }

std::optional<LogLevel> fromJson(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // 1.5 is refused instead of being cut to Info; 1.0 passes, and 3.0 fails the range check in
    // fromRawValue.
    if (d != std::floor(d))
        return std::nullopt;
    return fromRawValue(static_cast<qint64>(d));
}

} // namespace LogLevels
