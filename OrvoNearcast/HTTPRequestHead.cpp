/*
 * Looks up fields of a parsed head and converts the ones with meaning to the reader. The typed
 * accessors all go through header(), which lower-cases the name asked for and relies on the map's
 * keys being lower-cased already.
 */
#include "OrvoNearcast/HTTPRequestHead.h"

#include <limits>

std::optional<QString> HTTPRequestHead::header(const QString &name) const
{
    const auto it = headers.constFind(name.toLower());
    if (it == headers.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<QString> HTTPRequestHead::contentType() const
{
    return header(QStringLiteral("content-type"));
}

std::optional<qint64> HTTPRequestHead::contentLength() const
{
    const std::optional<QString> value = header(QStringLiteral("content-length"));
    if (!value || value->isEmpty())
        return std::nullopt;
    const QString &text = *value;
    qsizetype i = 0;
    bool negative = false;
    if (text[0] == u'+' || text[0] == u'-') {
        negative = text[0] == u'-';
        i = 1;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate towards the negative side so that the smallest value fits too.
    qint64 result = 0;
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // The division truncates toward zero, which makes this bound exact: after
        // 922337203685477580 a digit 8 still fits (the smallest value), while a 9 is refused
        // before the multiplication could overflow.
        if (result < (lowest + digit) / 10)
            return std::nullopt;
        result = result * 10 - digit;
    }
    if (negative)
        return result;
    // Without a minus sign 9223372036854775808 has no qint64 form, and negating it would overflow.
    if (result == lowest)
        return std::nullopt;
    return -result;
}

bool HTTPRequestHead::isChunked() const
{
    const std::optional<QString> value = header(QStringLiteral("transfer-encoding"));
    return value && value->toLower().contains(QLatin1String("chunked"));
}
