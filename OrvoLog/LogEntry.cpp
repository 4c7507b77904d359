#include "OrvoLog/LogEntry.h"

#include <cstdio>
#include <ctime>

QString LogEntry::formatTimestamp(const QDateTime &timestamp)
{
    if (!timestamp.isValid())
        return {};
    // Every line pays for this, so it is done by hand: the local broken-down time and fixed
    // ASCII digits on a 24-hour clock, whatever the user's locale says.
    const qint64 msecs = timestamp.toMSecsSinceEpoch();
    qint64 secs = msecs / 1000;
    int millis = static_cast<int>(msecs % 1000);
    if (millis < 0) {
        millis += 1000;
        --secs;
    }
    const time_t when = static_cast<time_t>(secs);
    // The zone is read once, as the system's formatters do: asking again per line means a
    // stat of /etc/localtime each time.
    static const bool zoneRead = (tzset(), true);
    Q_UNUSED(zoneRead)
    struct tm local {};
    if (!localtime_r(&when, &local))
        return {};
    char text[128];
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    return QString::fromLatin1(text, length);
}

QString LogEntry::formatted() const
{
    QString line;
    const QString time = formatTimestamp(timestamp);
    line.reserve(time.size() + category.size() + message.size() + 8);
    line += time;
    line += QLatin1String(" [");
    line += LogLevels::shortTag(level);
    line += QLatin1String("] [");
    line += category;
    line += QLatin1String("] ");
    line += message;
    return line;
}
