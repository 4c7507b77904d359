/*
 * Turns the raw bytes of an HTTP request head into a method, a decoded path, a query and headers.
 * parseRequestHead() keeps no state: it returns nothing while the blank line is missing, and a
 * later call with more bytes searches from the start again. A complete head is checked for size
 * and UTF-8 and split into lines, and its target goes through parseTarget(), which decodes the
 * pieces with percentDecoded(). A malformed head throws HTTPParseError, while bad percent-encoding
 * in the target is tolerated.
 */
#include "OrvoNearcast/HTTPMessage.h"

#include <QStringList>

#include <string_view>

namespace HTTPMessage {

namespace {

constexpr std::string_view headTerminator("\r\n\r\n", 4);
// Lower-case, because header names are lowered before they are compared with it.
constexpr QLatin1StringView contentLengthName("content-length");

// Horizontal white space of a header line: tab and the space separators, never CR or LF.
bool isHorizontalSpace(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimmedHorizontal(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isHorizontalSpace(text[begin]))
        ++begin;
    while (end > begin && isHorizontalSpace(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin).toString();
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// The lead byte sets how many bytes follow and the range of the first of them; the others must lie
// in 80..BF. For E2 82 AC, extra is 2, both followers fit and i moves on by 3. Stray continuation
// bytes, C0, C1 and F5 upwards cannot start a character and fail.
bool isValidUtf8(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0)
                low = 0xA0; // overlong
            else if (c == 0xED)
                high = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0)
                low = 0x90; // overlong
            else if (c == 0xF4)
                high = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is invalid; the check also keeps the reads
        // below inside the buffer.
        if (n - i - 1 < extra)
            return false;
        if (p[i + 1] < low || p[i + 1] > high)
            return false;
        for (int k = 2; k <= extra; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF)
                return false;
        }
        i += extra + 1;
    }
    return true;
}

// Gives nothing for a "%" without two hex digits after it or for a result that is not UTF-8. A "+"
// stays a "+".
std::optional<QString> percentDecoded(QStringView text)
{
    const QByteArray utf8 = text.toUtf8();
    if (!utf8.contains('%'))
        return text.toString();
    QByteArray bytes;
    bytes.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c != '%') {
            bytes.append(c);
            continue;
        }
        // Both digits must be there: for "%4", i + 2 and the size are both 2, so it is refused,
        // while "%41" has size 3 and gives "A".
        if (i + 2 >= utf8.size())
            return std::nullopt;
        const int high = hexValue(utf8[i + 1]);
        const int low = hexValue(utf8[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.append(char(high * 16 + low));
        i += 2;
    }
    // Checked after decoding, because several escapes can form one character, as %C3%A9 does.
    // fromUtf8() alone would replace bad bytes instead of reporting them.
    if (!isValidUtf8(bytes))
        return std::nullopt;
    return QString::fromUtf8(bytes);
}

// Splits at the raw "?", "&" and "=" before decoding, so an escaped separator stays data:
// "a%26b=c" is the key "a&b" with the value "c". A path that does not decode is kept as it was
// sent.
Target parseTarget(const QString &target)
{
    Target result;
    const qsizetype mark = target.indexOf(u'?');
    if (mark < 0) {
        result.path = percentDecoded(target).value_or(target);
        return result;
    }
    const QString pathPart = target.left(mark);
    const QStringView queryPart = QStringView(target).sliced(mark + 1);
    for (QStringView piece : queryPart.split(u'&', Qt::SkipEmptyParts)) {
        // Leading "=" signs are skipped; the key runs to the next "=", the value is the rest.
        qsizetype keyStart = 0;
        while (keyStart < piece.size() && piece[keyStart] == u'=')
            ++keyStart;
        if (keyStart == piece.size())
            continue;
        const QStringView rest = piece.sliced(keyStart);
        const qsizetype equals = rest.indexOf(u'=');
        // "==k=v=w" gives the key "k" and the value "v=w"; without a further "=" the whole rest is
        // the key and the value is empty.
        const QStringView key = equals < 0 ? rest : rest.first(equals);
        const QStringView value = equals < 0 ? QStringView() : rest.sliced(equals + 1);
        const std::optional<QString> decodedKey = percentDecoded(key);
        // A pair whose key does not decode is dropped; one whose value does not decode stays, with
        // an empty value.
        if (!decodedKey)
            continue;
        QString decodedValue;
        if (!value.isEmpty())
            decodedValue = percentDecoded(value).value_or(QString());
        result.query.insert(*decodedKey, decodedValue);
    }
    result.path = percentDecoded(pathPart).value_or(pathPart);
    return result;
}

