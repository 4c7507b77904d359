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

// The tests look a peer up by its id, so the two receivers carry different ids. A peer left over
// from one test then cannot satisfy the search of the other.
const QString receiverID = QStringLiteral("peer-studio");
const QString longReceiverID = QStringLiteral("peer-studio-long");

// A device name and an accept list whose TXT entries are beyond the 255 bytes DNS-SD allows.
QString longDeviceName()
{
    // The accented letter takes two bytes in UTF-8, so the name is 7 + 200 * 2 = 407 bytes long.
    return QStringLiteral("Studio ") + QString(200, u'\u00e9');
}
QStringList longAcceptList()
{
    QStringList rules;
    // Zero padding gives each rule the same seven bytes, from ".ext000" to ".ext039". Joined by 39
    // commas they make 40 * 7 + 39 = 319 bytes, and the number that fits in one entry can be
    // worked out exactly.
    for (int i = 0; i < 40; ++i)
        rules.append(QStringLiteral(".ext%1").arg(i, 3, 10, QLatin1Char('0')));
    return rules;
}

// "<program> --receiver <folder>": a receiving device until killed; prints "ready" and then
// "received <name>" per saved file.
int runReceiver(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Keeps this process in Qt's test locations, away from the user's own settings and data.
    QStandardPaths::setTestModeEnabled(true);
    // Reading argv[2] relies on main(), which comes here only with at least three arguments.
    NearcastConfig config(QStringLiteral("Ferrolink"),
                          {.deviceName = QStringLiteral("Studio"), .appVersion = QStringLiteral("2.0"),
                           .peerID = receiverID, .accepts = AcceptPolicy::parsing(QStringLiteral(".orvosites")),
                           .destinationDirectory = QString::fromLocal8Bit(argv[2])});
    if (argc > 3 && std::strcmp(argv[3], "long") == 0) {
        config.peerID = longReceiverID;
        config.deviceName = longDeviceName();
        config.accepts = AcceptPolicy::parsing(longAcceptList().join(u','));
    }
    NearcastReceiver receiver(config);
    // The handler is set before start(), so no file can be saved without being reported. Stdout is
    // a pipe here and would be buffered in blocks; without the flush the parent could wait for the
    // line until its time-out.
    receiver.onFileReceived = [](const ReceivedFile &file) {
        std::printf("received %s\n", qPrintable(QFileInfo(file.url.toLocalFile()).fileName()));
        std::fflush(stdout);
    };
    receiver.start();
    // "ready" is held back until the advertiser has a port. A later state change may print it
    // again, which does no harm because the parent just searches the output for the word.
    QObject::connect(&receiver.advertiser(), &PeerAdvertiser::stateChanged, &app, [&receiver] {
        if (receiver.advertiser().port()) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    });
    return app.exec();
}

// Filled by main() before the tests run. It holds the second host's network namespace, system bus
// address and IP address under the keys NS_H2, BUS_H2 and ADDR_H2.
QMap<QString, QString> fixture;

} // namespace

