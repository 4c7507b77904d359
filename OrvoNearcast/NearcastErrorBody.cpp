/*
 * Writes an error reply's code and text as compact JSON and reads them back. Reading is all or
 * nothing: a reply of another shape gives no value, never a half-filled one.
 */
#include "OrvoNearcast/NearcastErrorBody.h"

#include <QJsonDocument>
#include <QJsonObject>

QByteArray NearcastErrorBody::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("error"), error);
    object.insert(QStringLiteral("message"), message);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<NearcastErrorBody> NearcastErrorBody::fromJson(const QByteArray &json)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue error = object.value(QStringLiteral("error"));
    const QJsonValue message = object.value(QStringLiteral("message"));
    // An absent member reads as undefined, which is not a string, so this test also catches
    // missing members.
    if (!error.isString() || !message.isString())
        return std::nullopt;
    return NearcastErrorBody{error.toString(), message.toString()};
}
