// Two devices on a real mDNS network: a receiver announced by avahi in one test host, found,
// probed and sent to from another.

#include "Platform/tests/dnssd/AvahiHosts.h"

#include "../sender_support/Tasks.h"

#include "OrvoNearcast/NearcastReceiver/NearcastReceiver.h"
#include "OrvoNearcast/NearcastSender/PeerBrowser.h"
#include "OrvoNearcast/NearcastSender/PeerSendModel.h"
#include "OrvoNearcast/NearcastSender/ServiceResolver.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

const QString receiverID = QStringLiteral("peer-studio");

// "<program> --receiver <folder>": a receiving device until killed; prints "ready" and then
// "received <name>" per saved file.
int runReceiver(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    NearcastConfig config(QStringLiteral("Ferrolink"),
                          {.deviceName = QStringLiteral("Studio"), .appVersion = QStringLiteral("2.0"),
                           .peerID = receiverID, .accepts = AcceptPolicy::parsing(QStringLiteral(".orvosites")),
                           .destinationDirectory = QString::fromLocal8Bit(argv[2])});
    NearcastReceiver receiver(config);
    receiver.onFileReceived = [](const ReceivedFile &file) {
        std::printf("received %s\n", qPrintable(QFileInfo(file.url.toLocalFile()).fileName()));
        std::fflush(stdout);
    };
    receiver.start();
    QObject::connect(&receiver.advertiser(), &PeerAdvertiser::stateChanged, &app, [&receiver] {
        if (receiver.advertiser().port()) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    });
    return app.exec();
}

QMap<QString, QString> fixture;

} // namespace

class TestSenderMdns : public QObject {
    Q_OBJECT
private slots:
    void findProbeAndSend()
    {
        QTemporaryDir dir;
        QProcess other;
        other.setProgram(QStringLiteral("ip"));
        other.setArguments({QStringLiteral("netns"), QStringLiteral("exec"), fixture.value(QStringLiteral("NS_H2")),
                            QStringLiteral("env"),
                            QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + fixture.value(QStringLiteral("BUS_H2")),
                            QCoreApplication::applicationFilePath(), QStringLiteral("--receiver"),
                            dir.filePath(QStringLiteral("in"))});
        other.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        other.start();
        QVERIFY(other.waitForStarted(5000));
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += other.readAllStandardOutput()).contains("ready"), 20000);

        NearcastConfig config(QStringLiteral("Ferrolink"), {.deviceName = QStringLiteral("Laptop"),
                                                            .peerID = QStringLiteral("peer-laptop"),
                                                            .destinationDirectory = dir.filePath(QStringLiteral("own"))});
        PeerBrowser browser(config);
        browser.start();
        auto found = [&] {
            for (const DiscoveredPeer &p : browser.peers())
                if (p.id() == receiverID)
                    return std::optional<DiscoveredPeer>(p);
            return std::optional<DiscoveredPeer>();
        };
        QTRY_VERIFY_WITH_TIMEOUT(found().has_value(), 30000);
        QVERIFY(browser.isScanning());
        const DiscoveredPeer peer = *found();
        QCOMPARE(peer.displayName(), QStringLiteral("Studio - Ferrolink"));
        QCOMPARE(peer.appVersion(), QStringLiteral("2.0"));
        QCOMPARE(peer.accepts().ruleStrings(), QStringList({".orvosites"}));
        QVERIFY(!peer.endpoint().isHostPort());

        const ResolvedAddress address = SenderTasks::wait(ServiceResolver::resolve(peer.endpoint()));
        QCOMPARE(address.host, fixture.value(QStringLiteral("ADDR_H2")));

        QFile file(dir.filePath(QStringLiteral("Sites.orvosites")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"format\":\"com.halvane.ferrolink.sites\",\"sites\":[]}");
        file.close();
        PeerSendModel model(config);
        model.send({QUrl::fromLocalFile(file.fileName())}, peer);
        QTRY_VERIFY_WITH_TIMEOUT(!model.isBusy(), 30000);
        QCOMPARE(model.statusText(), QStringLiteral("Sent as Sites.orvosites."));
        QTRY_VERIFY_WITH_TIMEOUT((out += other.readAllStandardOutput()).contains("received Sites.orvosites"), 10000);

        browser.stop();
        other.kill();
        other.waitForFinished(5000);
    }
};

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--receiver") == 0)
        return runReceiver(argc, argv);
    fixture = AvahiHosts::enterHost(argc, argv, 1);
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    TestSenderMdns test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sender_mdns.moc"
