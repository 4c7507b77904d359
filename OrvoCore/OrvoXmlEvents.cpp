#include "OrvoCore/OrvoXmlEvents.h"

#include <QXmlStreamReader>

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

std::optional<QString> OrvoXmlEvents::run(QIODevice *device) const
{
    QXmlStreamReader reader(device);
    return drive(*this, reader);
}

std::optional<QString> OrvoXmlEvents::run(const QByteArray &data) const
{
    QXmlStreamReader reader(data);
    return drive(*this, reader);
}
