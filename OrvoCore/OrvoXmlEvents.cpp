/*
 * Turns a document into callbacks: run() has OrvoXmlText decode and check the bytes and returns
 * its refusal before any callback fires; otherwise drive() pulls tokens from a QXmlStreamReader
 * and passes them on. Unset callbacks are skipped. Errors can surface after callbacks have run, so
 * a returned text means that what they gathered is partial.
 */
#include "OrvoCore/OrvoXmlEvents.h"

#include "OrvoCore/OrvoXmlText.h"

#include <QXmlStreamReader>

namespace {

// The reader is given the text a piece at a time, as it asks for more.
std::optional<QString> drive(const OrvoXmlEvents &events, OrvoXmlText &text)
{
    QXmlStreamReader reader;
    reader.setNamespaceProcessing(false);
    int depth = 0;
    for (;;) {
        while (!reader.atEnd()) {
            switch (reader.readNext()) {
            case QXmlStreamReader::DTD:
                if (OrvoXmlEvents::declaresInternalEntities(reader))
                    return OrvoXmlText::internalEntitiesText();
                break;
            case QXmlStreamReader::StartElement:
                // The root has depth 1, so an element at exactly maximumDepth passes and one a
                // level deeper ends the pass before its callback.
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
                // A comment or CDATA section splits the text around it into several calls, so a
                // handler has to append, not assign.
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
        // Running out of input looks like an error here: the reader starts empty, stops with
        // PrematureEndOfDocumentError and resumes once feed() adds a piece. When feed() has
        // nothing left, that error stands and reports a truncated document.
        if (reader.error() != QXmlStreamReader::PrematureEndOfDocumentError || !text.feed(reader))
            break;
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
        // An external entity has at least a system identifier; one with neither carries its text
        // in the declaration.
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
    OrvoXmlText text = OrvoXmlText::prepare(data);
    if (text.refusal())
        return text.refusal();
    return drive(*this, text);
}
