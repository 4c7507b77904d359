#pragma once

#include <QHash>
#include <QIODevice>
#include <QString>

#include <functional>
#include <optional>

// Drives the template library's readers: one pass over a document, delivering element starts
// with their attributes, character data (CDATA sections excepted) and element ends. Names are
// compared as written, prefixes included. Entity expansion is bounded by the stream reader's
// limit, so a document of nested entities fails instead of growing without end.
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
};
