#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// One file a peer proposes to send, as the user is asked about it before any of its body is read.
struct IncomingTransfer {
    std::optional<QString> batchID;
    QString senderID;
    std::optional<QString> senderName;
    QString filename; // decoded and sanitised
    std::optional<QString> contentType;
    qint64 byteCount = 0;
    std::optional<qint64> batchIndex;
    std::optional<qint64> batchCount;

    // The question put to the user: "<sender> wants to send <n> files." for a batch of two or
    // more, else "<sender> wants to send <name>.".
    QString summary() const;

    friend bool operator==(const IncomingTransfer &, const IncomingTransfer &) = default;
};
