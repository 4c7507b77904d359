#pragma once

#include <QList>
#include <QString>

#include <optional>

// The platform a peer names in its record ("plat").
enum class PeerPlatform { iOS, macOS, android };

namespace PeerPlatforms {

// iOS, macOS, android.
QList<PeerPlatform> all();
QString toString(PeerPlatform platform);
// Exact, case-sensitive match of the text value.
std::optional<PeerPlatform> fromString(const QString &text);

} // namespace PeerPlatforms
