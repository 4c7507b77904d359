#pragma once

#include <QString>

#include <optional>

// The value forms of the template library's files.
namespace OrvoXmlValues {

// An optional "+" or "-", then one or more ASCII digits and nothing else, within 64 bits.
std::optional<qint64> integer(const QString &text);
// The whole text as one C-locale floating-point number (strtod forms, hexadecimal and inf/nan
// included); leading white space or anything after the number makes it unreadable.
std::optional<double> number(const QString &text);
// Lower-cased "yes", "true" or "1"; anything else is false.
bool flag(const QString &text);

} // namespace OrvoXmlValues
