#pragma once

#include <QString>
#include <QStringView>

// UTF-8 length rules shared by the instance-name and file-name limits.
namespace TextBytes {

// Bytes of QString::toUtf8() of the text, counted without converting it.
qsizetype utf8Length(QStringView text);

// The longest prefix of the text, ending on a grapheme-cluster boundary, that fits in
// maxBytes of UTF-8. A cluster (an emoji sequence, a letter with its marks) is never split.
QString cutToUTF8Bytes(const QString &text, qsizetype maxBytes);

} // namespace TextBytes
