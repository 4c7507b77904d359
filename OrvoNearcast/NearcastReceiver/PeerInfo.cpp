/*
 * Converts a device's self-description between a NearcastConfig, a PeerInfo value and JSON. The
 * config constructor fills in the local device's values, and toJson() turns a PeerInfo into an
 * object. In the other direction, the byte overload of fromJson() parses the text and hands the
 * object to the other overload, which checks the fields. Reading is all or nothing: one unusable
 * field gives nothing back, not a partly filled PeerInfo.
 */
#include "OrvoNearcast/NearcastReceiver/PeerInfo.h"

#include "OrvoNearcast/NearcastConfig.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/PairingJSON.h"
#include "OrvoNearcast/PeerAcceptMode.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

namespace {

// The full range of the type, so these bounds by themselves rule out no qint64, negative numbers
// and zero included.
constexpr qint64 int64Min = std::numeric_limits<qint64>::min();
constexpr qint64 int64Max = std::numeric_limits<qint64>::max();

// Outer nothing: present with the wrong type. Inner nothing: missing or null.
std::optional<std::optional<qint64>> optionalInteger(const QJsonObject &json, QLatin1StringView name)
{
    const QJsonValue value = json.value(name);
    // The explicit inner optional matters: a bare std::nullopt would leave the outer one empty,
    // and fromJson() would then reject a peer that merely omits the field.
    if (value.isUndefined() || value.isNull())
        return std::optional<qint64>();
    const std::optional<qint64> number = PairingJSON::integer(value, int64Min, int64Max);
    if (!number)
        return std::nullopt;
    return std::optional<qint64>(number);
}

} // namespace

// Inside the initializers the bare names mean the parameters, which hide the members of the same
// name.
PeerInfo::PeerInfo(qint64 protocolVersion, QString id, QString name, QString app, std::optional<QString> appVersion,
                   std::optional<QString> platform, QStringList accepts, std::optional<qint64> maxFileSize,
                   std::optional<qint64> maxBatchFiles, std::optional<QString> acceptMode)
    : protocolVersion(protocolVersion)
    , id(std::move(id))
    , name(std::move(name))
    , app(std::move(app))
    , appVersion(std::move(appVersion))
    , platform(std::move(platform))
    , accepts(std::move(accepts))
    , maxFileSize(maxFileSize)
    , maxBatchFiles(maxBatchFiles)
    , acceptMode(std::move(acceptMode))
{
}

// Any accept mode other than prompt is described as automatic.
PeerInfo::PeerInfo(const NearcastConfig &config)
    : PeerInfo(NearcastProtocol::version, config.peerID, config.deviceName, config.appName, config.appVersion,
               QStringLiteral("macos"), config.accepts.ruleStrings(), config.maxFileSize, config.maxBatchFiles,
               PeerAcceptModes::toString(config.acceptMode == PeerAcceptMode::prompt ? PeerAcceptMode::prompt
                                                                                      : PeerAcceptMode::automatic))
{
}

QJsonObject PeerInfo::toJson() const
{
    QJsonObject json{
        {QStringLiteral("protocol"), protocolVersion},
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("app"), app},
        {QStringLiteral("accepts"), QJsonArray::fromStringList(accepts)},
    };
    // An unset optional is left out, not written as null.
    if (appVersion)
        json.insert(QStringLiteral("appVersion"), *appVersion);
    if (platform)
        json.insert(QStringLiteral("platform"), *platform);
    if (maxFileSize)
        json.insert(QStringLiteral("maxFileSize"), *maxFileSize);
    if (maxBatchFiles)
        json.insert(QStringLiteral("maxBatchFiles"), *maxBatchFiles);
    if (acceptMode)
        json.insert(QStringLiteral("acceptMode"), *acceptMode);
    return json;
}

std::optional<PeerInfo> PeerInfo::fromJson(const QJsonObject &json)
{
    // The version is only read here, not compared with NearcastProtocol::version.
    const std::optional<qint64> protocol = PairingJSON::integer(json.value(QLatin1StringView("protocol")), int64Min, int64Max);
    const auto id = PairingJSON::text(json, QLatin1StringView("id"));
    const auto name = PairingJSON::text(json, QLatin1StringView("name"));
    const auto app = PairingJSON::text(json, QLatin1StringView("app"));
    const QJsonValue acceptsValue = json.value(QLatin1StringView("accepts"));
    const auto appVersion = PairingJSON::optionalText(json, QLatin1StringView("appVersion"));
    const auto platform = PairingJSON::optionalText(json, QLatin1StringView("platform"));
    const auto acceptMode = PairingJSON::optionalText(json, QLatin1StringView("acceptMode"));
    const auto maxFileSize = optionalInteger(json, QLatin1StringView("maxFileSize"));
    const auto maxBatchFiles = optionalInteger(json, QLatin1StringView("maxBatchFiles"));
    // For the two limits this tests the outer optional only. With "maxFileSize" null, the outer
    // one is set and the inner one empty, so the peer is accepted without a limit.
    if (!protocol || !id || !name || !app || !acceptsValue.isArray() || !appVersion || !platform || !acceptMode
        || !maxFileSize || !maxBatchFiles)
        return std::nullopt;
    QStringList accepts;
    // An empty array passes and gives an empty list, while a single entry that is not a string
    // rejects the whole object.
    for (const QJsonValue &rule : acceptsValue.toArray()) {
        if (!rule.isString())
            return std::nullopt;
        accepts.append(rule.toString());
    }
    return PeerInfo(*protocol, *id, *name, *app, *appVersion, *platform, accepts, *maxFileSize, *maxBatchFiles,
                    *acceptMode);
}

std::optional<PeerInfo> PeerInfo::fromJson(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // An empty body is a parse error, and a valid top-level array fails the second test.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return fromJson(document.object());
}
