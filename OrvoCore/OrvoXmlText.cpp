#include "OrvoCore/OrvoXmlText.h"

#include <QStringDecoder>
#include <QXmlStreamReader>

#include <algorithm>
#include <string>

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

// One pass over the text. Comments, CDATA sections, processing instructions and end tags are
// skipped; start tags have their attributes counted; the document type has its internal subset
// looked at declaration by declaration. Char is QChar (decoded text) or char (UTF-8, whose
// markup characters are the ASCII bytes).
template <typename Char>
class Scan {
public:
    Scan(const Char *begin, const Char *end) : m_p(begin), m_end(end) {}

    std::optional<QString> run()
    {
        while (m_p < m_end) {
            m_p = std::find(m_p, m_end, Char('<'));
            if (m_p == m_end)
                return std::nullopt;
            const char16_t next = m_p + 1 < m_end ? code(m_p[1]) : 0;
            if (next == u'!' && startsWith(m_p, "<!--")) {
                m_p = skipPast(m_p + 4, "-->");
            } else if (next == u'!' && startsWith(m_p, "<![CDATA[")) {
                m_p = skipPast(m_p + 9, "]]>");
            } else if (next == u'?') {
                m_p = skipPast(m_p + 2, "?>");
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
    static char16_t code(QChar c) { return c.unicode(); }
    static char16_t code(char c) { return static_cast<unsigned char>(c); }
    static bool isSpace(Char c)
    {
        const char16_t u = code(c);
        return u == u' ' || u == u'\t' || u == u'\n' || u == u'\r';
    }

    bool startsWith(const Char *at, const char *ascii) const
    {
        for (; *ascii; ++ascii, ++at) {
            if (at == m_end || code(*at) != char16_t(*ascii))
                return false;
        }
        return true;
    }
    const Char *skipPast(const Char *from, const char *ascii) const
    {
        const Char first = Char(*ascii);
        for (const Char *at = std::find(from, m_end, first); at != m_end; at = std::find(at + 1, m_end, first)) {
            if (startsWith(at, ascii))
                return at + std::char_traits<char>::length(ascii);
        }
        return m_end;
    }
    // The quote that closes the one at open; the last character when none does.
    const Char *closingQuote(const Char *open) const
    {
        const Char *close = std::find(open + 1, m_end, *open);
        return close == m_end ? m_end - 1 : close;
    }
    static bool isQuote(Char c) { return code(c) == u'"' || code(c) == u'\''; }

    // A start or end tag, up to its '>'; the '=' outside quotes of a start tag are its attributes.
    std::optional<QString> tag()
    {
        const bool startTag = m_p + 1 < m_end && code(m_p[1]) != u'/';
        int attributes = 0;
        for (++m_p; m_p < m_end && code(*m_p) != u'>'; ++m_p) {
            if (isQuote(*m_p)) {
                m_p = closingQuote(m_p);
            } else if (code(*m_p) == u'=' && startTag && ++attributes > OrvoXmlText::maximumAttributesPerElement) {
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
            const char16_t c = code(*m_p);
            if (c == u'"' || c == u'\'') {
                m_p = closingQuote(m_p);
            } else if (c == u'<' && startsWith(m_p, "<!--")) {
                m_p = skipPast(m_p + 4, "-->") - 1;
            } else if (c == u'<' && startsWith(m_p, "<?")) {
                m_p = skipPast(m_p + 2, "?>") - 1;
            } else if (c == u'<' && depth > 0 && startsWith(m_p, "<!")) {
                if (startsWith(m_p, "<!ATTLIST"))
                    return OrvoXmlText::attributeDeclarationsText();
                if (startsWith(m_p, "<!ENTITY") && !declaresExternalEntity(m_p + 8))
                    return OrvoXmlText::internalEntitiesText();
                if (++declarations > OrvoXmlText::maximumDeclarations)
                    return OrvoXmlText::tooManyDeclarationsText();
                ++m_p;
            } else if (c == u'[') {
                ++depth;
            } else if (c == u']') {
                --depth;
            } else if (c == u'>' && depth <= 0) {
                ++m_p;
                break;
            }
        }
        return std::nullopt;
    }

    // Whether the entity declaration that goes on at p names an external entity: an optional
    // '%', a name, and then SYSTEM or PUBLIC. Anything else counts as internal.
    bool declaresExternalEntity(const Char *p) const
    {
        const auto skipSpace = [&] {
            while (p < m_end && isSpace(*p))
                ++p;
        };
        skipSpace();
        if (p < m_end && code(*p) == u'%') {
            ++p;
            skipSpace();
        }
        while (p < m_end && !isSpace(*p) && !isQuote(*p) && code(*p) != u'>')
            ++p;
        skipSpace();
        return startsWith(p, "SYSTEM") || startsWith(p, "PUBLIC");
    }

    const Char *m_p;
    const Char *const m_end;
};

} // namespace

OrvoXmlText OrvoXmlText::prepare(const QByteArray &document)
{
    OrvoXmlText prepared;
    const auto refuse = [&prepared](QString why) {
        prepared.m_refusal = std::move(why);
        prepared.m_utf8.clear();
        prepared.m_text.clear();
        return prepared;
    };
    // A byte-order mark, or UTF-16 or UTF-32 told by the first character, '<'; else UTF-8,
    // whose declaration can be read before anything is decoded.
    const QStringConverter::Encoding detected =
        QStringConverter::encodingForData(document, u'<').value_or(QStringConverter::Utf8);
    std::optional<QString> declared;
    if (detected == QStringConverter::Utf8) {
        const QByteArrayView bom("\xEF\xBB\xBF");
        prepared.m_utf8 = document.startsWith(bom) ? document.sliced(bom.size()) : document;
        declared = declaredEncoding(QLatin1StringView(prepared.m_utf8));
    } else {
        QStringDecoder decoder(detected);
        prepared.m_text = decoder.decode(document);
        prepared.m_isText = true;
        if (decoder.hasError())
            return refuse(incorrectlyEncodedText());
        declared = declaredEncoding(QStringView(prepared.m_text));
    }

    // The declared encoding, when it is another: the reader would switch to it, so the whole
    // document is read in it (a declaration that contradicts the bytes then fails to parse).
    if (declared) {
        QStringDecoder named(qPrintable(*declared));
        if (!named.isValid())
            return refuse(QStringLiteral("Encoding %1 is unsupported").arg(*declared));
        if (QStringConverter::encodingForName(qPrintable(*declared)) != detected) {
            prepared.m_utf8.clear();
            prepared.m_text = named.decode(document);
            prepared.m_isText = true;
            if (named.hasError())
                return refuse(incorrectlyEncodedText());
        }
    }

    if (auto refused = prepared.m_isText ? refusal(QStringView(prepared.m_text)) : refusal(QByteArrayView(prepared.m_utf8)))
        return refuse(std::move(*refused));
    return prepared;
}

// The reader is given text with the encoding fixed to UTF-8: given a QString, it takes its
// UTF-8 form and ignores any declared encoding, and bytes after that are read as UTF-8 too.
bool OrvoXmlText::feed(QXmlStreamReader &reader)
{
    constexpr qsizetype pieceLength = 64 * 1024;
    if (m_refusal)
        return false;
    if (m_isText) {
        if (m_given == m_text.size())
            return false;
        // A piece never ends between the two halves of a surrogate pair.
        qsizetype length = std::min(pieceLength, m_text.size() - m_given);
        if (m_text.at(m_given + length - 1).isHighSurrogate() && m_given + length < m_text.size())
            ++length;
        reader.addData(m_text.sliced(m_given, length));
        m_given += length;
        return true;
    }
    if (m_given == 0)
        reader.addData(QString());
    if (m_given == m_utf8.size())
        return false;
    // The reader's decoder keeps a character cut between two pieces.
    const qsizetype length = std::min(pieceLength, m_utf8.size() - m_given);
    reader.addData(m_utf8.sliced(m_given, length));
    m_given += length;
    return true;
}

void OrvoXmlText::feedAll(QXmlStreamReader &reader)
{
    if (m_refusal)
        return;
    if (m_isText) {
        reader.addData(m_text.sliced(m_given));
        m_given = m_text.size();
        return;
    }
    if (m_given == 0)
        reader.addData(QString());
    reader.addData(m_utf8.sliced(m_given));
    m_given = m_utf8.size();
}

std::optional<QString> OrvoXmlText::refusal(QStringView text)
{
    return Scan<QChar>(text.data(), text.data() + text.size()).run();
}

std::optional<QString> OrvoXmlText::refusal(QByteArrayView utf8)
{
    return Scan<char>(utf8.data(), utf8.data() + utf8.size()).run();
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
