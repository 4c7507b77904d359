#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The JSON body of every error reply: {"error": <wire code>, "message": <user text>}.
struct NearcastErrorBody
{
    QString error;
    QString message;

    QByteArray toJson() const;
    // Both members must be present and be strings; other members are ignored.
    static std::optional<NearcastErrorBody> fromJson(const QByteArray &json);

    friend bool operator==(const NearcastErrorBody &, const NearcastErrorBody &) = default;
};
