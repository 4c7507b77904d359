/*
 * Strips blanks from both ends of a text by moving two indexes inward, so a text of blanks alone
 * comes out empty.
 */
#include "FerrolinkKit/Whitespace.h"

namespace Whitespace {

bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimmed(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    if (begin == 0 && end == text.size())
        return text;
    return text.mid(begin, end - begin);
}

} // namespace Whitespace
