#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <optional>

// The body of the reply to a saved upload.
struct UploadReceipt {
    bool accepted = true;
    QString savedAs;
    qint64 bytes = 0;

    QJsonObject toJson() const;
    // All three members are required, with their JSON types; others are ignored.
    static std::optional<UploadReceipt> fromJson(const QJsonObject &json);
    static std::optional<UploadReceipt> fromJson(const QByteArray &body);

    friend bool operator==(const UploadReceipt &, const UploadReceipt &) = default;
};
