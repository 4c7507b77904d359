/*
 * Feeds made-up DNS-SD reports to a PeerBrowser and checks which peers it lists, in what order,
 * and when it asks them for their policy over HTTP. TXT maps become BrowseResults, a FakeBrowser
 * reports them, and the tests wait for peers() to change, since reports arrive through the event
 * loop. A browser built with a config also resolves peers and requests "/info"; route() sends
 * those requests to a peer on this machine. start() has to come before backend.browser(), and
 * after a restart the FakeBrowser must be fetched anew. The backend is declared before the browser
 * so that it outlives it.
 */
#include "../sender_support/EndlessPeer.h"
#include "../sender_support/ScriptedPeer.h"
#include "../sender_support/Tasks.h"

#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/NearcastSender/PeerBrowser.h"
#include "OrvoNearcast/NearcastSender/PeerSendModel.h"
#include "Platform/DnsSd/FakeBackend.h"

#include <QDir>
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Platform::DnsSd;
using Txt = QMap<QString, QString>;

namespace {

// A browser made from this config can probe peers; one made from a bare id cannot. The peer id is
// "self", as in the tests that pass the id directly.
NearcastConfig makeConfig()
{
    return NearcastConfig(QStringLiteral("Ferrolink"), {.deviceName = QStringLiteral("Here"),
                                                        .peerID = QStringLiteral("self"),
                                                        .destinationDirectory = QDir::tempPath()});
}

ServiceInstance service(const QString &name)
{
    return ServiceInstance{name, QStringLiteral("_orvonearcast._tcp"), QStringLiteral("local"), 1, Protocol::IPv4};
}

// No map means a service without a TXT record. That differs from a map that lacks the id, which is
// a record the browser cannot use; the first test has one of each.
BrowseResult result(const QString &name, const std::optional<Txt> &txt)
{
    return BrowseResult{service(name), txt ? std::optional<TxtRecord>(TxtRecord::fromMap(*txt)) : std::nullopt};
}

// The defaults describe a compatible peer that takes everything. Tests spoil one value at a time:
// auth "token" or version "2" makes the peer incompatible.
Txt txt(const QString &id, const QString &name, const QString &accepts = QStringLiteral("*/*"),
        const QString &auth = QStringLiteral("psk"), const QString &v = QStringLiteral("1"))
{
    return {{"id", id}, {"name", name}, {"app", "App"}, {"accepts", accepts}, {"auth", auth}, {"v", v}};
}

// Resolutions of the name go to the scripted peer.
void route(FakeBackend &backend, const QString &name, quint16 port)
{
    // The answer carries the loopback address directly, so "h.local" needs no lookup. The name
    // must equal the one in the report, because answers are found by it.
    backend.setAnswer(name, ResolvedService{service(name), "h.local", port, {QHostAddress::LocalHost}, {}});
}

QStringList labels(const QList<DiscoveredPeer> &peers)
{
    QStringList out;
    for (const DiscoveredPeer &p : peers)
        out.append(p.displayName());
    return out;
}

// acceptsJSON is inserted as it is, so callers pass a complete JSON array such as [".orvosites"].
// The id "x" differs from the advertised ids, and the policy is still taken over for the peer that
// was asked.
QByteArray infoWith(const QByteArray &acceptsJSON, const QByteArray &mode = "auto")
{
    return "{\"protocol\":1,\"id\":\"x\",\"name\":\"N\",\"app\":\"A\",\"accepts\":" + acceptsJSON + ",\"acceptMode\":\"" + mode + "\"}";
}

// Collects log messages as "level message", for example "2 discarded ...". The handler is global
// and captures this object, so only one LogLines should exist at a time. The mutex lets messages
// from other threads be appended.
struct LogLines {
    QMutex mutex;
    QStringList lines;
    LogLines()
    {
        NearcastLog::setHandler([this](NearcastLogLevel level, const QString &, const QString &message) {
            QMutexLocker lock(&mutex);
            lines.append(QString::number(int(level)) + u' ' + message);
        });
    }
    // Without this the global handler would go on writing into a destroyed object.
    ~LogLines() { NearcastLog::setHandler({}); }
};

// The marker for an empty list lets QTRY_COMPARE poll before the first report has arrived; first()
// must not be called on an empty list.
QStringList firstRules(const PeerBrowser &browser)
{
    const QList<DiscoveredPeer> peers = browser.peers();
    return peers.isEmpty() ? QStringList{"<none>"} : peers.first().accepts().ruleStrings();
}

} // namespace

