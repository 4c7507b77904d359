#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

// A device this endpoint has paired with, and the key the two share.
struct PairedPeer {
    QString id;
    QString deviceKey;
    QString name;
    std::optional<QString> app;
    QDateTime pairedAt;

    // "pairedAt" travels as seconds since 2001-01-01 00:00:00 UTC; "app" is left out when absent.
    // Nothing when the record cannot be written (no valid pairing time).
    std::optional<QJsonObject> toJson() const;
    // Needs "id", "deviceKey", "name" as texts and "pairedAt" as a number; "app" may be missing
    // or null; other members are ignored.
    static std::optional<PairedPeer> fromJson(const QJsonValue &json);

    friend bool operator==(const PairedPeer &, const PairedPeer &) = default;
};
