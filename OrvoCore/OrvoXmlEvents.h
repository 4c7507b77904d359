#pragma once

#include <QHash>
#include <QIODevice>
#include <QString>

class QXmlStreamReader;

#include <functional>
#include <optional>

// Drives the template library's readers: one pass over a document, delivering element starts
// with their attributes, character data (CDATA sections excepted) and element ends. Names are
// compared as written, prefixes included. The document is decoded and checked by OrvoXmlText
// first, and the reader reads that text; elements nested deeper than OrvoXmlText::maximumDepth
// end the pass with an error.
class OrvoXmlEvents {
public:
    using Attributes = QHash<QString, QString>;

    std::function<void(const QString &name, const Attributes &attributes)> elementStarted;
    std::function<void(const QString &text)> charactersFound;
    std::function<void(const QString &name)> elementEnded;

    // Runs to the end of the document. Returns the reader's error text when the document is
    // not well formed or is refused (an empty text when the reader names none), nothing on
    // success.
    std::optional<QString> run(QIODevice *device) const;
    std::optional<QString> run(const QByteArray &data) const;

    // Whether the document type the reader has just read declares an internal entity. The
    // text's check refuses those before the reader sees them; this is the reader's own word.
    static bool declaresInternalEntities(const QXmlStreamReader &reader);
};