class TestSenderBrowser : public QObject {
    Q_OBJECT
private slots:
    void listsUsablePeersInDisplayOrder()
    {
        FakeBackend backend;
        PeerBrowser browser(QStringLiteral("self"), &backend);
        LogLines log;
        browser.start();
        FakeBrowser *dnssd = backend.browser("_orvonearcast._tcp");
        QVERIFY(dnssd);
        QCOMPARE(dnssd->records(), Browser::Records::NamesAndTxt);
        QTRY_VERIFY(browser.isScanning());

        QSignalSpy changed(&browser, &PeerBrowser::peersChanged);
        // Six services, two peers. "P1" equals "p1" because ids ignore case, so the later one is
        // dropped; "self" is this device. The two without a record or an id make up the
        // undiscoverable count, while the duplicate and the own service are not counted there.
        dnssd->report({result("b", txt("p2", "beta")), result("a", txt("p1", "Alpha")),
                       result("dup", txt("P1", "Other name")), result("me", txt("self", "Me")),
                       result("bare", std::nullopt), result("noid", Txt{{"name", "x"}})});
        // One signal for the whole report, not one per service.
        QTRY_COMPARE(changed.size(), 1);
        QCOMPARE(labels(browser.peers()), QStringList({"Alpha - App", "beta - App"}));
        QCOMPARE(browser.undiscoverableServiceCount(), 2);
        QVERIFY(log.lines.contains("2 discarded 2 service(s) with no usable TXT record"));
        QVERIFY(log.lines.contains("0 2 peer(s): Alpha - App, beta - App"));

        log.lines.clear();
        dnssd->report({});
        QTRY_VERIFY(browser.peers().isEmpty());
        QCOMPARE(browser.undiscoverableServiceCount(), 0);
        // With nothing discarded there is no level 2 line, just the new peer count.
        QCOMPARE(log.lines, QStringList({"0 0 peer(s): "}));
        QCOMPARE(backend.resolutionsStarted(), 0); // a browser without a sender never probes
    }

    void lateReportOfAStoppedBrowserChangesNothing()
    {
        FakeBackend backend;
        PeerBrowser browser(QStringLiteral("self"), &backend);
        browser.start();
        QTRY_VERIFY(browser.isScanning());
        FakeBrowser *dnssd = backend.browser("_orvonearcast._tcp");
        dnssd->report({result("a", txt("p1", "A"))});
        QTRY_COMPARE(browser.peers().size(), 1);

        // Reports already on their way when the browser stops, and a failure after it.
        QSignalSpy changed(&browser, &PeerBrowser::peersChanged);
        QSignalSpy scanning(&browser, &PeerBrowser::isScanningChanged);
        // The event loop does not run between these calls and stop(), so the report and the
        // failure are still waiting when the browser stops.
        dnssd->report({result("a", txt("p1", "A")), result("b", txt("p2", "B"))});
        dnssd->fail(DnsSdError{DnsSdError::Kind::DaemonUnavailable, -1, "Daemon not running"});
        browser.stop();
        // stop() itself empties the list and ends the scan, with one signal each, before it
        // returns. The same counts are compared again at the end, so a late report that got
        // through would show.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(scanning.size(), 1);
        QTRY_COMPARE(backend.browsers().size(), 0); // the stopped one is gone, its reports with it
        QCoreApplication::processEvents();
        QVERIFY(browser.peers().isEmpty());
        QVERIFY(!browser.isScanning());
        QVERIFY(!browser.lastError());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(scanning.size(), 1);
        QCOMPARE(backend.resolutionsStarted(), 0);
    }

