/*
 * Builds a peer from the text pairs of its service record and answers whether this build can talk
 * to it. fromTxt gives up on a record without an id; for other absent or malformed values it falls
 * back to a default or leaves the field unset. The compatibility methods then work from two of the
 * parsed values, the auth mode and the protocol version, and the pairing methods from the auth
 * mode and the offered pair modes.
 */
#include "OrvoNearcast/NearcastSender/DiscoveredPeer.h"

#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/NearcastProtocol.h"

namespace {

// An optional sign, then one or more ASCII digits and nothing else, within 64 bits.
std::optional<qint64> decimalInteger(const QString &text)
{
    qsizetype start = 0;
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-'))
        start = 1;
    // Catches the empty text as well as a lone "+" or "-".
    if (start >= text.size())
        return std::nullopt;
    // toLongLong skips white space around a number, so " 12" would pass without this scan.
    for (qsizetype i = start; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
    }
    bool ok = false;
    // Digits alone can still overflow: 9223372036854775808 is one past the largest qint64 and ends
    // as nothing.
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

// Keeps an absent key apart from one with an empty value: the second gives an empty string, so a
// caller's value_or default does not replace it.
std::optional<QString> value(const QMap<QString, QString> &txt, QLatin1StringView key)
{
    const auto it = txt.constFind(QString(key));
    if (it == txt.cend())
        return std::nullopt;
    return it.value();
}

} // namespace

DiscoveredPeer::DiscoveredPeer(QString id, QString instanceName, PeerAuthMode auth, PeerEndpoint endpoint)
    : m_id(std::move(id)), m_instanceName(std::move(instanceName)), m_auth(std::move(auth)), m_endpoint(std::move(endpoint))
{
}

std::optional<DiscoveredPeer> DiscoveredPeer::fromTxt(const QString &instanceName, const PeerEndpoint &endpoint,
                                                      const QMap<QString, QString> &txt)
{
    namespace Key = NearcastProtocol::TXTKey;
    const std::optional<QString> rawID = value(txt, Key::id);
    if (!rawID)
        return std::nullopt;
    // Equality and hashing compare the id as stored, so "AB12" and "ab12" must become one peer
    // here.
    const QString id = rawID->toLower();
    if (id.isEmpty())
        return std::nullopt;

    DiscoveredPeer peer(id, instanceName, PeerAuthMode::fromTxtValue(value(txt, Key::auth)), endpoint);

    QString fallbackDevice = instanceName;
    QString fallbackApp = QStringLiteral("Unknown app");
    const qsizetype separator = instanceName.indexOf(NearcastProtocol::instanceNameSeparator);
    // The split is at the first separator, so a further one stays in the app part. Without a
    // separator the whole instance name serves as the device.
    if (separator >= 0) {
        fallbackDevice = instanceName.left(separator);
        fallbackApp = instanceName.mid(separator + NearcastProtocol::instanceNameSeparator.size());
    }
    peer.m_deviceName = value(txt, Key::name).value_or(fallbackDevice);
    peer.m_appName = value(txt, Key::app).value_or(fallbackApp);
    peer.m_appVersion = value(txt, Key::appVersion);
    if (const auto plat = value(txt, Key::platform))
        peer.m_platform = PeerPlatforms::fromString(*plat);
    peer.m_accepts = AcceptPolicy::parsing(value(txt, Key::accepts).value_or(QStringLiteral("*/*")));
    // A malformed size leaves the field unset, just as if the key were absent.
    if (const auto size = value(txt, Key::maxSize))
        peer.m_maxFileSize = decimalInteger(*size);
    // "2" gives 2, while "v2" is no number and counts as version 1, like a missing key.
    if (const auto version = value(txt, Key::version))
        peer.m_protocolVersion = decimalInteger(*version).value_or(1);
    const QStringList pieces = value(txt, Key::pair).value_or(QString()).split(u',', Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        const PeerAuthMode mode = PeerAuthMode::fromTxtValue(piece.trimmed());
        // Modes this build does not support are dropped, so the list is not a full copy of what
        // the peer offered.
        if (mode.isSupported())
            peer.m_offeredPairModes.append(mode);
    }
    return peer;
}

QString DiscoveredPeer::displayName() const
{
    return m_deviceName + NearcastProtocol::instanceNameSeparator + m_appName;
}

bool DiscoveredPeer::speaksCurrentProtocol() const
{
    return m_protocolVersion == NearcastProtocol::version;
}

bool DiscoveredPeer::isCompatible() const
{
    return speaksCurrentProtocol() && m_auth.isSupported();
}

bool DiscoveredPeer::supportsPairing() const
{
    // A peer may offer hmac for pairing while its main auth mode is another one; requiresPairing
    // looks at the main mode alone.
    return m_auth == PeerAuthMode::hmac() || m_offeredPairModes.contains(PeerAuthMode::hmac());
}

bool DiscoveredPeer::requiresPairing() const
{
    return m_auth == PeerAuthMode::hmac();
}

std::optional<QString> DiscoveredPeer::incompatibilityReason() const
{
    if (!m_auth.isSupported())
        return QStringLiteral("Requires %1 authentication \u2014 update this app.").arg(m_auth.txtValue());
    // Auth has already passed here, so a matching version means there is nothing to report. That
    // keeps this method in step with isCompatible.
    if (speaksCurrentProtocol())
        return std::nullopt;
    if (m_protocolVersion < NearcastProtocol::version)
        return QStringLiteral("Speaks Nearcast v%1 \u2014 update that device.").arg(m_protocolVersion);
    return QStringLiteral("Speaks Nearcast v%1 \u2014 update this app.").arg(m_protocolVersion);
}

void DiscoveredPeer::ensureCompatible() const
{
    // Checked in the same order as in incompatibilityReason, so a peer that fails on both counts
    // gets the same cause from either method.
    if (!m_auth.isSupported())
        throw NearcastError::unsupportedAuthMode(m_auth.txtValue());
    // With auth supported and the version different, incompatibilityReason has a text, so the
    // empty fallback is not reached.
    if (!speaksCurrentProtocol())
        throw NearcastError::transportFailure(incompatibilityReason().value_or(QString()));
}
