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

    QJsonObject toJson() const;
    static std::optional<PairResponse> fromJson(const QJsonObject &json);
    static std::optional<PairResponse> fromJson(const QByteArray &body);

    friend bool operator==(const PairResponse &, const PairResponse &) = default;
};
