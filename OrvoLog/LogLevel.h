#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

// Ordered by verbosity: a larger value shows more.
enum class LogLevel : int {
    Error = 0,
    Info = 1,
    Debug = 2,
};

namespace LogLevels {

inline constexpr int rawValue(LogLevel level) { return static_cast<int>(level); }

inline std::optional<LogLevel> fromRawValue(qint64 raw)
{
    if (raw < 0 || raw > 2)
        return std::nullopt;
    return static_cast<LogLevel>(raw);
}

inline QList<LogLevel> all() { return {LogLevel::Error, LogLevel::Info, LogLevel::Debug}; }

QString shortTag(LogLevel level);
QString label(LogLevel level);

// Stored and coded as the bare integer.
QJsonValue toJson(LogLevel level);
std::optional<LogLevel> fromJson(const QJsonValue &value);

} // namespace LogLevels
