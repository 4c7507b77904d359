/*
 * Turns canvas XML into an OrvoCanvas by feeding parser events into the OrvoCanvasRules state.
 * Parsing by URL reads the file and hands its bytes to the overload for data, which attaches the
 * handlers, runs the events and lets finish() throw or copy the gathered state out. Nothing resets
 * that state between runs, so a second parse on one object would add to the first one's lists.
 */
#include "OrvoCore/OrvoCanvasParser.h"

#include "OrvoCore/OrvoInputFile.h"
#include "OrvoCore/OrvoPathText.h"
#include "OrvoCore/OrvoXmlEvents.h"
#include "OrvoCore/OrvoXmlValues.h"

OrvoCanvas OrvoCanvasParser::parse(const QUrl &contentsOf)
{
    if (!contentsOf.isLocalFile())
        throw ParseError::cannotOpen();
    const OrvoInputFile file = OrvoInputFile::read(contentsOf.toLocalFile());
    // Tested before ok() because this failure passes on its own reason, while the others share one
    // general text.
    if (file.failure() == OrvoInputFile::Failure::TooLarge)
        throw ParseError::parserFailed(file.reason());
    if (!file.ok())
        throw ParseError::cannotOpen();
    return parse(file.bytes(), contentsOf);
}

OrvoCanvas OrvoCanvasParser::parse(const QByteArray &data, const QUrl &sourceURL)
{
    this->sourceURL = sourceURL;
    OrvoXmlEvents events;
    attach(events);
    return finish(events.run(data));
}

void OrvoCanvasParser::attach(OrvoXmlEvents &events)
{
    events.elementStarted = [this](const QString &name, const OrvoXmlEvents::Attributes &attributes) {
        // Text restarts at every element start, so in <a>x<b>y</b></a> the x is dropped and b ends
        // with "y".
        canvas.currentText.clear();
        elementStarted(name, attributes);
    };
    events.charactersFound = [this](const QString &text) { canvas.currentText += text; };
    events.elementEnded = [this](const QString &name) { elementEnded(name); };
}

OrvoCanvas OrvoCanvasParser::finish(const std::optional<QString> &parserError)
{
    if (parserError)
        throw ParseError::parserFailed(*parserError);
    return result();
}

namespace {

// The file's own name: the last path component without its extension.
QString nameFromURL(const std::optional<QUrl> &url)
{
    if (!url)
        return QString();
    return OrvoPathText::deletingPathExtension(OrvoPathText::lastPathComponent(url->path()));
}

} // namespace

void OrvoCanvasParser::elementStarted(const QString &name, const QHash<QString, QString> &attributes)
{
    if (name == QLatin1String("data")) {
        // A name on `data` overwrites what `output` gave, while `output` fills only an empty name,
        // so a non-empty `data` name wins in either order.
        const auto it = attributes.constFind(QStringLiteral("name"));
        if (it != attributes.constEnd())
            canvas.canvasName = *it;
        return;
    }
    canvas.elementStarted(name, attributes);
}

void OrvoCanvasParser::elementEnded(const QString &name)
{
    const QString text = canvas.elementText();
    // An open destination takes every end first, its own included, so that its `filepath` and
    // unknown elements do not reach the canvas-level rules.
    if (canvas.inDestination) {
        canvas.destinationElementEnded(name, text);
        return;
    }
    if (canvas.sharedElementEnded(name, text))
        return;
    if (name == QLatin1String("output"))
        canvas.inOutput = false;
    else if (canvas.inOutput)
        canvas.recordCanvasExtra(name, text);
}

OrvoCanvas OrvoCanvasParser::result() const
{
    OrvoCanvas result;
    result.id = sourceURL.value_or(QUrl());
    result.name = canvas.canvasName.isEmpty() ? nameFromURL(sourceURL) : canvas.canvasName;
    result.canvasURL = canvas.canvasURLAttr;
    result.templates = canvas.templates;
    result.whatToPrint = canvas.whatToPrint;
    result.photoEffect = canvas.photoEffect;
    result.destinations = canvas.destinations;
    result.extras = canvas.canvasExtras;
    return result;
}