class TestSenderMdns : public QObject {
    Q_OBJECT
private slots:
    void findProbeAndSend()
    {
        QTemporaryDir dir;
        QProcess other;
        // The child is this same executable, run inside the second host's network namespace. The
        // bus address has to be replaced as well, since a network namespace alone would leave the
        // child talking to this host's avahi.
        other.setProgram(QStringLiteral("ip"));
        other.setArguments({QStringLiteral("netns"), QStringLiteral("exec"), fixture.value(QStringLiteral("NS_H2")),
                            QStringLiteral("env"),
                            QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + fixture.value(QStringLiteral("BUS_H2")),
                            QCoreApplication::applicationFilePath(), QStringLiteral("--receiver"),
                            dir.filePath(QStringLiteral("in"))});
        other.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        other.start();
        QVERIFY(other.waitForStarted(5000));
        // Output arrives in arbitrary pieces, so each retry appends what is new and searches the
        // whole. The buffer is kept for the "received" check further down.
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += other.readAllStandardOutput()).contains("ready"), 20000);

        NearcastConfig config(QStringLiteral("Ferrolink"), {.deviceName = QStringLiteral("Laptop"),
                                                            .peerID = QStringLiteral("peer-laptop"),
                                                            .destinationDirectory = dir.filePath(QStringLiteral("own"))});
        PeerBrowser browser(config);
        browser.start();
        // Runs again on each retry, because the browser's list changes while the event loop spins.
        // It returns a copy, which stays valid after the list has changed.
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
        // The peer must still be a service name rather than an address, or the resolve below would
        // have nothing to look up.
        QVERIFY(!peer.endpoint().isHostPort());

        const ResolvedAddress address = SenderTasks::wait(ServiceResolver::resolve(peer.endpoint()));
        QCOMPARE(address.host, fixture.value(QStringLiteral("ADDR_H2")));

        QFile file(dir.filePath(QStringLiteral("Sites.orvosites")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"format\":\"com.halvane.ferrolink.sites\",\"sites\":[]}");
        file.close();
        PeerSendModel model(config);
        model.send({QUrl::fromLocalFile(file.fileName())}, peer);
        // This wait works because send() makes the model busy before it returns; otherwise it
        // could pass before the transfer had begun.
        QTRY_VERIFY_WITH_TIMEOUT(!model.isBusy(), 30000);
        QCOMPARE(model.statusText(), QStringLiteral("Sent as Sites.orvosites."));
        // The receiver reports from another process, so its line may come after the sender has
        // finished and needs a wait of its own.
        QTRY_VERIFY_WITH_TIMEOUT((out += other.readAllStandardOutput()).contains("received Sites.orvosites"), 10000);

        browser.stop();
        other.kill();
        other.waitForFinished(5000);
    }

    // Runs the receiver with the extra "long" argument and checks where its name and rules are
    // cut. For the name 250 bytes remain: "Studio " takes 7 and 121 two-byte letters take 242,
    // which makes 249, while one more letter would need 251.
    void longEntriesAreAnnouncedCut()
    {
        QTemporaryDir dir;
        QProcess other;
        other.setProgram(QStringLiteral("ip"));
        other.setArguments({QStringLiteral("netns"), QStringLiteral("exec"), fixture.value(QStringLiteral("NS_H2")),
                            QStringLiteral("env"),
                            QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + fixture.value(QStringLiteral("BUS_H2")),
                            QCoreApplication::applicationFilePath(), QStringLiteral("--receiver"),
                            dir.filePath(QStringLiteral("in")), QStringLiteral("long")});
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
                if (p.id() == longReceiverID)
                    return std::optional<DiscoveredPeer>(p);
            return std::optional<DiscoveredPeer>();
        };
        // The advertiser refuses no record: the name and the list are cut to fit instead.
        QTRY_VERIFY_WITH_TIMEOUT(found().has_value(), 30000);
        const DiscoveredPeer peer = *found();
        QVERIFY(longDeviceName().startsWith(peer.deviceName()));
        // 255 bytes less "name=", less the half of an "é" that did not fit.
        QCOMPARE(peer.deviceName().toUtf8().size(), 249);
        // Whole rules from the record (31 fit), or all 40 once the "/info" probe has answered.
        const QStringList rules = peer.accepts().ruleStrings();
        // "accepts=" leaves 247 bytes, and 31 rules with 30 commas fill them exactly: 31 * 7 + 30
        // = 247. Both counts are allowed because the probe may or may not have answered by now.
        QVERIFY2(rules.size() == 31 || rules.size() == 40, qPrintable(rules.join(u',')));
        // Whichever count came, the rules must be the first ones in their original order, with no
        // half rule at the end.
        QCOMPARE(rules, longAcceptList().mid(0, rules.size()));

        browser.stop();
        other.kill();
        other.waitForFinished(5000);
    }
};

// The receiver role is checked first, because a child started by the tests already sits in its
// host and must not enter another. The test role fills the fixture before any test reads it.
int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--receiver") == 0)
        return runReceiver(argc, argv);
    fixture = AvahiHosts::enterHost(argc, argv, 1);
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    TestSenderMdns test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sender_mdns.moc"
