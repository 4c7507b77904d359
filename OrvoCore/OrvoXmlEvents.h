#pragma once

#include <QHash>
#include <QIODevice>
#include <QString>

class QXmlStreamReader;

#include <functional>
#include <optional>

// Drives the template library's readers: one pass over a document, delivering element starts
// with their attributes, character data (CDATA sections excepted) and element ends. Names are
// compared as written, prefixes included. A document that declares internal entities is
// refused at its document type: the stream reader bounds one expansion, not their total, so a
// small file could otherwise expand to gigabytes.
class OrvoXmlEvents {
public:
    using Attributes = QHash<QString, QString>;

    std::function<void(const QString &name, const Attributes &attributes)> elementStarted;
    std::function<void(const QString &text)> charactersFound;
    std::function<void(const QString &name)> elementEnded;

    // Runs to the end of the document. Returns the reader's error text when the document is
    // not well formed (an empty text when the reader names none), nothing on success.
    std::optional<QString> run(QIODevice *device) const;
    std::optional<QString> run(const QByteArray &data) const;

    // More attributes on one element than any real file has. The stream reader checks each
    // attribute against all earlier ones, so its cost grows with the square of their number;
    // documents over this are refused before the reader sees them.
    static constexpr int maximumAttributesPerElement = 256;
    static bool exceedsAttributeLimit(const QByteArray &document);
    static QString tooManyAttributesText();

    // Whether the document type the reader has just read declares an internal entity.
    static bool declaresInternalEntities(const QXmlStreamReader &reader);
    static QString internalEntitiesText() { return QStringLiteral("The document declares internal entities, which are not read."); }
};
