/*
 * Turns a server's bytes into text and back without losing any, and derives display text from the
 * result. fromBytes() decodes strictly and stores each byte it can't place as one lone low
 * surrogate. toBytes(), hasRawBytes() and readable() walk the text with the same pairing test
 * first, so the low half of a genuine surrogate pair is never taken for a held byte. What
 * readable() returns is for showing only: the held bytes are gone from it.
 */
#include "FerrolinkKit/RemoteName.h"

namespace RemoteName {

namespace {

constexpr char16_t heldBase = 0xDC00; // a held byte b is heldBase + b, b in 0x80…0xFF
constexpr char16_t replacement = 0xFFFD;

// Starts at 0xDC80 because bytes below 0x80 are ASCII and never held. The low half of a real pair
// can fall in this range too, so callers must rule out pairs first.
bool isHeldByte(char16_t unit)
{
    return unit >= 0xDC80 && unit <= 0xDCFF;
}

// Expects no surrogates: it would encode one as three bytes, so toBytes() replaces lone ones
// before calling. U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void appendUtf8(QByteArray &out, char32_t c)
{
    if (c < 0x80) {
        out.append(char(c));
    } else if (c < 0x800) {
        out.append(char(0xC0 | (c >> 6)));
        out.append(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.append(char(0xE0 | (c >> 12)));
        out.append(char(0x80 | ((c >> 6) & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    } else {
        out.append(char(0xF0 | (c >> 18)));
        out.append(char(0x80 | ((c >> 12) & 0x3F)));
        out.append(char(0x80 | ((c >> 6) & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    }
}

} // namespace

bool isControl(char32_t c)
{
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

QString fromBytes(QByteArrayView bytes)
{
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype ascii = 0;
    while (ascii < n && s[ascii] < 0x80)
        ++ascii;
    // ASCII is the same in Latin-1, so the plain case needs no decoding; empty input ends here
    // too.
    if (ascii == n)
        return QString::fromLatin1(bytes.data(), n);

    QString out;
    out.reserve(n);
    out.append(QLatin1StringView(bytes.data(), ascii));
    qsizetype i = ascii;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.append(QChar(char16_t(b)));
            ++i;
            continue;
        }
        // The well-formed sequences of the Unicode standard: no overlong forms, no
        // surrogates, nothing past U+10FFFF.
        int length = 0;
        char32_t c = 0;
        // These bounds apply to the second byte only; later bytes always span 0x80 to 0xBF.
        unsigned char low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            c = b & 0x0F;
            if (b == 0xE0)
                low = 0xA0;
            else if (b == 0xED)
                high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            c = b & 0x07;
            if (b == 0xF0)
                low = 0x90;
            else if (b == 0xF4)
                high = 0x8F;
        }
        // length is still 0 for a byte that can't start a sequence. One cut off by the end of the
        // input also fails here, before s[i + k] could read past it.
        bool valid = length > 0 && i + length <= n;
        for (int k = 1; valid && k < length; ++k) {
            const unsigned char next = s[i + k];
            const bool inRange = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
            if (!inRange)
                valid = false;
            c = (c << 6) | (next & 0x3F);
        }
        // Only the first byte is held and decoding resumes at the next one, so E2 82 41 becomes
        // U+DCE2, U+DC82, "A".
        if (!valid) {
            out.append(QChar(char16_t(heldBase + b)));
            ++i;
            continue;
        }
        if (c > 0xFFFF) {
            out.append(QChar(QChar::highSurrogate(c)));
            out.append(QChar(QChar::lowSurrogate(c)));
        } else {
            out.append(QChar(char16_t(c)));
        }
        i += length;
    }
    return out;
}

bool hasRawBytes(QStringView text)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
            ++i;
            continue;
        }
        if (isHeldByte(u))
            return true;
    }
    return false;
}

QByteArray toBytes(QStringView text)
{
    bool plain = true;
    for (const QChar c : text) {
        if (c.isSurrogate()) {
            plain = false;
            break;
        }
    }
    // Without surrogates there are no held bytes or pairs to treat specially.
    if (plain)
        return text.toUtf8();

    QByteArray out;
    // Three bytes per unit is the most needed: a pair takes four bytes for two units.
    out.reserve(text.size() * 3);
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
            appendUtf8(out, QChar::surrogateToUcs4(u, text[i + 1].unicode()));
            ++i;
        } else if (isHeldByte(u)) {
            out.append(char(u - heldBase));
        } else if (QChar::isSurrogate(u)) {
            // A lone surrogate outside the held range stands for no byte and has no UTF-8 form.
            appendUtf8(out, replacement);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

QString readable(QStringView text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
            out.append(text[i]);
            out.append(text[i + 1]);
            ++i;
        } else if (isHeldByte(u)) {
            const char16_t byte = u - heldBase;
            // U+DCE9 shows as "é", while U+DC85 would be a C1 control and is replaced.
            out.append(QChar(byte >= 0xA0 ? byte : replacement));
        } else if (QChar::isSurrogate(u) || isControl(u)) {
            out.append(QChar(replacement));
        } else {
            out.append(text[i]);
        }
    }
    return out;
}

QString shortened(QStringView text, qsizetype maxLength)
{
    // A limit below 3 leaves no room for text on both sides of the ellipsis, so the text comes
    // back whole.
    if (text.size() <= maxLength || maxLength < 3)
        return text.toString();
    // With 200 units and a limit of 120, head is 59 and tailStart is 140, leaving 60 at the end.
    qsizetype head = (maxLength - 1) / 2;
    qsizetype tailStart = text.size() - (maxLength - 1 - head);
    // Never half a surrogate pair on either side of the ellipsis.
    if (head > 0 && text[head - 1].isHighSurrogate())
        --head;
    // Both adjustments drop a unit, so the result may be shorter than maxLength but not longer.
    if (tailStart < text.size() && text[tailStart].isLowSurrogate() && text[tailStart - 1].isHighSurrogate())
        ++tailStart;
    return text.left(head).toString() + QChar(0x2026) + text.mid(tailStart).toString();
}

} // namespace RemoteName
