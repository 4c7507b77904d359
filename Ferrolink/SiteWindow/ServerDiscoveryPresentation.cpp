/*
 * Maps the discovery's state and a server record to the texts and symbols of the sheet. The
 * functions keep no state, so the sheet can call them on each refresh and its row delegate on each
 * paint. The row's accessible text is built from the same address and indicator functions as the
 * painted row, which keeps the two in step.
 */
#include "Ferrolink/SiteWindow/ServerDiscoveryPresentation.h"

namespace ServerDiscoveryPresentation {

Status status(bool isLocalNetworkDenied, const std::optional<QString> &lastError)
{
    // Checked first, so lastError is not shown while the daemon is out of reach.
    if (isLocalNetworkDenied) {
        return {Status::Kind::Denied,
                QStringLiteral("The local-network discovery service (avahi) can’t be reached"),
                QStringLiteral("Ferrolink finds servers through the avahi daemon. Start it (for example with "
                               "“sudo systemctl start avahi-daemon”), then try again. This is also what Nearcast "
                               "needs to see your other devices.")};
    }
    if (lastError)
        return {Status::Kind::Error, *lastError, {}};
    return {};
}

QString addressText(const DiscoveredServer &server)
{
    if (!server.hostname)
        return server.suggestedHost();
    return server.suggestedHost() + u':' + QString::number(server.suggestedPort());
}

Indicator indicator(DiscoveredServer::Liveness liveness)
{
    switch (liveness) {
    case DiscoveredServer::Liveness::Unknown:
        // Kind None with no help text: nothing is painted, and accessibleText adds nothing.
        return {};
    case DiscoveredServer::Liveness::Probing:
        return {Indicator::Kind::Spinner, {}, {}};
    case DiscoveredServer::Liveness::Alive:
        return {Indicator::Kind::Symbol, QStringLiteral("checkmark.circle.fill"),
                QStringLiteral("Answering on this port right now")};
    case DiscoveredServer::Liveness::Unreachable:
        return {Indicator::Kind::Symbol, QStringLiteral("moon.zzz.fill"),
                QStringLiteral("Advertised, but not answering — asleep or firewalled")};
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // when a new one is not handled.
    return {};
}

QString accessibleText(const DiscoveredServer &server)
{
    QString text = server.id + QStringLiteral(", ") + addressText(server);
    if (server.advertisesSFTP)
        text += QStringLiteral(", SFTP");
    const Indicator shown = indicator(server.liveness);
    // The spinner has no help text, so its spoken word is supplied here: an SFTP server being
    // probed ends in ", SFTP, checking".
    if (shown.kind == Indicator::Kind::Spinner)
        text += QStringLiteral(", checking");
    else if (!shown.helpText.isEmpty())
        text += QStringLiteral(", ") + shown.helpText;
    return text;
}

QString emptyText(bool isScanning)
{
    return isScanning ? QStringLiteral("Scanning…") : QStringLiteral("No servers found.");
}

QString footer()
{
    return QStringLiteral("Finds Macs with Remote Login turned on, and Linux machines running Avahi. Windows PCs "
                          "don’t advertise themselves — type those addresses in by hand.");
}

} // namespace ServerDiscoveryPresentation
