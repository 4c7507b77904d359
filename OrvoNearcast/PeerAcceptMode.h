#pragma once

#include <QString>

#include <optional>

// How a receiving endpoint treats a proposed transfer: take it at once, or ask the user.
enum class PeerAcceptMode { automatic, prompt };

QString toString(PeerAcceptMode mode);
// Exact, case-sensitive match of "auto" or "prompt".
std::optional<PeerAcceptMode> peerAcceptModeFromString(const QString &text);
