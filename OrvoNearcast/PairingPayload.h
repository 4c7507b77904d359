#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// What a device offering pairing hands out, as a link "orvonearcast://pair#<base64url JSON>".
struct PairingPayload {
    int v = 1;
    QString id;
    QString enrol;
    std::optional<QString> name;
    std::optional<QString> app;
    std::optional<QString> host;
    std::optional<quint16> port;

    PairingPayload() = default;
    PairingPayload(QString id, QString enrol, std::optional<QString> name = std::nullopt,
                   std::optional<QString> app = std::nullopt, std::optional<QString> host = std::nullopt,
                   std::optional<quint16> port = std::nullopt);

    // Absent optional members are left out.
    QJsonObject toJson() const;
    // Needs "v", "id" and "enrol"; optional members may be missing or null; any version is read.
    static std::optional<PairingPayload> fromJson(const QJsonObject &json);

    std::optional<QString> link() const;
    // Scheme and host are matched without regard to letter case; path, query and port are ignored.
    static std::optional<PairingPayload> fromLink(const QString &link);

    friend bool operator==(const PairingPayload &, const PairingPayload &) = default;
};
