#pragma once

#include "OrvoNearcast/AcceptPolicy.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

struct NearcastConfig;

// What a device says about itself in its "/info" reply.
struct PeerInfo {
    qint64 protocolVersion = 1; // JSON member "protocol"
    QString id;
    QString name;
    QString app;
    std::optional<QString> appVersion;
    std::optional<QString> platform; // "ios", "macos", "android", as received
    QStringList accepts;             // rule texts; empty: everything
    std::optional<qint64> maxFileSize;
    std::optional<qint64> maxBatchFiles; // announced only
    std::optional<QString> acceptMode;   // "auto" or "prompt", as received

    PeerInfo() = default;
    PeerInfo(qint64 protocolVersion, QString id, QString name, QString app, std::optional<QString> appVersion,
             std::optional<QString> platform, QStringList accepts, std::optional<qint64> maxFileSize,
             std::optional<qint64> maxBatchFiles, std::optional<QString> acceptMode);
    // This device's own record.
    explicit PeerInfo(const NearcastConfig &config);

    AcceptPolicy acceptPolicy() const { return AcceptPolicy::fromRuleStrings(accepts); }
    bool asksBeforeAccepting() const { return acceptMode == QStringLiteral("prompt"); }

    // Absent optional members are left out.
    QJsonObject toJson() const;
    // Needs "protocol", "id", "name", "app" and "accepts" with their JSON types; optional members
    // may be missing or null but not of another type; unknown members are ignored.
    static std::optional<PeerInfo> fromJson(const QJsonObject &json);
    static std::optional<PeerInfo> fromJson(const QByteArray &body);

    friend bool operator==(const PeerInfo &, const PeerInfo &) = default;
};
