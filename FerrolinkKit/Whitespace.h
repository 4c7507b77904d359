#pragma once

#include <QChar>
#include <QString>

// The blank characters of site and path rules: Unicode space separators and the horizontal tab.
// Line breaks are deliberately not blank: a host of "\n" is not empty.
namespace Whitespace {

bool isBlank(QChar c);

// Leading and trailing blanks removed; inner text untouched.
QString trimmed(const QString &text);

} // namespace Whitespace
