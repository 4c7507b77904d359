#pragma once

#include <QUrl>
#include <QUuid>

// A prepared send: a temporary sites document, alone in a folder made for it, and how many
// sites it holds.
struct PeerSendRequest {
    QUuid id = QUuid::createUuid();
    QUrl fileURL;
    int siteCount = 0;

    friend bool operator==(const PeerSendRequest &, const PeerSendRequest &) = default;
};
