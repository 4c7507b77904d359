#pragma once

#include <QString>

class QSettings;

// This endpoint's stable peer ID, kept in the preferences.
namespace PeerIdentity {

// The non-empty text stored under key; otherwise a new lower-case UUID text (36 characters),
// stored under key and returned.
QString peerID(const QString &key, QSettings &settings);
// Removes the identifier stored under key, so that the next peerID() makes a new one.
void reset(const QString &key, QSettings &settings);

} // namespace PeerIdentity
