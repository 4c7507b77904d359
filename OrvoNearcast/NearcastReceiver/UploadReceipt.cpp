/*
 * Turns an upload receipt into JSON and back. The QByteArray overload parses a reply body and
 * hands its root object to the other overload, which checks the members, so a body that fails at
 * either step gives nothing rather than a half-filled receipt.
 */
#include "OrvoNearcast/NearcastReceiver/UploadReceipt.h"

#include "OrvoNearcast/PairingJSON.h"

#include <QJsonDocument>

#include <limits>

QJsonObject UploadReceipt::toJson() const
{
    return QJsonObject{
        {QStringLiteral("accepted"), accepted},
        {QStringLiteral("savedAs"), savedAs},
        {QStringLiteral("bytes"), bytes},
    };
}

std::optional<UploadReceipt> UploadReceipt::fromJson(const QJsonObject &json)
{
    const QJsonValue accepted = json.value(QLatin1StringView("accepted"));
    const std::optional<QString> savedAs = PairingJSON::text(json, QLatin1StringView("savedAs"));
    const std::optional<qint64> bytes = PairingJSON::integer(json.value(QLatin1StringView("bytes")),
                                                             std::numeric_limits<qint64>::min(),
                                                             std::numeric_limits<qint64>::max());
    // The type is tested first because toBool() would quietly turn a string or a number into
    // false.
    if (!accepted.isBool() || !savedAs || !bytes)
        return std::nullopt;
    return UploadReceipt{accepted.toBool(), *savedAs, *bytes};
}

std::optional<UploadReceipt> UploadReceipt::fromJson(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Well-formed JSON is not enough: an array such as [1] parses without error and is still
    // refused.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return fromJson(document.object());
}
