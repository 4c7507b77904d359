#pragma once

#include <QList>
#include <QString>

#include <optional>

// The platform a peer names in its record ("plat").
enum class PeerPlatform { iOS, macOS, android };

QString toString(PeerPlatform platform);
// Exact, case-sensitive match of the text value.
std::optional<PeerPlatform> peerPlatformFromString(const QString &text);
QList<PeerPlatform> allPeerPlatforms();
