/*
 * Reads an XML property list by recursive descent over one stream reader and returns its value, or
 * nothing as soon as a part is unacceptable; no partial result comes back. OrvoXmlText checks the
 * text first, and only then does Parser take it and walk from the root to a single value.
 * Containers call parseValue for their children with the depth raised by one. The methods share
 * the reader's position: a value is parsed from its start tag and leaves the reader on its end
 * tag.
 */
#include "OrvoCore/PropertyListReader.h"

#include "OrvoCore/OrvoInputFile.h"
#include "OrvoCore/OrvoXmlEvents.h"
#include "OrvoCore/OrvoXmlText.h"

#include <QDateTime>
#include <QFile>
#include <QXmlStreamReader>

namespace {

class Parser {
public:
    explicit Parser(OrvoXmlText &xml) { xml.feedAll(m_xml); }

    std::optional<QVariant> parseDocument()
    {
        // Up to the root <plist> element.
        while (!m_xml.atEnd()) {
            m_xml.readNext();
            if (m_xml.isStartElement())
                break;
            if (m_xml.isDTD() && OrvoXmlEvents::declaresInternalEntities(m_xml))
                return std::nullopt;
        }
        if (!m_xml.isStartElement() || m_xml.name() != QLatin1String("plist"))
            return std::nullopt;
        if (!nextElement())
            return std::nullopt;
        auto value = parseValue(0);
        if (!value)
            return std::nullopt;
        // Nothing but the closing </plist> may follow.
        while (!m_xml.atEnd()) {
            m_xml.readNext();
            if (m_xml.isStartElement())
                return std::nullopt;
        }
        // The loop above also ends on a reader error, for instance when the document is cut off
        // after its value; only this check tells that from a proper end.
        if (m_xml.hasError())
            return std::nullopt;
        return value;
    }

private:
    // Moves to the next start element inside the current one; false at its end.
    bool nextElement()
    {
        // False also comes back for stray text and for a reader error, so containers check
        // afterwards that they really stopped on an end tag. White space and comments are passed
        // over.
        while (!m_xml.atEnd()) {
            m_xml.readNext();
            if (m_xml.isStartElement())
                return true;
            if (m_xml.isEndElement())
                return false;
            if (m_xml.isCharacters() && !m_xml.isWhitespace())
                return false;
        }
        return false;
    }

    std::optional<QVariant> parseValue(int depth)
    {
        // The root value has depth 0, so a value at depth 128 is still read and one at 129 is
        // refused before it can recurse further.
        if (depth > PropertyListReader::maximumDepth)
            return std::nullopt;
        const QStringView name = m_xml.name();
        if (name == QLatin1String("dict"))
            return parseDict(depth);
        if (name == QLatin1String("array"))
            return parseArray(depth);
        if (name == QLatin1String("true") || name == QLatin1String("false")) {
            // Taken before skipping, because name is only a view into the reader, which
            // skipContent moves on.
            const bool value = name == QLatin1String("true");
            if (!skipContent(depth))
                return std::nullopt;
            return QVariant(value);
        }
        const QString kind = name.toString();
        // A child element is an error here, so an unknown kind with children is refused at once
        // and one without them at the end of this method.
        const QString text = m_xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        if (m_xml.hasError())
            return std::nullopt;
        if (kind == QLatin1String("string"))
            return QVariant(text);
        if (kind == QLatin1String("integer")) {
            bool ok = false;
            const qint64 value = text.trimmed().toLongLong(&ok);
            return ok ? std::optional<QVariant>(QVariant::fromValue(value)) : std::nullopt;
        }
        if (kind == QLatin1String("real")) {
            bool ok = false;
            const double value = text.trimmed().toDouble(&ok);
            return ok ? std::optional<QVariant>(value) : std::nullopt;
        }
        if (kind == QLatin1String("date")) {
            // A date without a zone or offset is taken as local time, so its UTC form depends on
            // the machine's time zone; one ending in Z does not.
            QDateTime date = QDateTime::fromString(text.trimmed(), Qt::ISODate);
            if (!date.isValid())
                return std::nullopt;
            return QVariant(date.toUTC());
        }
        if (kind == QLatin1String("data")) {
            // The decoding below aborts on any character outside the Base64 alphabet, so the line
            // breaks and indentation usual in long data must go first.
            QByteArray compact = text.toLatin1();
            compact.replace(' ', "").replace('\n', "").replace('\t', "").replace('\r', "");
            auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded)
                return std::nullopt;
            return QVariant(*decoded);
        }
        return std::nullopt;
    }

    // Past the end of the current element at the given depth, whatever it holds, but no deeper
    // than any value may nest: the reader keeps every open element on a stack of its own.
    bool skipContent(int depth)
    {
        int nested = 0; // elements open inside the current one
        while (!m_xml.atEnd()) {
            m_xml.readNext();
            // Counted from the depth of the element being skipped: at depth 126, two nested levels
            // pass and a third is refused.
            if (m_xml.isStartElement() && depth + ++nested > PropertyListReader::maximumDepth)
                return false;
            // The end tag that arrives with nothing nested is the element's own. An empty element
            // returns here at once; with one child, the child's end tag takes nested from 1 to 0
            // and the next one returns.
            if (m_xml.isEndElement() && nested-- == 0)
                return true;
        }
        return false;
    }

    std::optional<QVariant> parseDict(int depth)
    {
        QVariantMap map;
        while (nextElement()) {
            if (m_xml.name() != QLatin1String("key"))
                return std::nullopt;
            const QString key = m_xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
            // A key with no element after it makes the whole dictionary unreadable.
            if (m_xml.hasError() || !nextElement())
                return std::nullopt;
            auto value = parseValue(depth + 1);
            if (!value)
                return std::nullopt;
            // A repeated key replaces the earlier value, and the map is sorted by key, so the
            // file's order is not kept.
            map.insert(key, *value);
        }
        if (m_xml.hasError() || !m_xml.isEndElement())
            return std::nullopt;
        return QVariant(map);
    }

    std::optional<QVariant> parseArray(int depth)
    {
        QVariantList list;
        while (nextElement()) {
            auto value = parseValue(depth + 1);
            if (!value)
                return std::nullopt;
            list.append(*value);
        }
        // Stray text between items also ends the loop; without this check the items read so far
        // would pass for the whole array.
        if (m_xml.hasError() || !m_xml.isEndElement())
            return std::nullopt;
        return QVariant(list);
    }

    QXmlStreamReader m_xml;
};

} // namespace

std::optional<QVariant> PropertyListReader::read(const QByteArray &xml)
{
    OrvoXmlText text = OrvoXmlText::prepare(xml);
    if (text.refusal())
        return std::nullopt;
    Parser parser(text);
    return parser.parseDocument();
}

std::optional<QVariant> PropertyListReader::readFile(const QString &path)
{
    const OrvoInputFile file = OrvoInputFile::read(path, maximumFileSize);
    if (!file.ok())
        return std::nullopt;
    return read(file.bytes());
}
