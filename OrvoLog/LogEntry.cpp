/*
 * Turns a LogEntry into a line of text and reads the level back from such a line. formatted joins
 * the local time, level tag, category and message; singleLine does the same on a copy whose
 * category and message were escaped first. levelOfLine depends on the exact layout the other two
 * write, so a change to the time format or the brackets has to be made in both places.
 */
#include "OrvoLog/LogEntry.h"

#include <algorithm>
#include <iterator>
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
    // Division rounds toward zero, so times before 1970 need a borrow: -1 ms gives second 0 and -1
    // ms, corrected to second -1 and 999 ms.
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
    // The _r form fills the caller's own struct, so threads logging at once do not share a result.
    // It fails when the year does not fit, and the time is then left empty.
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
    // The 8 is exact: seven characters of brackets and spaces plus the one-letter tag.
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

namespace {

// Surrogates fall in none of these ranges, so characters stored as a pair pass through intact.
bool needsEscape(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == u'\\';
}

} // namespace

QString LogEntry::escapeControls(const QString &text)
{
    // Nearly every message is clean: no copy then.
    const auto first = std::find_if(text.cbegin(), text.cend(), [](QChar c) { return needsEscape(c.unicode()); });
    if (first == text.cend())
        return text;
    static const char hex[] = "0123456789ABCDEF";
    QString escaped;
    escaped.reserve(text.size() + 16);
    escaped.append(QStringView(text.cbegin(), first));
    for (auto it = first; it != text.cend(); ++it) {
        const char16_t c = it->unicode();
        if (!needsEscape(c)) {
            escaped += *it;
            continue;
        }
        switch (c) {
        case u'\\': escaped += QLatin1String("\\\\"); break;
        case u'\n': escaped += QLatin1String("\\n"); break;
        case u'\r': escaped += QLatin1String("\\r"); break;
        case u'\t': escaped += QLatin1String("\\t"); break;
        default:
            if (c <= 0x7F) {
                escaped += QLatin1String("\\x");
            } else {
                escaped += QLatin1String("\\u");
                escaped += QLatin1Char(hex[(c >> 12) & 0xF]);
                escaped += QLatin1Char(hex[(c >> 8) & 0xF]);
            }
            escaped += QLatin1Char(hex[(c >> 4) & 0xF]);
            escaped += QLatin1Char(hex[c & 0xF]);
        }
    }
    return escaped;
}

QString LogEntry::singleLine() const
{
    LogEntry escaped = *this;
    // Escaped before joining, so the separators that formatted adds stay as they are.
    escaped.category = escapeControls(category);
    escaped.message = escapeControls(message);
    return escaped.formatted();
}

std::optional<LogLevel> LogEntry::levelOfLine(QStringView line)
{
    // "yyyy-MM-dd HH:mm:ss.SSS": digits, with these separators at these places.
    static constexpr char16_t timeShape[] = u"0000-00-00 00:00:00.000";
    // The array also holds the terminating zero, hence the minus one: 23 characters.
    constexpr qsizetype timeLength = std::size(timeShape) - 1;
    // At least 29 characters, which keeps each index and slice below in range.
    if (line.size() < timeLength + 6)
        return std::nullopt;
    for (qsizetype i = 0; i < timeLength; ++i) {
        const char16_t c = line.at(i).unicode();
        // Only the shape is tested, so "9999-99-99 99:99:99.999" passes as a time.
        if (timeShape[i] == u'0' ? (c < u'0' || c > u'9') : c != timeShape[i])
            return std::nullopt;
    }
    // For " [E] [" the letter is at index 2 and "] [" starts at 3.
    const QStringView field = line.sliced(timeLength, 6);
    if (!field.startsWith(u" [") || !field.sliced(3).startsWith(u"] ["))
        return std::nullopt;
    for (const LogLevel level : LogLevels::all()) {
        if (field.at(2) == LogLevels::shortTag(level).at(0))
            return level;
    }
    return std::nullopt;
}
