/*
 * Turns text into an ordered list of accept rules, writes the list back as text and decides
 * whether a file with a given content type and name matches. Both text forms pass through
 * AcceptRule::fromToken, which drops what is not a rule. The file's type and extension are
 * lower-cased before they are compared with the rules, whose texts are lower-cased when parsed.
 */
#include "OrvoNearcast/AcceptPolicy.h"

AcceptPolicy AcceptPolicy::parsing(const QString &text)
{
    return fromRuleStrings(text.split(QLatin1Char(','), Qt::SkipEmptyParts));
}

AcceptPolicy AcceptPolicy::fromRuleStrings(const QStringList &ruleStrings)
{
    AcceptPolicy policy;
    for (const QString &token : ruleStrings) {
        if (auto rule = AcceptRule::fromToken(token))
            policy.rules.append(*rule);
    }
    return policy;
}

QStringList AcceptPolicy::ruleStrings() const
{
    QStringList out;
    out.reserve(rules.size());
    for (const AcceptRule &rule : rules)
        out.append(rule.ruleString());
    return out;
}

QString AcceptPolicy::txtValue() const
{
    return ruleStrings().join(QLatin1Char(','));
}

std::optional<std::pair<QString, QString>> AcceptPolicy::mimeType(const std::optional<QString> &contentType)
{
    if (!contentType)
        return std::nullopt;
    // Parameters are cut off first: "Text/HTML; charset=utf-8" becomes ("text", "html"). Both
    // sides of the slash must be non-empty, so "/html" and "text/" give nothing.
    const qsizetype semicolon = contentType->indexOf(QLatin1Char(';'));
    const QString essence = (semicolon < 0 ? *contentType : contentType->left(semicolon)).trimmed().toLower();
    const qsizetype slash = essence.indexOf(QLatin1Char('/'));
    if (slash <= 0 || slash == essence.size() - 1)
        return std::nullopt;
    return std::pair{essence.left(slash), essence.mid(slash + 1)};
}

std::optional<QString> AcceptPolicy::lowercasedExtension(const QString &filename)
{
    // "Photo.final.JPG" gives "jpg". A dot at position 0 or at the end leaves no usable name or
    // extension.
    const qsizetype dot = filename.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == filename.size() - 1)
        return std::nullopt;
    return filename.mid(dot + 1).toLower();
}

bool AcceptPolicy::accepts(const std::optional<QString> &mimeTypeText, const std::optional<QString> &filename) const
{
    // A policy whose text held no valid rule ends up here as well.
    if (rules.isEmpty())
        return true;
    // A type or extension that cannot be determined rules out just the rules that need it; the
    // others are still tried.
    const auto mime = mimeType(mimeTypeText);
    const auto extension = filename ? lowercasedExtension(*filename) : std::nullopt;
    for (const AcceptRule &rule : rules) {
        switch (rule.kind()) {
        case AcceptRule::Kind::anything:
            return true;
        case AcceptRule::Kind::mimeWildcard:
            if (mime && mime->first == rule.type())
                return true;
            break;
        case AcceptRule::Kind::mimeExact:
            if (mime && mime->first == rule.type() && mime->second == rule.subtype())
                return true;
            break;
        case AcceptRule::Kind::fileExtension:
            if (extension && *extension == rule.extension())
                return true;
            break;
        }
    }
    return false;
}

size_t qHash(const AcceptPolicy &policy, size_t seed) noexcept
{
    // Depends on the order of the rules, in line with operator==, which compares the lists in
    // order.
    return qHashRange(policy.rules.cbegin(), policy.rules.cend(), seed);
}
