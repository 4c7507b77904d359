#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// The body of a "/pair" request.
struct PairRequest {
    QString peerId;
    QString name;
    std::optional<QString> app;
    std::optional<QString> platform;
    QString nonce;
    double ts = 0; // seconds since 1970, with fraction

    QJsonObject toJson() const;
    static std::optional<PairRequest> fromJson(const QJsonObject &json);
    // Nothing unless the bytes are a JSON object with every required member.
    static std::optional<PairRequest> fromJson(const QByteArray &body);

    friend bool operator==(const PairRequest &, const PairRequest &) = default;
};
