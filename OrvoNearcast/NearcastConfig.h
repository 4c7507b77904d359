#pragma once

#include "OrvoNearcast/AcceptPolicy.h"
#include "OrvoNearcast/PairedPeerStore.h"
#include "OrvoNearcast/PairingMode.h"
#include "OrvoNearcast/PeerAcceptMode.h"
#include "OrvoNearcast/PeerAuthMode.h"

#include <QMap>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>

class QSettings;

// Everything one Nearcast endpoint says about itself and decides about incoming traffic. A
// value: copies are independent, except that all copies share one paired-peer store.
struct NearcastConfig
{
    // The arguments the configuration is built from; absent values are filled in (see the
    // constructor). Written with designated initializers: {.accepts = ..., .maxFileSize = ...}.
    struct Parameters
    {
        std::optional<QString> deviceName;
        std::optional<QString> appVersion;
        std::optional<QString> peerID;
        std::optional<QString> defaultsSuiteName;
        AcceptPolicy accepts;
        PeerAcceptMode acceptMode = PeerAcceptMode::automatic;
        std::optional<qint64> maxFileSize;
        std::optional<qint64> maxBatchFiles;
        std::optional<QString> psk;
        PeerAuthMode authMode = PeerAuthMode::psk();
        std::optional<QString> destinationDirectory;
        quint16 preferredPort = 0;
    };

    static inline const QString peerIDKey = QStringLiteral("com.halvane.orvonearcast.peerID");

    QString deviceName;
    QString appName;
    std::optional<QString> appVersion;
    QString peerID;
    AcceptPolicy accepts;
    PeerAcceptMode acceptMode = PeerAcceptMode::automatic;
    std::optional<qint64> maxFileSize;   // bytes; absent: no limit
    std::optional<qint64> maxBatchFiles; // announced in "/info" only
    std::optional<QString> psk;          // absent: NearcastProtocol::defaultPSK
    PeerAuthMode authMode = PeerAuthMode::psk();
    PairingMode pairingMode = PairingMode::off;
    std::shared_ptr<PairedPeerStore> pairedPeers;
    bool enrolsWithoutPrompting = false;
    QString destinationDirectory; // absolute folder path
    quint16 preferredPort = 0;    // 0: any free port

    // Fills in, in this order: pairing off with the paired-peer store of the standard
    // preferences; the device name from the host (else "Linux"); the application version from
    // the application object; the peer ID kept in the preferences (the suite's when named and
    // usable) under peerIDKey; the given destination as is, else defaultDestinationDirectory().
    // Touches the preferences and the file system on the calling thread; never fails.
    NearcastConfig(const QString &appName, const Parameters &parameters);
    explicit NearcastConfig(const QString &appName);

    // The named preferences suite when it can be opened, else the standard preferences.
    static std::unique_ptr<QSettings> userDefaults(const std::optional<QString> &suiteName);
    // Downloads/Nearcast, created; if it cannot be created (reported through the log hook) or
    // there is no Downloads folder: Documents/Nearcast, else <temp>/Nearcast, not created.
    static QString defaultDestinationDirectory();
    static std::optional<QString> defaultAppVersion();
    // The host's display name: the pretty host name when set, else the host name.
    static std::optional<QString> hostDisplayName();

    PeerAuthMode effectiveAuthMode() const;
    std::optional<QString> advertisedPairMode() const;
    QString effectivePSK() const;
    QMap<QString, QString> txtRecord() const;
    qsizetype txtRecordByteCount() const;
    bool txtRecordFitsLimit() const;
};
