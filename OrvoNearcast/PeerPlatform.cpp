#include "OrvoNearcast/PeerPlatform.h"

QString toString(PeerPlatform platform)
{
    switch (platform) {
    case PeerPlatform::iOS: return QStringLiteral("ios");
    case PeerPlatform::macOS: return QStringLiteral("macos");
    case PeerPlatform::android: return QStringLiteral("android");
    }
    return {};
}

std::optional<PeerPlatform> peerPlatformFromString(const QString &text)
{
    for (PeerPlatform platform : allPeerPlatforms()) {
        if (toString(platform) == text)
            return platform;
    }
    return std::nullopt;
}

QList<PeerPlatform> allPeerPlatforms()
{
    return {PeerPlatform::iOS, PeerPlatform::macOS, PeerPlatform::android};
}
