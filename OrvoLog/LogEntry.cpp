#include "OrvoLog/LogEntry.h"

#include <QLocale>

QString LogEntry::formatTimestamp(const QDateTime &timestamp)
{
    // The C locale keeps the digits and the 24-hour clock whatever the user's settings are.
    static const QLocale posix = QLocale::c();
    return posix.toString(timestamp.toLocalTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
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
