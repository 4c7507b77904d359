#pragma once

#include <QHashFunctions>
#include <QString>

#include <optional>

// One rule of an accept policy. Texts are stored lower-case.
class AcceptRule
{
public:
    enum class Kind { mimeWildcard, mimeExact, fileExtension, anything };

    static AcceptRule mimeWildcard(const QString &type) { return AcceptRule(Kind::mimeWildcard, type.toLower()); }
    static AcceptRule mimeExact(const QString &type, const QString &subtype)
    {
        return AcceptRule(Kind::mimeExact, type.toLower(), subtype.toLower());
    }
    // The extension without its dot.
    static AcceptRule fileExtension(const QString &extension) { return AcceptRule(Kind::fileExtension, extension.toLower()); }
    static AcceptRule anything() { return AcceptRule(Kind::anything); }

    // "image/*", "text/plain", ".pdf", "*/*" (any case, surrounding white space ignored);
    // anything else is no rule.
    static std::optional<AcceptRule> fromToken(const QString &token);

    Kind kind() const { return m_kind; }
    // The MIME type of mimeWildcard and mimeExact, the extension of fileExtension.
    QString type() const { return m_first; }
    QString subtype() const { return m_second; }
    QString extension() const { return m_kind == Kind::fileExtension ? m_first : QString(); }

    QString ruleString() const;

    friend bool operator==(const AcceptRule &, const AcceptRule &) = default;

private:
    explicit AcceptRule(Kind kind, QString first = {}, QString second = {})
        : m_kind(kind), m_first(std::move(first)), m_second(std::move(second))
    {
    }

    Kind m_kind;
    QString m_first;
    QString m_second;
};

size_t qHash(const AcceptRule &rule, size_t seed = 0) noexcept;
