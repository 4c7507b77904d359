/*
 * Builds an endpoint's settings from explicit parameters and host defaults, then derives what the
 * endpoint announces. Construction may read the preferences and create a folder; the const methods
 * recompute their results from the current fields on each call, so later edits to those fields
 * show up at once. txtRecord() gathers the announcement, and the byte count and limit check build
 * on it.
 */
#include "OrvoNearcast/NearcastConfig.h"

#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/PeerIdentity.h"
#include "OrvoNearcast/TextBytes.h"
#include "OrvoNearcast/UserDefaultsPairedPeerStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>

namespace {

// Together with the application name below this selects the QSettings store. Changing either one
// leaves values saved under the old pair behind, including a stored peer ID.
const QString organization = QStringLiteral("halvane");
const QString standardApplication = QStringLiteral("Ferrolink");

// PRETTY_HOSTNAME of /etc/machine-info (what hostnamectl shows as the pretty name).
std::optional<QString> prettyHostName()
{
    QFile file(QStringLiteral("/etc/machine-info"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.startsWith(QLatin1StringView("PRETTY_HOSTNAME=")))
            continue;
        // 16 is the length of the prefix just matched. What follows may still be wrapped in
        // quotes, and the next step strips one matching pair.
        QString value = line.mid(16);
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        value.replace(QLatin1StringView("\\\""), QLatin1StringView("\""));
        // An empty value does not end the search; a later line may still supply a name.
        if (!value.isEmpty())
            return value;
    }
    return std::nullopt;
}

} // namespace

// Parameters has no fields for the three pairing members, so they start at fixed values and can be
// changed on the finished object.
NearcastConfig::NearcastConfig(const QString &name, const Parameters &p)
    : pairingMode(PairingMode::off)
    , pairedPeers(std::make_shared<UserDefaultsPairedPeerStore>())
    , enrolsWithoutPrompting(false)
{
    appName = name;
    deviceName = p.deviceName ? *p.deviceName : hostDisplayName().value_or(QStringLiteral("Linux"));
    appVersion = p.appVersion ? p.appVersion : defaultAppVersion();
    if (p.peerID) {
        peerID = *p.peerID;
    } else {
        // Reached only when no ID was passed in. The suite name affects just this lookup; the
        // paired-peer store above is created without it.
        const std::unique_ptr<QSettings> settings = userDefaults(p.defaultsSuiteName);
        peerID = PeerIdentity::peerID(peerIDKey, *settings);
    }
    accepts = p.accepts;
    acceptMode = p.acceptMode;
    maxFileSize = p.maxFileSize;
    maxBatchFiles = p.maxBatchFiles;
    psk = p.psk;
    authMode = p.authMode;
    destinationDirectory = p.destinationDirectory ? *p.destinationDirectory : defaultDestinationDirectory();
    preferredPort = p.preferredPort;
}

NearcastConfig::NearcastConfig(const QString &name)
    : NearcastConfig(name, Parameters{})
{
}

std::unique_ptr<QSettings> NearcastConfig::userDefaults(const std::optional<QString> &suiteName)
{
    // On Linux the organization and suite name form the settings file's path, so a slash would
    // lead to another folder. Such a name gets the standard preferences instead.
    if (suiteName && !suiteName->isEmpty() && !suiteName->contains(QLatin1Char('/'))) {
        auto suite = std::make_unique<QSettings>(organization, *suiteName);
        if (suite->status() == QSettings::NoError && suite->isWritable())
            return suite;
    }
    return std::make_unique<QSettings>(organization, standardApplication);
}

QString NearcastConfig::defaultDestinationDirectory()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty()) {
        const QString folder = QDir(downloads).filePath(QStringLiteral("Nearcast"));
        // mkpath() also succeeds when the folder already exists, so later starts reuse it.
        if (QDir().mkpath(folder) && QFileInfo(folder).isDir())
            return folder;
        NearcastLog::error(NearcastLog::Category::receive, [&] {
            return QStringLiteral("cannot write to ") + folder
                   + QStringLiteral(" \u2014 sandboxed without the downloads entitlement? falling back to Documents");
        });
    }
    // value(0) gives an empty string for an empty list, which leads on to the temp folder.
    QString base = QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation).value(0);
    if (base.isEmpty())
        base = QDir::tempPath();
    return QDir(base).filePath(QStringLiteral("Nearcast"));
}

std::optional<QString> NearcastConfig::defaultAppVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty())
        return std::nullopt;
    return version;
}

std::optional<QString> NearcastConfig::hostDisplayName()
{
    if (auto pretty = prettyHostName())
        return pretty;
    const QString host = QSysInfo::machineHostName();
    if (host.isEmpty())
        return std::nullopt;
    return host;
}

// onlyPaired forces HMAC whatever authMode says; otherwise the configured mode stands.
PeerAuthMode NearcastConfig::effectiveAuthMode() const
{
    return pairingMode == PairingMode::onlyPaired ? PeerAuthMode::hmac() : authMode;
}

std::optional<QString> NearcastConfig::advertisedPairMode() const
{
    // Only prefer adds a pair entry. Under onlyPaired the auth entry already comes from
    // PeerAuthMode::hmac().
    if (pairingMode == PairingMode::prefer)
        return QString(NearcastProtocol::Pairing::hmacScheme);
    return std::nullopt;
}

QString NearcastConfig::effectivePSK() const
{
    if (authMode == PeerAuthMode::none())
        return QString();
    return psk ? *psk : QString(NearcastProtocol::defaultPSK);
}

QMap<QString, QString> NearcastConfig::txtRecord() const
{
    namespace Key = NearcastProtocol::TXTKey;
    QMap<QString, QString> record;
    record.insert(Key::version, QString::number(NearcastProtocol::version));
    record.insert(Key::id, peerID);
    record.insert(Key::name, deviceName);
    record.insert(Key::app, appName);
    record.insert(Key::accepts, accepts.txtValue());
    record.insert(Key::auth, effectiveAuthMode().txtValue());
    // Peers read "plat" to pick their behaviour; this endpoint speaks the desktop dialect.
    record.insert(Key::platform, QStringLiteral("macos"));
    // Absent optional values leave their key out altogether, so a reader must treat these entries
    // as optional.
    if (const auto pair = advertisedPairMode())
        record.insert(Key::pair, *pair);
    if (appVersion)
        record.insert(Key::appVersion, *appVersion);
    if (maxFileSize)
        record.insert(Key::maxSize, QString::number(*maxFileSize));
    return record;
}

qsizetype NearcastConfig::txtRecordByteCount() const
{
    const QMap<QString, QString> record = txtRecord();
    qsizetype total = 0;
    // Counts what an entry takes in a DNS TXT record: key, "=", value and one length byte. A
    // 4-byte key with a 6-byte value adds 12. Lengths are UTF-8 bytes, so "é" in the device name
    // counts as two.
    for (auto it = record.cbegin(); it != record.cend(); ++it)
        total += TextBytes::utf8Length(it.key()) + TextBytes::utf8Length(it.value()) + 2;
    return total;
}

bool NearcastConfig::txtRecordFitsLimit() const
{
    return txtRecordByteCount() <= NearcastProtocol::maxTXTRecordBytes;
}
