#include "OrvoNearcast/TextBytes.h"

#include <QTextBoundaryFinder>

namespace TextBytes {

namespace {

// UTF-8 bytes of the code unit at i; advances i past a surrogate pair.
qsizetype unitBytes(QStringView text, qsizetype &i)
{
    const char16_t c = text[i].unicode();
    if (c < 0x80)
        return 1;
    if (c < 0x800)
        return 2;
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
        ++i;
        return 4;
    }
    // toUtf8 writes an unpaired surrogate as '?'.
    return QChar::isSurrogate(c) ? 1 : 3;
}

} // namespace

qsizetype utf8Length(QStringView text)
{
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        bytes += unitBytes(text, i);
    return bytes;
}

QString cutToUTF8Bytes(const QString &text, qsizetype maxBytes)
{
    if (maxBytes <= 0)
        return {};
    if (utf8Length(text) <= maxBytes)
        return text;

    // Walk forward over cluster boundaries and keep the last one that still fits; the byte
    // count of a prefix only grows, so this equals dropping clusters from the end.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype fitting = 0;
    qsizetype bytes = 0;
    qsizetype pos = 0;
    for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary()) {
        for (qsizetype i = pos; i < next; ++i)
            bytes += unitBytes(text, i);
        if (bytes > maxBytes)
            break;
        fitting = next;
        pos = next;
    }
    return text.left(fitting);
}

} // namespace TextBytes
