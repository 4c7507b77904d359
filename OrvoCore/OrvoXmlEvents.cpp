#include "OrvoCore/OrvoXmlEvents.h"

#include <QXmlStreamReader>

#include <cstring>

namespace {

std::optional<QString> drive(const OrvoXmlEvents &events, QXmlStreamReader &reader)
{
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            if (OrvoXmlEvents::declaresInternalEntities(reader))
                return OrvoXmlEvents::internalEntitiesText();
            break;
        case QXmlStreamReader::StartElement:
            if (events.elementStarted) {
                OrvoXmlEvents::Attributes attributes;
                const QXmlStreamAttributes all = reader.attributes();
                for (const QXmlStreamAttribute &attribute : all)
                    attributes.insert(attribute.qualifiedName().toString(), attribute.value().toString());
                events.elementStarted(reader.qualifiedName().toString(), attributes);
            }
            break;
        case QXmlStreamReader::Characters:
            if (!reader.isCDATA() && events.charactersFound)
                events.charactersFound(reader.text().toString());
            break;
        case QXmlStreamReader::EndElement:
            if (events.elementEnded)
                events.elementEnded(reader.qualifiedName().toString());
            break;
        default:
            break;
        }
    }
    if (reader.hasError())
        return reader.errorString();
    return std::nullopt;
}

} // namespace

bool OrvoXmlEvents::declaresInternalEntities(const QXmlStreamReader &reader)
{
    const QXmlStreamEntityDeclarations declarations = reader.entityDeclarations();
    for (const QXmlStreamEntityDeclaration &declaration : declarations) {
        if (declaration.systemId().isEmpty() && declaration.publicId().isEmpty())
            return true;
    }
    return false;
}

// A linear pass over the markup: counts the '=' outside quotes in each start tag, skipping
// comments, CDATA sections, processing instructions, end tags and the document type. It only
// decides whether to refuse; well-formedness is left to the stream reader.
bool OrvoXmlEvents::exceedsAttributeLimit(const QByteArray &document)
{
    const char *p = document.constData();
    const char *const end = p + document.size();
    const auto startsWith = [&](const char *at, const char *text) {
        const qsizetype n = qsizetype(qstrlen(text));
        return end - at >= n && std::memcmp(at, text, size_t(n)) == 0;
    };
    const auto skipPast = [&](const char *from, const char *text) {
        const QByteArrayView rest(from, end - from);
        const qsizetype at = rest.indexOf(QByteArrayView(text));
        return at < 0 ? end : from + at + qstrlen(text);
    };
    // The quote that closes the one at open; the last byte when none does.
    const auto closingQuote = [&](const char *open) {
        const char *close = static_cast<const char *>(std::memchr(open + 1, *open, size_t(end - open - 1)));
        return close ? close : end - 1;
    };
    while (p < end) {
        p = static_cast<const char *>(std::memchr(p, '<', size_t(end - p)));
        if (!p)
            return false;
        if (startsWith(p, "<!--")) {
            p = skipPast(p + 4, "-->");
        } else if (startsWith(p, "<![CDATA[")) {
            p = skipPast(p + 9, "]]>");
        } else if (startsWith(p, "<?")) {
            p = skipPast(p + 2, "?>");
        } else if (startsWith(p, "<!")) {
            // Document type: quoted texts, comments, instructions and an internal subset in brackets.
            int depth = 0;
            for (++p; p < end; ++p) {
                if (*p == '"' || *p == '\'') {
                    p = closingQuote(p);
                } else if (startsWith(p, "<!--")) {
                    p = skipPast(p + 4, "-->") - 1;
                } else if (startsWith(p, "<?")) {
                    p = skipPast(p + 2, "?>") - 1;
                } else if (*p == '[') {
                    ++depth;
                } else if (*p == ']') {
                    --depth;
                } else if (*p == '>' && depth <= 0) {
                    break;
                }
            }
        } else {
            const bool startTag = p + 1 < end && p[1] != '/';
            int attributes = 0;
            for (++p; p < end && *p != '>'; ++p) {
                if (*p == '"' || *p == '\'') {
                    p = closingQuote(p);
                } else if (*p == '=' && startTag && ++attributes > maximumAttributesPerElement) {
                    return true;
                }
            }
        }
    }
    return false;
}

QString OrvoXmlEvents::tooManyAttributesText()
{
    return QStringLiteral("An element has more than %1 attributes, which are not read.")
        .arg(maximumAttributesPerElement);
}

std::optional<QString> OrvoXmlEvents::run(QIODevice *device) const
{
    return run(device->readAll());
}

std::optional<QString> OrvoXmlEvents::run(const QByteArray &data) const
{
    if (exceedsAttributeLimit(data))
        return tooManyAttributesText();
    QXmlStreamReader reader(data);
    return drive(*this, reader);
}
