#pragma once

#include <QString>

#include <optional>

// How a receiving endpoint treats a proposed transfer: take it at once ("auto"), or ask the
// user ("prompt"). `auto` is a C++ keyword, hence `automatic`.
enum class PeerAcceptMode { automatic, prompt };

namespace PeerAcceptModes {

QString toString(PeerAcceptMode mode);
// Exact, case-sensitive match of "auto" or "prompt".
std::optional<PeerAcceptMode> fromString(const QString &text);

} // namespace PeerAcceptModes
