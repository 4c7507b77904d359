#pragma once

#include "OrvoNearcast/AcceptRule.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// Which files an endpoint receives: rules in order, the first match accepts. A policy
// without rules accepts every file.
struct AcceptPolicy
{
    QList<AcceptRule> rules;

    static AcceptPolicy anything() { return AcceptPolicy{{AcceptRule::anything()}}; }

    // The TXT form: comma-separated tokens; pieces that are no rule are skipped.
    static AcceptPolicy parsing(const QString &text);
    // The "/info" form: one token per text; texts that are no rule are skipped.
    static AcceptPolicy fromRuleStrings(const QStringList &ruleStrings);

    QStringList ruleStrings() const;
    // Rule texts joined with "," and no spaces; empty for a policy without rules.
    QString txtValue() const;
    bool isEmpty() const { return rules.isEmpty(); }

    // mimeType is a Content-Type value (parameters allowed).
    bool accepts(const std::optional<QString> &mimeType, const std::optional<QString> &filename) const;

    // (type, subtype), lower-cased, from a Content-Type value; nothing when it is absent or has
    // no "type/subtype" before its first ";".
    static std::optional<std::pair<QString, QString>> mimeType(const std::optional<QString> &contentType);
    // The text after the last dot, lower-cased; nothing without a dot, for a dot that starts
    // the name, or for a name ending in a dot.
    static std::optional<QString> lowercasedExtension(const QString &filename);

    friend bool operator==(const AcceptPolicy &, const AcceptPolicy &) = default;
};

size_t qHash(const AcceptPolicy &policy, size_t seed = 0) noexcept;