    void failureStopAndRestart()
    {
        FakeBackend backend;
        PeerBrowser browser(QStringLiteral("self"), &backend);
        browser.start();
        QTRY_VERIFY(browser.isScanning());
        backend.browser("_orvonearcast._tcp")->report({result("a", txt("p1", "A"))});
        QTRY_COMPARE(browser.peers().size(), 1);
        backend.browser("_orvonearcast._tcp")->fail(DnsSdError{DnsSdError::Kind::DaemonUnavailable, -1, "Daemon not running"});
        QTRY_COMPARE(browser.lastError(), QStringLiteral("Daemon not running"));
        QVERIFY(!browser.isScanning());
        QCOMPARE(browser.peers().size(), 1); // kept as it was
        browser.start();                     // does nothing after a failure
        QCOMPARE(backend.browsers().size(), 1);

        browser.stop();
        QVERIFY(browser.peers().isEmpty());
        // stop() clears the peers but keeps the error, so the reason stays readable; the next
        // start() clears it.
        QCOMPARE(browser.lastError(), QStringLiteral("Daemon not running"));
        browser.start();
        QVERIFY(!browser.lastError());
        QTRY_VERIFY(browser.isScanning());
        browser.start();
        // Polled because the old FakeBrowser goes away later, through the event loop. Calling
        // start() on a running browser must not add another.
        QTRY_COMPARE(backend.browsers().size(), 1); // the old one was let go, the second start made none
    }

    void probesReplaceTheAdvertisedPolicy()
    {
        FakeBackend backend;
        ScriptedPeer peer;
        // The number of coming requests that are answered with 500 before the peer works again.
        int fail = 0;
        peer.script = [&](const ScriptedPeer::Request &) -> ScriptedPeer::Reply {
            if (fail > 0) {
                --fail;
                return {500, "oops"};
            }
            return {200, infoWith("[\".orvosites\"]")};
        };
        route(backend, "a", peer.port());
        // "old" leads to the same peer although it must not be asked; a mistaken probe would then
        // raise the request count.
        route(backend, "old", peer.port());
        PeerBrowser browser(makeConfig(), &backend);
        browser.start();
        FakeBrowser *dnssd = backend.browser("_orvonearcast._tcp");
        dnssd->report({result("a", txt("p1", "A", "image/*")), result("old", txt("p2", "Old", "*/*", "psk", "2")),
                       result("tok", txt("p3", "Tok", "*/*", "token"))});
        QTRY_COMPARE(firstRules(browser), QStringList({".orvosites"}));
        QCOMPARE(peer.requests.size(), 1); // incompatible peers are never asked
        QCOMPARE(peer.requests.first().path, "/info");

        // Leaves and comes back: the reported policy stays, no second probe.
        dnssd->report({});
        QTRY_VERIFY(browser.peers().isEmpty());
        dnssd->report({result("a", txt("p1", "A", "image/*"))});
        QTRY_COMPARE(browser.peers().size(), 1);
        QCOMPARE(browser.peers().first().accepts().ruleStrings(), QStringList({".orvosites"}));
        // Gives an unwanted second probe time to arrive; without the pause the count could be
        // right merely because it was read too early.
        QTest::qWait(50);
        QCOMPARE(peer.requests.size(), 1);

        // After stop() everything is forgotten; a failed probe is tried again on the next report.
        browser.stop();
        fail = 1;
        browser.start();
        dnssd = backend.browser("_orvonearcast._tcp");
        dnssd->report({result("a", txt("p1", "A", "image/*"))});
        QTRY_COMPARE(peer.requests.size(), 2);
        QTest::qWait(50);
        QCOMPARE(browser.peers().first().accepts().ruleStrings(), QStringList({"image/*"}));
        // The report that adds "b" also repeats "a", which triggers the new attempt. By now fail
        // is back at 0, so the answer is used.
        dnssd->report({result("a", txt("p1", "A", "image/*")), result("b", txt("p4", "B"))});
        QTRY_COMPARE(firstRules(browser), QStringList({".orvosites"}));
    }

