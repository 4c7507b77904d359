// Two main windows, each with its own site store and Nearcast service: one shares a site, the
// other's real receiver takes it on 127.0.0.1 in auto mode and its window imports it once and
// selects it. DNS-SD is faked (the sender's browser is told where the receiver is); everything
// else is real: receiver, sender, send sheet, import.

#include "../hub_support/HubTestSupport.h"
#include "../../../OrvoNearcast/tests/sender_support/Tasks.h"

#include "Ferrolink/Shell/AppNotifications.h"
#include "Ferrolink/Shell/ContentView.h"
#include "Ferrolink/Shell/PeerSendSheet.h"
#include "Ferrolink/Shell/SiteHub.h"
#include "Ferrolink/Shell/SitesFile.h"
#include "Ferrolink/Shell/SitesSidebar.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "FerrolinkKit/SiteDocument.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoLog/Log.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/NearcastSender/NearcastSender.h"
#include "Platform/DnsSd/FakeBackend.h"
#include "Platform/Secrets/MemorySecretStore.h"

#include <QAction>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>

using namespace HubTest;
using namespace Platform::DnsSd;

namespace {

// One window with everything it works on.
struct Window {
    QTemporaryDir data;
    SiteStore store{data.path(), QStringLiteral("Ferrolink"), QStringLiteral("Sites.json")};
    SessionRegistry sessions;
    std::unique_ptr<NearcastService> nearcast;
    AppNotifications notifications;
    std::unique_ptr<ContentView> view;

    Window(NearcastService::ReceiverFactory receivers, const NearcastConfig &config, Backend *backend)
    {
        nearcast = std::make_unique<NearcastService>(std::move(receivers), config);
        view = std::make_unique<ContentView>(store, sessions, *nearcast, notifications);
        view->setDnsSdBackend(backend);
        view->resize(900, 600);
        view->show();
    }
    ~Window()
    {
        view.reset();
        nearcast.reset();
    }
};

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

class TestHubNearcast : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void shareSiteToAnotherWindow();
    void documentsReplacedBeforeImportLeaveTheDisk();

private:
    std::unique_ptr<Folders> m_folders;
};

void TestHubNearcast::initTestCase()
{
    m_folders = std::make_unique<Folders>();
    Log::shared().setSinks({});
    Platform::SecretStore::setShared(std::make_shared<Platform::MemorySecretStore>());
}

void TestHubNearcast::cleanupTestCase()
{
    Platform::SecretStore::setShared(nullptr);
}

void TestHubNearcast::shareSiteToAnotherWindow()
{
    const quint16 port = freePort();
    QVERIFY(port != 0);

    // The receiving window: the application's configuration (".orvosites", auto, 1,000,000
    // bytes), a peer id and a receive folder of its own, on a known port of the loopback.
    FakeBackend receiverBackend;
    NearcastConfig receiving = NearcastService::applicationConfig();
    receiving.deviceName = QStringLiteral("Studio");
    receiving.peerID = QStringLiteral("peer-studio");
    receiving.destinationDirectory = m_folders->files() + QStringLiteral("/studio-received");
    receiving.preferredPort = port;
    Window studio(NearcastService::systemReceivers(&receiverBackend), receiving, &receiverBackend);
    studio.nearcast->start();
    QVERIFY(studio.nearcast->isRunning());

    // The sending window, which never listens.
    FakeBackend senderBackend;
    NearcastConfig sending = NearcastService::applicationConfig();
    sending.deviceName = QStringLiteral("Laptop");
    sending.peerID = QStringLiteral("peer-laptop");
    sending.destinationDirectory = m_folders->files() + QStringLiteral("/laptop-received");
    Window laptop([](const NearcastConfig &) { return std::make_unique<IdleReceiver>(); }, sending, &senderBackend);
    const TransferSite shared = site(QStringLiteral("Office"), QStringLiteral("office.example.org"));
    laptop.store.add(site(QStringLiteral("Other"), QStringLiteral("other.example.org")));
    laptop.store.add(shared);

    // "Share Site via Nearcast…" on the row.
    std::unique_ptr<QMenu> menu(laptop.view->sidebar()->makeRowMenu(shared, nullptr));
    menu->findChild<QAction *>(QStringLiteral("shareSiteAction"))->trigger();
    PeerSendSheet *sheet = laptop.view->sendSheet();
    QVERIFY(sheet);
    QTRY_VERIFY(sheet->isVisible());
    QCOMPARE(sheet->windowTitle(), QStringLiteral("Send Site"));
    const QString document = laptop.view->hub().pendingPeerSend()->fileURL.toLocalFile();
    QCOMPARE(QFileInfo(document).fileName(), QStringLiteral("Office.orvosites"));
    QVERIFY(document.startsWith(SitesFile::temporaryExportsFolder()));

    // The sender's browser hears of the studio.
    const ServiceInstance instance{NearcastProtocol::serviceInstanceName(receiving.deviceName, receiving.appName),
                                   QString(NearcastProtocol::serviceType), QStringLiteral("local"), 1, Protocol::IPv4};
    senderBackend.setAnswer(instance.name,
                            ResolvedService{instance, QStringLiteral("studio.local"), port, {QHostAddress::LocalHost}, {}});
    QTRY_VERIFY(senderBackend.browser(QString(NearcastProtocol::serviceType)));
    senderBackend.browser(QString(NearcastProtocol::serviceType))
        ->report({BrowseResult{instance, TxtRecord::fromMap(receiving.txtRecord())}});
    QPushButton *row = nullptr;
    QTRY_VERIFY((row = sheet->findChild<QPushButton *>(QStringLiteral("peerRow:peer-studio"))) && row->isEnabled());
    row->click();

    // The studio imports it once and selects it.
    QTRY_VERIFY_WITH_TIMEOUT(studio.store.sites().size() == 1, 20000);
    QCOMPARE(studio.store.sites().first(), shared);
    QCOMPARE(studio.view->hub().selectedSiteID(), shared.id);
    QCOMPARE(studio.view->sidebar()->selectedSiteID(), shared.id);
    QVERIFY(studio.view->alert());
    QCOMPARE(studio.view->alert()->text(), QStringLiteral("Imported 1 Site"));
    QCOMPARE(studio.nearcast->receivedFile(), std::nullopt);
    QVERIFY(studio.view->hub().queuedImports().isEmpty());
    QCOMPARE(studio.view->conflictDialog(), nullptr);

    // The laptop leaves the sheet: its temporary folder goes once the send is over.
    auto *done = sheet->findChild<QPushButton *>(QStringLiteral("sheetDone"));
    QVERIFY(done);
    done->click();
    QTRY_VERIFY(!QFileInfo::exists(QFileInfo(document).path()));
    QTRY_COMPARE(laptop.view->hub().pendingPeerSend(), std::nullopt);
    QVERIFY(QFileInfo(SitesFile::temporaryExportsFolder()).isDir());

    // Nothing more arrives: still one site, one summary.
    button(studio.view->alert(), QStringLiteral("alertOKButton"))->click();
    QCOMPARE(studio.view->alert(), nullptr);
    QCOMPARE(studio.store.sites().size(), 1);
}

