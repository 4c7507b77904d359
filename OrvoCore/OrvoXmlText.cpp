#include "OrvoCore/OrvoXmlText.h"

#include <QStringDecoder>

#include <algorithm>

namespace {

bool isSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

// The encoding named by the XML declaration at the start of the text, when there is one. Read
// from the undecoded bytes too, where the declaration is ASCII.
template <typename View>
std::optional<QString> declaredEncoding(View text)
{
    const auto literal = [](const char *latin1) { return QLatin1StringView(latin1); };
    if (!text.startsWith(literal("<?xml")) || text.size() < 6 || !isSpace(text.at(5)))
        return std::nullopt;
    qsizetype end = text.indexOf(literal("?>"));
    if (end < 0)
        end = text.size();
    const View declaration = text.first(end);
    qsizetype at = 5;
    for (;;) {
        at = declaration.indexOf(literal("encoding"), at);
        if (at < 0)
            return std::nullopt;
        if (isSpace(declaration.at(at - 1)))
            break;
        at += 8;
    }
    at += 8;
    const auto skipSpace = [&] {
        while (at < declaration.size() && isSpace(declaration.at(at)))
            ++at;
    };
    skipSpace();
    if (at >= declaration.size() || declaration.at(at) != u'=')
        return std::nullopt;
    ++at;
    skipSpace();
    if (at >= declaration.size() || (declaration.at(at) != u'"' && declaration.at(at) != u'\''))
        return std::nullopt;
    const qsizetype close = declaration.indexOf(declaration.at(at), at + 1);
    if (close < 0)
        return std::nullopt;
    return declaration.sliced(at + 1, close - at - 1).toString();
}

QString incorrectlyEncodedText()
{
    return QStringLiteral("Encountered incorrectly encoded content.");
}

// One pass over the decoded text. Comments, CDATA sections, processing instructions and end
// tags are skipped; start tags have their attributes counted; the document type has its
// internal subset looked at declaration by declaration.
class Scan {
public:
    explicit Scan(QStringView text) : m_p(text.data()), m_end(text.data() + text.size()) {}

    std::optional<QString> run()
    {
        while (m_p < m_end) {
            m_p = std::find(m_p, m_end, u'<');
            if (m_p == m_end)
                return std::nullopt;
            const QChar next = m_p + 1 < m_end ? m_p[1] : QChar();
            if (next == u'!' && startsWith(m_p, u"<!--")) {
                m_p = skipPast(m_p + 4, u"-->");
            } else if (next == u'!' && startsWith(m_p, u"<![CDATA[")) {
                m_p = skipPast(m_p + 9, u"]]>");
            } else if (next == u'?') {
                m_p = skipPast(m_p + 2, u"?>");
            } else if (next == u'!') {
                if (auto refused = documentType())
                    return refused;
            } else {
                if (auto refused = tag())
                    return refused;
            }
        }
        return std::nullopt;
    }

private:
    bool startsWith(const QChar *at, QStringView text) const
    {
        return m_end - at >= text.size() && QStringView(at, text.size()) == text;
    }
    const QChar *skipPast(const QChar *from, QStringView text) const
    {
        const qsizetype at = QStringView(from, m_end).indexOf(text);
        return at < 0 ? m_end : from + at + text.size();
    }
    // The quote that closes the one at open; the last character when none does.
    const QChar *closingQuote(const QChar *open) const
    {
        const QChar *close = std::find(open + 1, m_end, *open);
        return close == m_end ? m_end - 1 : close;
    }

    // A start or end tag, up to its '>'; the '=' outside quotes of a start tag are its attributes.
    std::optional<QString> tag()
    {
        const bool startTag = m_p + 1 < m_end && m_p[1] != u'/';
        int attributes = 0;
        for (++m_p; m_p < m_end && *m_p != u'>'; ++m_p) {
            if (*m_p == u'"' || *m_p == u'\'') {
                m_p = closingQuote(m_p);
            } else if (*m_p == u'=' && startTag && ++attributes > OrvoXmlText::maximumAttributesPerElement) {
                return OrvoXmlText::tooManyAttributesText();
            }
        }
        return std::nullopt;
    }

