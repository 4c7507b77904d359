#include "OrvoNearcast/AcceptRule.h"

std::optional<AcceptRule> AcceptRule::fromToken(const QString &token)
{
    const QString text = token.trimmed().toLower();
    if (text.isEmpty())
        return std::nullopt;
    if (text == QLatin1StringView("*/*"))
        return anything();
    // Tested before the slash, so a token that starts with a dot is an extension rule whatever
    // follows. A dot alone is no rule.
    if (text.startsWith(QLatin1Char('.'))) {
        const QString extension = text.mid(1);
        if (extension.isEmpty())
            return std::nullopt;
        return AcceptRule(Kind::fileExtension, extension);
    }
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return std::nullopt;
    // The parts are not trimmed again: "text / plain" keeps its spaces and matches nothing real.
    const QString type = text.left(slash);
    const QString subtype = text.mid(slash + 1);
    // "/png" and "image/" are refused, since both parts are needed.
    if (type.isEmpty() || subtype.isEmpty())
        return std::nullopt;
    const QLatin1StringView star("*");
    if (type == star && subtype == star)
        return anything();
    if (subtype == star)
        return AcceptRule(Kind::mimeWildcard, type);
    return AcceptRule(Kind::mimeExact, type, subtype);
}

// The texts are the parsed ones, so a rule read from ".PDF" prints as ".pdf", and parsing that
// again gives an equal token.
QString AcceptRule::ruleString() const
{
    switch (m_kind) {
    case Kind::mimeWildcard: return m_first + QLatin1StringView("/*");
    case Kind::mimeExact: return m_first + QLatin1Char('/') + m_second;
    case Kind::fileExtension: return QLatin1Char('.') + m_first;
    case Kind::anything: return QStringLiteral("*/*");
    }
    return {};
}

size_t qHash(const AcceptRule &rule, size_t seed) noexcept
{
    return qHashMulti(seed, static_cast<int>(rule.kind()), rule.type(), rule.subtype());
}
