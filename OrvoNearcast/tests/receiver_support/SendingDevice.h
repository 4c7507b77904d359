#pragma once

// This project's sender as a device on the receiver tests' network.

#include "ReceiverHarness.h"

#include "OrvoNearcast/NearcastSender/NearcastSender.h"

namespace ReceiverHarness {

// A sending device with the receiver's key.
struct Sending {
    QTemporaryDir dir;
    std::unique_ptr<NearcastConfig> config;
    std::unique_ptr<NearcastSender> sender;

    Sending()
    {
        config = std::make_unique<NearcastConfig>(
            QStringLiteral("Ferrolink"),
            NearcastConfig::Parameters{.deviceName = QStringLiteral("Laptop"), .peerID = QStringLiteral("sender-1"),
                                       .psk = psk, .destinationDirectory = dir.filePath("in")});
        sender = std::make_unique<NearcastSender>(*config);
    }
    // A file of size bytes to send.
    QUrl file(const QString &name, qint64 size)
    {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        const QByteArray block(1024 * 1024, 'z');
        for (qint64 left = size; left > 0; left -= block.size())
            f.write(block.constData(), qMin<qint64>(left, block.size()));
        return QUrl::fromLocalFile(f.fileName());
    }
};

// The receiver of this configuration as its record says, reached at host.
inline DiscoveredPeer peerAt(const NearcastConfig &config, quint16 port, const QString &host = QStringLiteral("127.0.0.1"))
{
    return *DiscoveredPeer::fromTxt(QStringLiteral("Studio - Ferrolink"), PeerEndpoint::hostPort(host, port),
                                    config.txtRecord());
}

} // namespace ReceiverHarness
