/*
 * Converts pairing modes to their text and back. Reading searches all() through toString(), so
 * each spelling stands in one place, and a mode left out of all() could be written but not read
 * back.
 */
#include "OrvoNearcast/PairingMode.h"

namespace PairingModes {

QList<PairingMode> all()
{
    return {PairingMode::off, PairingMode::prefer, PairingMode::onlyPaired};
}

QString toString(PairingMode mode)
{
    switch (mode) {
    case PairingMode::off:
        return QStringLiteral("off");
    case PairingMode::prefer:
        return QStringLiteral("prefer");
    case PairingMode::onlyPaired:
        return QStringLiteral("onlyPaired");
    }
    return {};
}

std::optional<PairingMode> fromString(const QString &text)
{
    for (PairingMode mode : all()) {
        if (toString(mode) == text)
            return mode;
    }
    return std::nullopt;
}

} // namespace PairingModes
