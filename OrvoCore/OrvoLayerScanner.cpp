#include "OrvoCore/OrvoLayerScanner.h"

#include <algorithm>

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

// Markup the reader never takes for elements: comments, CDATA sections, processing
// instructions and declarations such as the document type. Searches only move forwards, so
// the cached positions keep every scan linear.
class Markup {
public:
    explicit Markup(const QString &text) : m_text(text) {}

    // The next `needle` at or after `from` outside that markup; -1 when none.
    qsizetype find(const QString &needle, qsizetype from)
    {
        while (true) {
            const qsizetype at = m_text.indexOf(needle, from);
            if (at < 0)
                return -1;
            const qsizetype masked = nextMasked(from);
            if (masked < 0 || masked >= at)
                return at;
            from = maskedEnd(masked);
            if (from < 0)
                return -1;
        }
    }

private:
    qsizetype nextMasked(qsizetype from)
    {
        const auto next = [this, from](qsizetype &cached, const QString &opener) {
            if (cached != -1 && cached < from)
                cached = m_text.indexOf(opener, from);
            return cached;
        };
        const qsizetype bang = next(m_bang, m_bangOpener);
        const qsizetype question = next(m_question, m_questionOpener);
        if (bang < 0)
            return question;
        if (question < 0)
            return bang;
        return std::min(bang, question);
    }

    // One past the end of the markup starting at `at`; -1 when it never ends.
    qsizetype maskedEnd(qsizetype at) const
    {
        const auto after = [this](qsizetype from, const QString &closer) {
            const qsizetype end = m_text.indexOf(closer, from);
            return end < 0 ? qsizetype(-1) : end + closer.size();
        };
        const QStringView rest = QStringView(m_text).mid(at);
        if (rest.startsWith(QLatin1String("<!--")))
            return after(at + 4, QStringLiteral("-->"));
        if (rest.startsWith(QLatin1String("<![CDATA[")))
            return after(at + 9, QStringLiteral("]]>"));
        if (rest.startsWith(QLatin1String("<?")))
            return after(at + 2, QStringLiteral("?>"));
        // A declaration ends at its '>', past an internal subset in brackets.
        const qsizetype close = m_text.indexOf(QLatin1Char('>'), at + 2);
        const qsizetype subset = m_text.indexOf(QLatin1Char('['), at + 2);
        if (subset >= 0 && (close < 0 || subset < close)) {
            const qsizetype subsetEnd = m_text.indexOf(QLatin1Char(']'), subset + 1);
            return subsetEnd < 0 ? qsizetype(-1) : after(subsetEnd + 1, QStringLiteral(">"));
        }
        return close < 0 ? qsizetype(-1) : close + 1;
    }

    const QString &m_text;
    const QString m_bangOpener = QStringLiteral("<!");
    const QString m_questionOpener = QStringLiteral("<?");
    qsizetype m_bang = -2; // -2: not searched yet; -1: none at or after the last search
    qsizetype m_question = -2;
};

// The next `<layer` at or after `from` that a word boundary follows; -1 when none.
qsizetype nextLayerOpen(const QString &text, Markup &markup, qsizetype from)
{
    while (true) {
        const qsizetype at = markup.find(layerOpen, from);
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
    Markup markup(text);
    qsizetype position = 0;
    while (true) {
        const qsizetype start = nextLayerOpen(text, markup, position);
        if (start < 0)
            break;
        const qsizetype tagEnd = text.indexOf(QLatin1Char('>'), start + layerOpen.size());
        if (tagEnd < 0)
            break; // no later start tag can close either
        if (text.at(tagEnd - 1) == QLatin1Char('/')) {
            spans.append(Span{start, tagEnd + 1}); // a layer without content
            position = tagEnd + 1;
            continue;
        }
        const qsizetype close = markup.find(layerClose, tagEnd + 1);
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

    Markup markup(text);
    qsizetype position = 0;
    while (true) {
        const qsizetype start = nextLayerOpen(text, markup, position);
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
