#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// Remote names and paths are bytes; most are UTF-8, some (older servers) Latin-1 or worse. In
// a QString each byte that is not part of valid UTF-8 is held as the lone surrogate U+DC80 +
// (byte − 0x80), which valid text never contains, so the server's exact bytes come back for
// every request made with the text. Such texts are shown through readable().
namespace RemoteName {

// The server's bytes as text; toBytes() gives them back unchanged.
QString fromBytes(QByteArrayView bytes);
// The bytes a request sends for text: UTF-8, with every held byte put back.
QByteArray toBytes(QStringView text);
// True when text holds bytes that are not UTF-8.
bool hasRawBytes(QStringView text);

// A C0 or C1 control character, DEL, or a Unicode line or paragraph separator.
bool isControl(char32_t c);

// One line a person can read: a held byte of 0xA0 or more shows as its Latin-1 letter, the
// rest of them and every control character (line breaks included) as U+FFFD.
QString readable(QStringView text);

// text when it has at most maxLength characters, else its start and end around "…", in
// maxLength characters.
QString shortened(QStringView text, qsizetype maxLength = 120);

} // namespace RemoteName