    void probesEndWithTheBrowser_data()
    {
        QTest::addColumn<bool>("destroyed");
        QTest::newRow("stopped") << false;
        QTest::newRow("gone") << true;
    }
    void probesEndWithTheBrowser()
    {
        // A peer that never answers "/info": the probe's connection closes when the sheet's
        // browser stops or goes, not when the sender's own limits run out.
        QFETCH(bool, destroyed);
        FakeBackend backend;
        ScriptedPeer peer;
        peer.script = [](const ScriptedPeer::Request &) { return ScriptedPeer::Reply{200, {}, true}; };
        route(backend, "a", peer.port());
        // Held by pointer so that the test can destroy the browser while the backend and the peer
        // live on and can see the disconnect.
        auto browser = std::make_unique<PeerBrowser>(makeConfig(), &backend);
        browser->start();
        backend.browser("_orvonearcast._tcp")->report({result("a", txt("p1", "A", "image/*"))});
        QTRY_COMPARE(peer.requests.size(), 1);
        // Shows that the connection was still open, so the disconnect counted below is caused by
        // stop() or by the destruction.
        QCOMPARE(peer.disconnects, 0);
        if (destroyed)
            browser.reset();
        else
            browser->stop();
        QTRY_COMPARE(peer.disconnects, 1);
    }

    void endlessInfoKeepsTheAdvertisedPolicy()
    {
        FakeBackend backend;
        // A close-delimited body has no announced length, so the reader cannot reject it
        // beforehand and has to stop while reading.
        EndlessPeer peer("/info", 200, EndlessPeer::Framing::closeDelimited, {});
        route(backend, "a", peer.port());
        PeerBrowser browser(makeConfig(), &backend);
        browser.start();
        backend.browser("_orvonearcast._tcp")->report({result("a", txt("p1", "A", "image/*"))});
        QTRY_COMPARE(peer.closedBySender.load(), 1);
        // The peer gives up by itself at safetyLimit. Staying under a quarter of it shows that the
        // sender cut the transfer, not the peer.
        QVERIFY2(peer.bodyBytesWritten < EndlessPeer::safetyLimit / 4,
                 qPrintable(QString::number(peer.bodyBytesWritten.load())));
        QCOMPARE(firstRules(browser), QStringList({"image/*"}));
    }

    void offerOrder_data()
    {
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("order");
        // c, everything and Zed accept the file and come first, by name without regard to case.
        // Zed matches through the .orvosites ending, not the type. The image peers and the
        // incompatible v2 follow, also by name.
        QTest::newRow("json document") << "application/json" << "sites.orvosites"
                                       << QStringList({"c - App", "everything - App", "Zed - App", "alpha - App", "Alpha - App", "v2 - App"});
        QTest::newRow("image") << "image/png" << "p.png"
                               << QStringList({"alpha - App", "Alpha - App", "everything - App", "c - App", "v2 - App", "Zed - App"});
        // Without a file name the ending rules of Zed and c have nothing to match, so just
        // "everything", whose empty rule list accepts any type, comes first.
        QTest::newRow("no file name") << "application/x-orvo" << ""
                                      << QStringList({"everything - App", "alpha - App", "Alpha - App", "c - App", "v2 - App", "Zed - App"});
    }
    void offerOrder()
    {
        QFETCH(QString, mime);
        QFETCH(QString, file);
        QFETCH(QStringList, order);
        QList<DiscoveredPeer> peers;
        auto add = [&](const Txt &t) { peers.append(*DiscoveredPeer::fromTxt("x", PeerEndpoint::hostPort("h", 1), t)); };
        add(txt("1", "Zed", ".orvosites"));
        add(txt("2", "alpha", "image/*"));
        add(txt("3", "Alpha", "image/*"));
        add(txt("4", "v2", "*/*", "psk", "2"));
        add(txt("5", "everything", ""));
        add(txt("6", "c", ".orvosites,application/json"));
        // An empty column stands for "no name known" and is passed as nullopt, which is not the
        // same as a file with an empty name.
        PeerBrowser::sortPeers(peers, mime, file.isEmpty() ? std::nullopt : std::optional<QString>(file));
        QCOMPARE(labels(peers), order);
    }
};

QTEST_GUILESS_MAIN(TestSenderBrowser)
#include "tst_sender_browser.moc"
