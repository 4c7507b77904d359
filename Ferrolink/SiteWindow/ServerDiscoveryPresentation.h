#pragma once

#include "FerrolinkKit/DiscoveredServer.h"

#include <QString>

#include <optional>

// What the nearby-servers sheet shows, decided without widgets.
namespace ServerDiscoveryPresentation {

// The status above the list: the daemon out of reach wins over a browse error.
struct Status {
    enum class Kind { None, Denied, Error };
    Kind kind = Kind::None;
    QString title;  // the orange line
    QString detail; // Denied only: what to do about it
};
Status status(bool isLocalNetworkDenied, const std::optional<QString> &lastError);

// "host:22" once resolved (an absent port counts as 22); the host-safe ".local" name alone before.
QString addressText(const DiscoveredServer &server);

// The indicator at the right edge of a row.
struct Indicator {
    enum class Kind { None, Spinner, Symbol };
    Kind kind = Kind::None;
    QString symbol;   // "checkmark.circle.fill" (green) or "moon.zzz.fill" (secondary)
    QString helpText;
};
Indicator indicator(DiscoveredServer::Liveness liveness);

// The row's accessible name: the name, the address, "SFTP" when advertised, the liveness.
QString accessibleText(const DiscoveredServer &server);

// The one row of an empty list: "Scanning…" (with a spinner) or "No servers found.".
QString emptyText(bool isScanning);

QString footer();

} // namespace ServerDiscoveryPresentation
