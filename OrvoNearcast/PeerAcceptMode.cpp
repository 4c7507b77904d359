/*
 * Maps the accept mode to its text and back; unknown text gives nothing, which leaves the choice
 * of a default to the caller.
 */
#include "OrvoNearcast/PeerAcceptMode.h"

namespace PeerAcceptModes {

QString toString(PeerAcceptMode mode)
{
    return mode == PeerAcceptMode::automatic ? QStringLiteral("auto") : QStringLiteral("prompt");
}

std::optional<PeerAcceptMode> fromString(const QString &text)
{
    if (text == QLatin1StringView("auto"))
        return PeerAcceptMode::automatic;
    if (text == QLatin1StringView("prompt"))
        return PeerAcceptMode::prompt;
    return std::nullopt;
}

} // namespace PeerAcceptModes
