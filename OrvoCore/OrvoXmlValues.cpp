/*
 * Parses whole strings into integers, floating-point numbers and flags. The three functions do not
 * depend on each other. The first two report unreadable text as nothing rather than as zero, while
 * a flag has no unreadable form.
 */
#include "OrvoCore/OrvoXmlValues.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace OrvoXmlValues {

std::optional<qint64> integer(const QString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate towards the negative side, which holds one more value than the positive.
    qint64 value = 0;
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Tested before multiplying, since signed overflow is undefined. With -922337203685477580
        // so far, digit 8 gives the bound -922337203685477580 and passes, reaching the lowest
        // value exactly; digit 9 gives -922337203685477579 and is refused.
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // "9223372036854775808" without a minus accumulates to the lowest value, which has no
        // positive counterpart.
        if (value == lowest)
            return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<double> number(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    // strtod skips leading white space itself, so the end check below would not notice it.
    switch (text.at(0).unicode()) {
    case u' ': case u'\t': case u'\n': case u'\v': case u'\f': case u'\r':
        return std::nullopt;
    default:
        break;
    }
    // The process locale may use a decimal comma; read in a C locale of our own.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const QByteArray bytes = text.toUtf8();
    if (bytes.contains('\0'))
        return std::nullopt;
    char *end = nullptr;
    const double value = strtod_l(bytes.constData(), &end, cLocale);
    if (end == bytes.constData() || end != bytes.constData() + bytes.size())
        return std::nullopt;
    return value;
}

bool flag(const QString &text)
{
    const QString lowered = text.toLower();
    return lowered == QLatin1String("yes") || lowered == QLatin1String("true") || lowered == QLatin1String("1");
}

} // namespace OrvoXmlValues
