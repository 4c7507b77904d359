#include "OrvoCore/OrvoXmlText.h"

#include <QHash>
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
    Scan(const Char *begin, const Char *end, const OrvoXmlText::Allowance &allowance)
        : m_begin(begin), m_p(begin), m_end(end), m_allowance(allowance)
    {
    }

    const OrvoXmlText::Shape &shape() const { return m_shape; }

    std::optional<QString> run()
    {
        if (auto refused = markup())
            return refused;
        return entityUses();
    }

private:
    std::optional<QString> markup()
    {
        while (m_p < m_end) {
            const Char *const text = m_p;
            m_p = std::find(m_p, m_end, Char('<'));
            m_shape.characterData += m_p - text;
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

    // The uses of the allowed internal entities, all of them expanded, within the allowance;
    // nothing to do when none was declared.
    std::optional<QString> entityUses() const
    {
        if (m_entities.isEmpty())
            return std::nullopt;
        constexpr qsizetype longestName = OrvoXmlText::maximumEntityLength;
        qint64 expanded = 0;
        for (const Char *at = std::find(m_begin, m_end, Char('&')); at != m_end; at = std::find(at + 1, m_end, Char('&'))) {
            const Char *const limit = m_end - at > longestName + 2 ? at + longestName + 2 : m_end;
            const Char *const semicolon = std::find(at + 1, limit, Char(';'));
            if (semicolon == limit)
                continue;
            const auto entity = m_entities.constFind(text(at + 1, semicolon));
            if (entity != m_entities.cend() && (expanded += *entity) > OrvoXmlText::maximumEntityExpansion)
                return OrvoXmlText::internalEntitiesText();
        }
        return std::nullopt;
    }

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

    static QString text(const QChar *begin, const QChar *end) { return QString(begin, end - begin); }
    static QString text(const char *begin, const char *end) { return QString::fromUtf8(begin, end - begin); }

    // A start or end tag, up to and with its '>'; the '=' outside quotes of a start tag are its
    // attributes.
    std::optional<QString> tag()
    {
        const bool startTag = m_p + 1 < m_end && code(m_p[1]) != u'/';
        if (startTag && ++m_shape.elements > m_allowance.maximumElements && m_allowance.maximumElements >= 0)
            return OrvoXmlText::tooManyElementsText(m_allowance.maximumElements);
        int attributes = 0;
        for (++m_p; m_p < m_end && code(*m_p) != u'>'; ++m_p) {
            if (isQuote(*m_p)) {
                m_p = closingQuote(m_p);
            } else if (code(*m_p) == u'=' && startTag && ++attributes > OrvoXmlText::maximumAttributesPerElement) {
                return OrvoXmlText::tooManyAttributesText();
            }
        }
        if (m_p < m_end)
            ++m_p;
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
                if (startsWith(m_p, "<!ENTITY") && !declaresExternalEntity(m_p + 8) && !allowedEntity(m_p + 8))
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

    // Whether the internal entity declared at p is one the allowance permits: a general entity
    // with a quoted plain text, while there is room for one more. Records its name and length.
    bool allowedEntity(const Char *p)
    {
        if (int(m_entities.size()) >= m_allowance.internalEntities)
            return false;
        while (p < m_end && isSpace(*p))
            ++p;
        const Char *const name = p;
        while (p < m_end && !isSpace(*p) && !isQuote(*p) && code(*p) != u'>' && code(*p) != u'%')
            ++p;
        const Char *const nameEnd = p;
        while (p < m_end && isSpace(*p))
            ++p;
        if (name == nameEnd || p == m_end || !isQuote(*p))
            return false; // a parameter entity, or no value
        const Char *const value = p + 1;
        const Char *const close = std::find(value, m_end, *p);
        if (close == m_end || close - value > OrvoXmlText::maximumEntityLength)
            return false;
        // Nothing in it that the reader would expand or read as markup.
        if (std::any_of(value, close, [](Char c) { return code(c) == u'&' || code(c) == u'%' || code(c) == u'<'; }))
            return false;
        const QString key = text(name, nameEnd);
        m_entities.insert(key, std::max<qint64>(m_entities.value(key), close - value));
        return true;
    }

    const Char *const m_begin;
    const Char *m_p;
    const Char *const m_end;
    const OrvoXmlText::Allowance m_allowance;
    OrvoXmlText::Shape m_shape;
    QHash<QString, qint64> m_entities; // the allowed ones, by name: the length of their text
};

} // namespace

OrvoXmlText OrvoXmlText::prepare(const QByteArray &document)
{
    return prepare(document, Allowance());
}

OrvoXmlText OrvoXmlText::prepare(const QByteArray &document, const Allowance &allowance)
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

    if (auto refused = prepared.m_isText ? refusal(QStringView(prepared.m_text), allowance, &prepared.m_shape)
                                         : refusal(QByteArrayView(prepared.m_utf8), allowance, &prepared.m_shape))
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

namespace {

template <typename Char>
std::optional<QString> scan(const Char *begin, const Char *end, const OrvoXmlText::Allowance &allowance,
                            OrvoXmlText::Shape *shape)
{
    Scan<Char> pass(begin, end, allowance);
    std::optional<QString> refused = pass.run();
    if (shape)
        *shape = pass.shape();
    return refused;
}

} // namespace

std::optional<QString> OrvoXmlText::refusal(QStringView text)
{
    return refusal(text, Allowance());
}

std::optional<QString> OrvoXmlText::refusal(QByteArrayView utf8)
{
    return refusal(utf8, Allowance());
}

std::optional<QString> OrvoXmlText::refusal(QStringView text, const Allowance &allowance, Shape *shape)
{
    return scan(text.data(), text.data() + text.size(), allowance, shape);
}

std::optional<QString> OrvoXmlText::refusal(QByteArrayView utf8, const Allowance &allowance, Shape *shape)
{
    return scan(utf8.data(), utf8.data() + utf8.size(), allowance, shape);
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

QString OrvoXmlText::tooManyElementsText(qint64 maximum)
{
    return QStringLiteral("The document has more than %1 elements, which are not read.").arg(maximum);
}

QString OrvoXmlText::tooDeepText()
{
    return QStringLiteral("Elements are nested more than %1 deep, which is not read.").arg(maximumDepth);
}