    // A document type: quoted texts, and an internal subset in brackets with comments,
    // instructions and declarations.
    std::optional<QString> documentType()
    {
        int depth = 0;
        int declarations = 0;
        for (++m_p; m_p < m_end; ++m_p) {
            if (*m_p == u'"' || *m_p == u'\'') {
                m_p = closingQuote(m_p);
            } else if (startsWith(m_p, u"<!--")) {
                m_p = skipPast(m_p + 4, u"-->") - 1;
            } else if (startsWith(m_p, u"<?")) {
                m_p = skipPast(m_p + 2, u"?>") - 1;
            } else if (startsWith(m_p, u"<!") && depth > 0) {
                if (startsWith(m_p, u"<!ATTLIST"))
                    return OrvoXmlText::attributeDeclarationsText();
                if (startsWith(m_p, u"<!ENTITY") && !declaresExternalEntity(m_p + 8))
                    return OrvoXmlText::internalEntitiesText();
                if (++declarations > OrvoXmlText::maximumDeclarations)
                    return OrvoXmlText::tooManyDeclarationsText();
                ++m_p;
            } else if (*m_p == u'[') {
                ++depth;
            } else if (*m_p == u']') {
                --depth;
            } else if (*m_p == u'>' && depth <= 0) {
                ++m_p;
                break;
            }
        }
        return std::nullopt;
    }

    // Whether the entity declaration that goes on at p names an external entity: an optional
    // '%', a name, and then SYSTEM or PUBLIC. Anything else counts as internal.
    bool declaresExternalEntity(const QChar *p) const
    {
        const auto skipSpace = [&] {
            while (p < m_end && isSpace(*p))
                ++p;
        };
        skipSpace();
        if (p < m_end && *p == u'%') {
            ++p;
            skipSpace();
        }
        while (p < m_end && !isSpace(*p) && *p != u'"' && *p != u'\'' && *p != u'>')
            ++p;
        skipSpace();
        return startsWith(p, u"SYSTEM") || startsWith(p, u"PUBLIC");
    }

    const QChar *m_p;
    const QChar *const m_end;
};

} // namespace

std::optional<QString> OrvoXmlText::decode(const QByteArray &document, QString &text)
{
    text.clear();
    // A byte-order mark, or UTF-16 or UTF-32 told by the first character, '<'; else UTF-8,
    // whose declaration can be read before anything is decoded.
    const QStringConverter::Encoding detected =
        QStringConverter::encodingForData(document, u'<').value_or(QStringConverter::Utf8);
    QString wide;
    std::optional<QString> declared;
    if (detected == QStringConverter::Utf8) {
        const QByteArrayView bom("\xEF\xBB\xBF");
        const QByteArrayView bytes = document.startsWith(bom) ? QByteArrayView(document).sliced(bom.size()) : document;
        declared = declaredEncoding(QLatin1StringView(bytes));
    } else {
        QStringDecoder decoder(detected);
        wide = decoder.decode(document);
        if (decoder.hasError())
            return incorrectlyEncodedText();
        declared = declaredEncoding(QStringView(wide));
    }

    // The declared encoding, when it is another: the reader would switch to it, so the whole
    // document is read in it (a declaration that contradicts the bytes then fails to parse).
    std::optional<QStringDecoder> named;
    if (declared) {
        named.emplace(qPrintable(*declared));
        if (!named->isValid())
            return QStringLiteral("Encoding %1 is unsupported").arg(*declared);
        if (QStringConverter::encodingForName(qPrintable(*declared)) == detected)
            named.reset();
    }
    if (!named && detected != QStringConverter::Utf8) {
        text = std::move(wide);
        return std::nullopt;
    }
    wide.clear();
    QStringDecoder decoder = named ? std::move(*named) : QStringDecoder(detected);
    text = decoder.decode(document);
    if (decoder.hasError()) {
        text.clear();
        return incorrectlyEncodedText();
    }
    return std::nullopt;
}

std::optional<QString> OrvoXmlText::refusal(QStringView text)
{
    return Scan(text).run();
}

std::optional<QString> OrvoXmlText::prepare(const QByteArray &document, QString &text)
{
    if (auto failure = decode(document, text))
        return failure;
    if (auto refused = refusal(text)) {
        text.clear();
        return refused;
    }
    return std::nullopt;
}

QString OrvoXmlText::tooManyAttributesText()
{
    return QStringLiteral("An element has more than %1 attributes, which are not read.").arg(maximumAttributesPerElement);
}

QString OrvoXmlText::attributeDeclarationsText()
{
    return QStringLiteral("The document declares attributes in its document type, which are not read.");
}

QString OrvoXmlText::internalEntitiesText()
{
    return QStringLiteral("The document declares internal entities, which are not read.");
}

QString OrvoXmlText::tooManyDeclarationsText()
{
    return QStringLiteral("The document type has more than %1 declarations, which are not read.").arg(maximumDeclarations);
}

QString OrvoXmlText::tooDeepText()
{
    return QStringLiteral("Elements are nested more than %1 deep, which is not read.").arg(maximumDepth);
}