std::optional<ParsedHead> parseRequestHead(QByteArrayView buffer)
{
    const std::string_view bytes(buffer.data(), size_t(buffer.size()));
    const size_t end = bytes.find(headTerminator);
    if (end == std::string_view::npos) {
        // With a limit of 100, a buffer of 100 bytes without the blank line still waits for more
        // and one of 101 is refused. A complete head may therefore take 101 bytes, as its first
        // 100 still lack the final LF.
        if (buffer.size() <= maxHeadBytes)
            return std::nullopt;
        throw HTTPParseError(HTTPParseError::Kind::headTooLarge);
    }
    // A complete head gets the same limit: had its bytes come in smaller reads, a buffer of
    // more than maxHeadBytes without the blank line would have been seen and refused, so the
    // answer must not depend on how the peer's bytes were split.
    if (qsizetype(end) + qsizetype(headTerminator.size()) - 1 > maxHeadBytes)
        throw HTTPParseError(HTTPParseError::Kind::headTooLarge);

    const QByteArrayView headBytes = buffer.first(qsizetype(end));
    if (!isValidUtf8(headBytes))
        throw HTTPParseError(HTTPParseError::Kind::malformedRequestLine);
    const QString text = QString::fromUtf8(headBytes);

    // Only CR LF pairs end a line; a lone CR or LF stays inside it.
    const QStringList lines = text.split(QStringLiteral("\r\n"), Qt::KeepEmptyParts);
    if (lines.isEmpty())
        throw HTTPParseError(HTTPParseError::Kind::malformedRequestLine);

    const QStringList tokens = lines.first().split(u' ', Qt::SkipEmptyParts);
    // Method and target are enough; a version is neither required nor looked at. An empty first
    // line has no tokens and is refused here too.
    if (tokens.size() < 2)
        throw HTTPParseError(HTTPParseError::Kind::malformedRequestLine);

    ParsedHead parsed;
    parsed.head.method = tokens[0].toUpper();
    Target target = parseTarget(tokens[1]);
    parsed.head.path = std::move(target.path);
    parsed.head.query = std::move(target.query);

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (line.isEmpty())
            continue;
        // The first colon ends the name, so the value may hold others: "Host: a:80" gives "host"
        // and "a:80".
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            throw HTTPParseError(HTTPParseError::Kind::malformedHeader);
        const QString name = trimmedHorizontal(QStringView(line).first(colon)).toLower();
        if (name.isEmpty())
            throw HTTPParseError(HTTPParseError::Kind::malformedHeader);
        // With two lengths, where the body ends is in doubt; the last one must not simply win.
        if (name == contentLengthName && parsed.head.headers.contains(name))
            throw HTTPParseError(HTTPParseError::Kind::malformedHeader);
        parsed.head.headers.insert(name, trimmedHorizontal(QStringView(line).sliced(colon + 1)));
    }

    // Counted in bytes of the buffer, not in characters of text, so whatever follows the head
    // starts at this offset. "GET / HTTP/1.1" with its blank line gives 14 + 4 = 18.
    parsed.consumed = qsizetype(end + headTerminator.size());
    return parsed;
}

} // namespace HTTPMessage
