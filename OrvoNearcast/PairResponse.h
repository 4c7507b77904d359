#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// The body of a successful "/pair" reply.
struct PairResponse {
    qint64 protocolVersion = 1; // JSON member "protocol"
    QString id;
    QString name;
    QString deviceKey;
    double pairedAt = 0; // seconds since 1970, with fraction

    // Largest distance from 1970 that "pairedAt" may have when read.
    static constexpr double maxPairedAtSeconds = 1e14;

    QJsonObject toJson() const;
    // Nothing unless every member is there with its type and "pairedAt" is within range.
    static std::optional<PairResponse> fromJson(const QJsonObject &json);
    static std::optional<PairResponse> fromJson(const QByteArray &body);

    friend bool operator==(const PairResponse &, const PairResponse &) = default;
};
