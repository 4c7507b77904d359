/*
 * Converts platforms to their lower-case text and back. Reading tries each entry of all() through
 * toString(), so a new platform must be added to both to be recognised.
 */
#include "OrvoNearcast/PeerPlatform.h"

namespace PeerPlatforms {

QList<PeerPlatform> all()
{
    return {PeerPlatform::iOS, PeerPlatform::macOS, PeerPlatform::android};
}

QString toString(PeerPlatform platform)
{
    switch (platform) {
    case PeerPlatform::iOS: return QStringLiteral("ios");
    case PeerPlatform::macOS: return QStringLiteral("macos");
    case PeerPlatform::android: return QStringLiteral("android");
    }
    return {};
}

std::optional<PeerPlatform> fromString(const QString &text)
{
    for (PeerPlatform platform : all()) {
        if (toString(platform) == text)
            return platform;
    }
    return std::nullopt;
}

} // namespace PeerPlatforms
