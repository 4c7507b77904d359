/*
 * Packs a pairing payload into a link and unpacks it again. link() goes from toJson() through
 * compact JSON to base64url text in the URL fragment; fromLink() undoes these steps in reverse and
 * ends in fromJson(), which checks the members. A failure at any step of reading gives an empty
 * optional, not a partly filled payload.
 */
#include "OrvoNearcast/PairingPayload.h"

#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/PairingJSON.h"
#include "OrvoNearcast/PairingSecret.h"

#include <QJsonDocument>
#include <QUrl>

#include <limits>

namespace {
const QString linkScheme = NearcastProtocol::Pairing::scheme;
const QString linkHost = NearcastProtocol::Pairing::host;
}

PairingPayload::PairingPayload(QString id, QString enrol, std::optional<QString> name,
                               std::optional<QString> app, std::optional<QString> host,
                               std::optional<quint16> port)
    : id(std::move(id))
    , enrol(std::move(enrol))
    , name(std::move(name))
    , app(std::move(app))
    , host(std::move(host))
    , port(port)
{
}

QJsonObject PairingPayload::toJson() const
{
    QJsonObject object{{QStringLiteral("v"), v}, {QStringLiteral("id"), id}, {QStringLiteral("enrol"), enrol}};
    if (name)
        object.insert(QStringLiteral("name"), *name);
    if (app)
        object.insert(QStringLiteral("app"), *app);
    if (host)
        object.insert(QStringLiteral("host"), *host);
    if (port)
        object.insert(QStringLiteral("port"), int(*port));
    return object;
}

std::optional<PairingPayload> PairingPayload::fromJson(const QJsonObject &json)
{
    const auto v = PairingJSON::integer(json.value(QLatin1StringView("v")), std::numeric_limits<int>::min(),
                                        std::numeric_limits<int>::max());
    const auto id = PairingJSON::text(json, QLatin1StringView("id"));
    const auto enrol = PairingJSON::text(json, QLatin1StringView("enrol"));
    const auto name = PairingJSON::optionalText(json, QLatin1StringView("name"));
    const auto app = PairingJSON::optionalText(json, QLatin1StringView("app"));
    const auto host = PairingJSON::optionalText(json, QLatin1StringView("host"));
    // For name, app and host this tests the outer optional, so a missing one passes and only a
    // wrong type refuses the payload. The inner optional is taken out below.
    if (!v || !id || !enrol || !name || !app || !host)
        return std::nullopt;
    std::optional<quint16> port;
    const QJsonValue portValue = json.value(QLatin1StringView("port"));
    if (!portValue.isUndefined() && !portValue.isNull()) {
        // A port that is present but unusable, such as 65536, 80.5 or the text "80", refuses the
        // whole payload instead of being dropped. 0 is accepted.
        const auto number = PairingJSON::integer(portValue, 0, 65535);
        if (!number)
            return std::nullopt;
        port = quint16(*number);
    }
    PairingPayload payload(*id, *enrol, *name, *app, *host, port);
    // The constructor leaves v at 1. Without this line a payload read with version 2 would be
    // written out again as version 1.
    payload.v = int(*v);
    return payload;
}

std::optional<QString> PairingPayload::link() const
{
    const QByteArray json = QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
    return linkScheme + QStringLiteral("://") + linkHost + u'#' + PairingSecret::base64URLEncoded(json);
}

std::optional<PairingPayload> PairingPayload::fromLink(const QString &link)
{
    const QUrl url(link);
    // Only the URL's side is lower-cased, so both constants must be lower-case themselves or no
    // link would match.
    if (!url.isValid() || url.scheme().toLower() != linkScheme || url.host().toLower() != linkHost)
        return std::nullopt;
    if (!url.hasFragment())
        return std::nullopt;
    // Fully encoded text keeps percent escapes as they are, and "%" is outside the base64
    // alphabets, so a fragment containing one is refused. An empty fragment decodes to no bytes
    // and then fails as JSON.
    const auto bytes = PairingSecret::base64URLDecoded(url.fragment(QUrl::FullyEncoded));
    if (!bytes)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return fromJson(document.object());
}
