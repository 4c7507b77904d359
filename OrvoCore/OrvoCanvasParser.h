#pragma once

#include "OrvoCore/OrvoCanvas.h"
#include "OrvoCore/OrvoCanvasRules.h"
#include "OrvoCore/OrvoXmlParseError.h"

#include <QByteArray>
#include <QUrl>

#include <exception>
#include <optional>

class OrvoXmlEvents;

// Reads a canvas file. Lenient: unreadable values take their defaults, unknown elements
// inside `output` become extras. One reader reads one document; create one per file.
class OrvoCanvasParser {
public:
    struct Document {
        static constexpr const char *cannotOpenText = "Could not open canvas XML";
    };
    using ParseError = OrvoXmlParseError<Document>;

    OrvoCanvasParser() = default;

    // Throws ParseError. The URL becomes the result's id and names it when the file does not.
    OrvoCanvas parse(const QUrl &contentsOf);
    OrvoCanvas parse(const QByteArray &data, const QUrl &sourceURL);

private:
    void attach(OrvoXmlEvents &events);
    OrvoCanvas finish(const std::optional<QString> &parserError);
    void elementStarted(const QString &name, const QHash<QString, QString> &attributes);
    void elementEnded(const QString &name);
    OrvoCanvas result() const;

    std::optional<QUrl> sourceURL;
    OrvoCanvasRules canvas;
};
