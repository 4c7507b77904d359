#include "OrvoCore/OrvoLayerScanner.h"

namespace OrvoLayerScanner {

namespace {

const QString layerOpen = QStringLiteral("<layer");
const QString layerClose = QStringLiteral("</layer>");

// A word character as a Unicode-aware regular expression's \w sees it.
bool isWordCharacter(QChar c)
{
    return c.isLetterOrNumber() || c.isMark() || c == QLatin1Char('_')
        || c.category() == QChar::Punctuation_Connector;
}

bool isWordAt(const QString &text, qsizetype index)
{
    return index >= 0 && index < text.size() && isWordCharacter(text.at(index));
}

// The next `<layer` at or after `from` that a word boundary follows; -1 when none.
qsizetype nextLayerOpen(const QString &text, qsizetype from)
{
    while (true) {
        const qsizetype at = text.indexOf(layerOpen, from);
        if (at < 0)
            return -1;
        if (!isWordAt(text, at + layerOpen.size()))
            return at;
        from = at + 1;
    }
}

} // namespace

QList<Span> layerStretches(const QString &text)
{
    QList<Span> spans;
    qsizetype position = 0;
    while (true) {
        const qsizetype start = nextLayerOpen(text, position);
        if (start < 0)
            break;
        const qsizetype tagEnd = text.indexOf(QLatin1Char('>'), start + layerOpen.size());
        if (tagEnd < 0)
            break; // no later start tag can close either
        const qsizetype close = text.indexOf(layerClose, tagEnd + 1);
        if (close < 0)
            break; // nor can any later stretch end
        spans.append(Span{start, close + layerClose.size()});
        position = close + layerClose.size();
    }
    return spans;
}

QList<AttributeMatch> layerAttributes(const QString &text, const QString &attribute)
{
    const QString needle = attribute + QStringLiteral("=\"");
    QList<AttributeMatch> matches;

    // Both look-aheads only ever move forwards, which keeps the whole scan linear.
    qsizetype cachedTagEnd = -2; // -2: not searched yet; -1: no '>' at or after the last search
    qsizetype cachedAttribute = -2;
    const auto tagEndFrom = [&](qsizetype from) {
        if (cachedTagEnd == -1)
            return text.size();
        if (cachedTagEnd < from)
            cachedTagEnd = text.indexOf(QLatin1Char('>'), from);
        return cachedTagEnd < 0 ? text.size() : cachedTagEnd;
    };
    const auto attributeFrom = [&](qsizetype from) {
        if (cachedAttribute == -1)
            return qsizetype(-1);
        if (cachedAttribute >= from)
            return cachedAttribute;
        while (true) {
            const qsizetype at = text.indexOf(needle, from);
            if (at < 0 || !isWordAt(text, at - 1)) {
                cachedAttribute = at;
                return at;
            }
            from = at + 1;
        }
    };

    qsizetype position = 0;
    while (true) {
        const qsizetype start = nextLayerOpen(text, position);
        if (start < 0)
            break;
        const qsizetype bodyStart = start + layerOpen.size();
        const qsizetype attributeAt = attributeFrom(bodyStart);
        if (attributeAt < 0)
            break;
        if (attributeAt >= tagEndFrom(bodyStart)) {
            // This start tag ends before carrying the attribute; a later `<layer` may.
            position = start + 1;
            continue;
        }
        const qsizetype valueStart = attributeAt + needle.size();
        const qsizetype quote = text.indexOf(QLatin1Char('"'), valueStart);
        if (quote < 0)
            break;
        matches.append(AttributeMatch{Span{start, quote + 1}, Span{valueStart, quote}});
        position = quote + 1;
    }
    return matches;
}

} // namespace OrvoLayerScanner
