#pragma once

#include "OrvoNearcast/PairedPeer.h"

#include <QList>
#include <QString>

#include <optional>

// Where an endpoint keeps the devices it has paired with. Safe to call from any thread.
class PairedPeerStore {
public:
    virtual ~PairedPeerStore() = default;

    virtual std::optional<PairedPeer> peer(const QString &id) const = 0;
    // Newest pairing first.
    virtual QList<PairedPeer> all() const = 0;
    // Stores the record, replacing one with the same id. False when nothing could be written.
    virtual bool upsert(const PairedPeer &peer) = 0;
    // False when nothing could be written.
    virtual bool remove(const QString &id) = 0;
    virtual void removeAll() = 0;
};
