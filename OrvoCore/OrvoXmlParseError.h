#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

// The failure of one of the XML readers. Each reader has its own type (Document tells them apart
// and names the file in the open failure), so callers can catch one reader's errors alone.
template <typename Document>
class OrvoXmlParseError : public std::exception {
public:
    enum class Kind {
        ParserFailed,
        CannotOpen,
    };

    static OrvoXmlParseError parserFailed(std::optional<QString> parserError)
    {
        return OrvoXmlParseError(Kind::ParserFailed, std::move(parserError));
    }
    static OrvoXmlParseError cannotOpen() { return OrvoXmlParseError(Kind::CannotOpen, std::nullopt); }

    Kind kind() const { return m_kind; }
    // The XML reader's own error text, when it gave one.
    std::optional<QString> parserError() const { return m_parserError; }
    QString description() const
    {
        if (m_kind == Kind::CannotOpen)
            return QString::fromLatin1(Document::cannotOpenText);
        const QString detail = m_parserError && !m_parserError->isEmpty() ? *m_parserError : QStringLiteral("unknown");
        return QStringLiteral("XML parse failed: ") + detail;
    }
    // These errors carry no suggestion.
    QString recoverySuggestion() const { return QString(); }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    OrvoXmlParseError(Kind kind, std::optional<QString> parserError)
        : m_kind(kind), m_parserError(std::move(parserError)), m_what(description().toUtf8())
    {
    }

    Kind m_kind;
    std::optional<QString> m_parserError;
    QByteArray m_what;
};