void TestHubNearcast::documentsReplacedBeforeImportLeaveTheDisk()
{
    // A device sends document after document while the first one's summary is still up: only
    // the newest waits, and the files of those it replaced go from the receive folder. What the
    // user imported, and what still waits, stay.
    const quint16 port = freePort();
    QVERIFY(port != 0);
    FakeBackend backend;
    NearcastConfig receiving = NearcastService::applicationConfig();
    receiving.deviceName = QStringLiteral("Studio");
    receiving.peerID = QStringLiteral("peer-studio");
    receiving.destinationDirectory = m_folders->files() + QStringLiteral("/burst-received");
    receiving.preferredPort = port;
    Window studio(NearcastService::systemReceivers(&backend), receiving, &backend);
    studio.nearcast->start();
    QVERIFY(studio.nearcast->isRunning());
    // A file of the user's own in the receive folder is never touched.
    QFile own(receiving.destinationDirectory + QStringLiteral("/Mine.orvosites"));
    QVERIFY(own.open(QIODevice::WriteOnly));
    own.write(SiteDocument::encode({site(QStringLiteral("Mine"), QStringLiteral("mine.example.org"))}));
    own.close();

    QTemporaryDir out;
    NearcastConfig sending(QStringLiteral("Ferrolink"), {.deviceName = QStringLiteral("Laptop"),
                                                         .peerID = QStringLiteral("peer-laptop"),
                                                         .destinationDirectory = out.filePath(QStringLiteral("in"))});
    NearcastSender sender(sending);
    const auto peer = DiscoveredPeer::fromTxt(QStringLiteral("Studio - Ferrolink"),
                                              PeerEndpoint::hostPort(QStringLiteral("127.0.0.1"), port),
                                              receiving.txtRecord());
    QVERIFY(peer);
    constexpr int count = 6;
    for (int i = 1; i <= count; ++i) {
        const QString path = out.filePath(QStringLiteral("Burst %1.orvosites").arg(i));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(SiteDocument::encode({site(QStringLiteral("Burst %1").arg(i), QStringLiteral("b%1.example.org").arg(i))}));
        f.close();
        QVERIFY(SenderTasks::wait(sender.send(QUrl::fromLocalFile(path), *peer)).accepted);
        // The first is imported and its summary stays up; the others queue behind it.
        QTRY_VERIFY(studio.view->hub().queuedImports().size() == (i == 1 ? 0 : 1));
    }
    QTRY_VERIFY(studio.view->alert());
    const QStringList expected{QStringLiteral("Burst 1.orvosites"), QStringLiteral("Burst %1.orvosites").arg(count),
                               QStringLiteral("Mine.orvosites")};
    QTRY_COMPARE(QDir(receiving.destinationDirectory).entryList(QDir::Files, QDir::Name), expected);

    // The newest is imported once the summary is dismissed, and its file stays.
    button(studio.view->alert(), QStringLiteral("alertOKButton"))->click();
    QTRY_COMPARE(studio.store.sites().size(), 2);
    QCOMPARE(studio.store.sites().last().name, QStringLiteral("Burst %1").arg(count));
    QCOMPARE(QDir(receiving.destinationDirectory).entryList(QDir::Files, QDir::Name), expected);
}

QTEST_MAIN(TestHubNearcast)
#include "tst_hub_nearcast.moc"
