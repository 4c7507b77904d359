#pragma once

#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <optional>

// A file the receiver has saved in its receive folder, as the application is told of it.
struct ReceivedFile {
    QUrl url; // a local file inside the receive folder
    QString requestedName;
    QString savedAs; // differs from requestedName when that name was taken
    qint64 byteCount = 0;
    std::optional<QString> contentType;
    QString senderID;
    std::optional<QString> senderName;
    std::optional<QString> batchID;
    std::optional<qint64> batchIndex;
    std::optional<qint64> batchCount;

    bool wasRenamed() const { return savedAs != requestedName; }

    friend bool operator==(const ReceivedFile &, const ReceivedFile &) = default;
};
