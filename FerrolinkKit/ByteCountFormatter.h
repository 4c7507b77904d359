#pragma once

#include <QLocale>
#include <QString>

// Byte counts as a file manager shows file sizes: decimal units (1 KB = 1000 bytes), whole
// kilobytes, one decimal for megabytes, two above, trailing zeros dropped, the locale's
// decimal separator. "Zero KB", "1 byte", "532 bytes", "12 KB", "1.5 MB", "2.05 GB".
namespace ByteCountFormatter {

QString fileSize(qint64 bytes, const QLocale &locale = QLocale());

} // namespace ByteCountFormatter
