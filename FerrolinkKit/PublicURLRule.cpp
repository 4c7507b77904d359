/*
 * Converts a rule to and from a JSON object with five keys. The helpers for reading check presence
 * first and type second, and throw DecodingError naming the key, so fromJson() returns either a
 * complete rule or nothing.
 */
#include "FerrolinkKit/PublicURLRule.h"

#include <QJsonArray>

namespace {

QJsonValue required(const QJsonObject &object, const QString &key)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        throw PublicURLRule::DecodingError("missing key \"" + key.toStdString() + "\"");
    return *it;
}

// A key holding JSON null is present but still fails here, as null is not a string.
QString requiredString(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = required(object, key);
    if (!value.isString())
        throw PublicURLRule::DecodingError("\"" + key.toStdString() + "\" is not a string");
    return value.toString();
}

// An empty array is accepted and gives an empty list; a single element of another type rejects the
// whole list.
QStringList requiredStrings(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = required(object, key);
    if (!value.isArray())
        throw PublicURLRule::DecodingError("\"" + key.toStdString() + "\" is not an array");
    QStringList strings;
    for (const QJsonValue &element : value.toArray()) {
        if (!element.isString())
            throw PublicURLRule::DecodingError("\"" + key.toStdString()
                                               + "\" holds a value that is not a string");
        strings.append(element.toString());
    }
    return strings;
}

} // namespace

// Empty fields are written too, because fromJson() demands each key.
QJsonObject PublicURLRule::toJson() const
{
    return QJsonObject{
        {QStringLiteral("hosts"), QJsonArray::fromStringList(hosts)},
        {QStringLiteral("publicBase"), publicBase},
        {QStringLiteral("webRoots"), QJsonArray::fromStringList(webRoots)},
        {QStringLiteral("directoryIndexBase"), directoryIndexBase},
        {QStringLiteral("directoryIndexRoot"), directoryIndexRoot},
    };
}

// Stops at the first key that fails, in the order read here. Other keys in the object are not
// looked at.
PublicURLRule PublicURLRule::fromJson(const QJsonObject &object)
{
    PublicURLRule rule;
    rule.hosts = requiredStrings(object, QStringLiteral("hosts"));
    rule.publicBase = requiredString(object, QStringLiteral("publicBase"));
    rule.webRoots = requiredStrings(object, QStringLiteral("webRoots"));
    rule.directoryIndexBase = requiredString(object, QStringLiteral("directoryIndexBase"));
    rule.directoryIndexRoot = requiredString(object, QStringLiteral("directoryIndexRoot"));
    return rule;
}
