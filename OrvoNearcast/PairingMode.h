#pragma once

#include <QList>
#include <QString>

#include <optional>

// Whether an endpoint offers pairing ("/pair") and whether it requires signed requests.
enum class PairingMode {
    off,
    prefer,
    onlyPaired,
};

namespace PairingModes {

QList<PairingMode> all();
QString toString(PairingMode mode);
// Exact, case-sensitive match of the stored text.
std::optional<PairingMode> fromString(const QString &text);

} // namespace PairingModes
