#pragma once

#include "OrvoCore/OrvoCanvas.h"
#include "OrvoCore/OrvoCanvasRules.h"

#include <QByteArray>
#include <QUrl>

#include <exception>
#include <optional>

class OrvoXmlEvents;

// Reads a canvas file. Lenient: unreadable values take their defaults, unknown elements
// inside `output` become extras. One reader reads one document; create one per file.
class OrvoCanvasParser {
public:
    class ParseError : public std::exception {
    public:
        enum class Kind {
            ParserFailed,
            CannotOpen,
        };

        static ParseError parserFailed(std::optional<QString> parserError);
        static ParseError cannotOpen();

        Kind kind() const { return m_kind; }
        std::optional<QString> parserError() const { return m_parserError; }
        QString description() const;
        // These errors carry no suggestion.
        QString recoverySuggestion() const { return QString(); }
        const char *what() const noexcept override;

    private:
        ParseError(Kind kind, std::optional<QString> parserError);
        Kind m_kind;
        std::optional<QString> m_parserError;
        QByteArray m_what;
    };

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
