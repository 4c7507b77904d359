/*
 * Turns a signed byte count into short display text by dividing by 1000 until the figure fits a
 * unit, then trimming needless decimals. units and decimals are parallel arrays sharing one index.
 */
#include "FerrolinkKit/ByteCountFormatter.h"

#include <array>
#include <cmath>

namespace ByteCountFormatter {

QString fileSize(qint64 bytes, const QLocale &locale)
{
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    // The sign is set aside and the magnitude taken in floating point, because negating the
    // smallest qint64 as an integer would overflow.
    const bool negative = bytes < 0;
    // Magnitude as a double: the precision lost above 2^53 bytes never shows in three digits.
    const double magnitude = std::fabs(static_cast<double>(bytes));
    const QString sign = negative ? QStringLiteral("-") : QString();
    if (magnitude < 1000.0) {
        const qint64 whole = static_cast<qint64>(magnitude);
        return sign + locale.toString(whole) + (whole == 1 ? QStringLiteral(" byte")
                                                           : QStringLiteral(" bytes"));
    }
    static const std::array<const char *, 6> units {"KB", "MB", "GB", "TB", "PB", "EB"};
    static const std::array<int, 6> decimals {0, 1, 2, 2, 2, 2};
    size_t unit = 0;
    double value = magnitude / 1000.0;
    // 999,600 bytes start as 999.6 KB, which rounds to 1000 with no decimals, so the value becomes
    // 0.9996 MB and prints as "1 MB".
    while (unit + 1 < units.size()) {
        // Move up once the rounded value would read 1000 of this unit.
        const double scale = std::pow(10.0, decimals[unit]);
        if (std::round(value * scale) / scale < 1000.0)
            break;
        value /= 1000.0;
        ++unit;
    }
    QString number = locale.toString(value, 'f', decimals[unit]);
    // Units without decimals skip the trimming, otherwise "100 KB" would shrink to "1 KB".
    if (decimals[unit] > 0) {
        const QString point = locale.decimalPoint();
        if (number.contains(point)) {
            while (number.endsWith(locale.zeroDigit()))
                number.chop(locale.zeroDigit().size());
            if (number.endsWith(point))
                number.chop(point.size());
        }
    }
    return sign + number + u' ' + QLatin1String(units[unit]);
}

} // namespace ByteCountFormatter
