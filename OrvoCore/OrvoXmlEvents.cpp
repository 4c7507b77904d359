#include "OrvoCore/OrvoXmlEvents.h"

#include "OrvoCore/OrvoXmlText.h"

#include <QXmlStreamReader>

#include <algorithm>

namespace {

// The reader is given the text a piece at a time, as it asks for more: it keeps a copy of what
// it was given, and a document refused early is never copied whole.
constexpr qsizetype pieceLength = 64 * 1024;

std::optional<QString> drive(const OrvoXmlEvents &events, const QString &text)
{
    QXmlStreamReader reader;
    reader.setNamespaceProcessing(false);
    qsizetype given = 0;
    int depth = 0;
    for (;;) {
        while (!reader.atEnd()) {
            switch (reader.readNext()) {
            case QXmlStreamReader::DTD:
                if (OrvoXmlEvents::declaresInternalEntities(reader))
                    return OrvoXmlText::internalEntitiesText();
                break;
            case QXmlStreamReader::StartElement:
                if (++depth > OrvoXmlText::maximumDepth)
                    return OrvoXmlText::tooDeepText();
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
                --depth;
                if (events.elementEnded)
                    events.elementEnded(reader.qualifiedName().toString());
                break;
            default:
                break;
            }
        }
        if (reader.error() != QXmlStreamReader::PrematureEndOfDocumentError || given == text.size())
            break;
        // Given text, the reader decodes nothing and ignores the declared encoding. A piece
        // never ends between the two halves of a surrogate pair.
        qsizetype length = std::min(pieceLength, text.size() - given);
        if (text.at(given + length - 1).isHighSurrogate() && given + length < text.size())
            ++length;
        reader.addData(text.sliced(given, length));
        given += length;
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

std::optional<QString> OrvoXmlEvents::run(QIODevice *device) const
{
    return run(device->readAll());
}

std::optional<QString> OrvoXmlEvents::run(const QByteArray &data) const
{
    QString text;
    if (auto refused = OrvoXmlText::prepare(data, text))
        return refused;
    return drive(*this, text);
}
