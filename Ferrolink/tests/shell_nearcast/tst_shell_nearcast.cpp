// The application's Nearcast service: its configuration, one receiver at most, a new try after a
// failed start, and the received-file hand-off moved to the main thread; with a fake receiver,
// and once with the real receiver and sender on the loopback.

#include "../shell_support/ShellTestEnv.h"
#include "../../../OrvoNearcast/tests/sender_support/Tasks.h"

#include "Ferrolink/Shell/NearcastService.h"
#include "OrvoLog/Log.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/NearcastSender/NearcastSender.h"
#include "OrvoNearcast/UserDefaultsPairedPeerStore.h"
#include "Platform/DnsSd/FakeBackend.h"

#include <QApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <filesystem>
#include <thread>

using ShellTestEnv::CapturingSink;

namespace {

// Records what the service does with its receiver; start() fails while a failure is set.
struct FakeReceivers {
    // The service owns each receiver, so a test could not reach it directly. This one keeps
    // nothing itself: it passes handlers and calls on to its owner, where the test can read the
    // counts and fire the handlers by hand.
    struct Receiver final : NearcastService::Receiver {
        // Not owned, and set by the factory before the receiver is handed out. The FakeReceivers
        // object has to outlive the service, which is why each test declares it first.
        FakeReceivers *owner = nullptr;
        void setHandlers(FileReceived received, TransferFailed failed) override
        {
            // With a second receiver these overwrite the first one's handlers, so the owner holds
            // those installed last.
            owner->onFileReceived = std::move(received);
            owner->onTransferFailed = std::move(failed);
        }
        void setAdvertisementHandler(AdvertisementChanged changed) override
        {
            owner->onAdvertisement = std::move(changed);
        }
        void start() override
        {
            // Counted before the throw, so a failed attempt counts as a start too.
            ++owner->starts;
            if (owner->failure)
                std::rethrow_exception(owner->failure);
        }
    };

    int made = 0;
    int starts = 0;
    // Null means that start() succeeds. An exception_ptr keeps the original type when rethrown, so
    // the same field can carry a NearcastError or a std::filesystem::filesystem_error.
    std::exception_ptr failure;
    NearcastService::Receiver::FileReceived onFileReceived;
    NearcastService::Receiver::TransferFailed onTransferFailed;
    NearcastService::Receiver::AdvertisementChanged onAdvertisement;

    // The returned function captures this object by pointer, so the object must stay in place for
    // as long as a service may call it. The configuration passed in is ignored.
    NearcastService::ReceiverFactory factory()
    {
        return [this](const NearcastConfig &) {
            ++made;
            auto receiver = std::make_unique<Receiver>();
            receiver->owner = this;
            return receiver;
        };
    }
};

// The device name and the application name show up again in the log lines expected below, as
// "Studio - Ferrolink". Changing either one here means changing those lines.
NearcastConfig testConfig()
{
    return NearcastConfig(QStringLiteral("Ferrolink"), {.deviceName = QStringLiteral("Studio"),
                                                        .peerID = QStringLiteral("peer-studio"),
                                                        .destinationDirectory = ShellTestEnv::path("received")});
}

// Builds the record only: no file is written, so the URL names a path that need not exist.
// Requested and saved name are equal, as for a file stored without renaming. A sender of nullopt
// is the case logged as "an unknown peer".
ReceivedFile receivedRecord(const QString &name, const std::optional<QString> &sender)
{
    ReceivedFile file;
    file.url = QUrl::fromLocalFile(ShellTestEnv::path("received/") + name);
    file.requestedName = name;
    file.savedAs = name;
    file.senderName = sender;
    return file;
}

} // namespace

// Tests with FakeReceivers play the receiver's part and call its handlers themselves, from a
// std::thread where the calling thread matters. Those with systemReceivers() run the real receiver
// over a fake DNS-SD backend. Both kinds judge the service mainly by the lines in m_log.
class TestShellNearcast : public QObject {
    Q_OBJECT

    std::shared_ptr<CapturingSink> m_log;

private slots:
    void init()
    {
        // Qt Test runs init() before every test function and every data row. A new sink each time
        // means lines() starts empty, which the comparisons with the whole list depend on. The
        // Debug level lets an unexpected low-level line show up there as well.
        m_log = std::make_shared<CapturingSink>();
        Log::shared().setSinks({m_log});
        Log::shared().setMinimumLevel(LogLevel::Debug);
    }

    void applicationConfiguration()
    {
        NearcastService service;
        const NearcastConfig &config = service.config();
        QCOMPARE(config.appName, QStringLiteral("Ferrolink"));
        QCOMPARE(config.acceptMode, PeerAcceptMode::automatic);
        // The loopback test sends 1'000'001 bytes to go just past this limit.
        QCOMPARE(config.maxFileSize, std::optional<qint64>(1'000'000));
        QCOMPARE(config.maxBatchFiles, std::optional<qint64>(32));
        QCOMPARE(config.authMode, PeerAuthMode::psk());
        QCOMPARE(config.pairingMode, PairingMode::off);
        QVERIFY(!config.psk);
        QCOMPARE(config.preferredPort, quint16(0));
        // The name alone is enough when no content type is given. The next check shows that JSON
        // is refused under its own type and ending, although a sites document is JSON inside.
        QVERIFY(config.accepts.accepts(std::nullopt, QStringLiteral("Two Sites.orvosites")));
        QVERIFY(!config.accepts.accepts(QStringLiteral("application/json"), QStringLiteral("Sites.json")));
        QVERIFY(!config.accepts.accepts(QStringLiteral("text/plain"), QStringLiteral("notes.txt")));
        // Built once: later reads give the same identity, the one kept in the preferences.
        QCOMPARE(service.config().peerID, config.peerID);
        QCOMPARE(NearcastConfig::userDefaults(std::nullopt)->value(NearcastConfig::peerIDKey).toString(), config.peerID);
        QVERIFY(config.destinationDirectory.endsWith(QStringLiteral("/Nearcast")));
    }

    void startsOneReceiverOnly()
    {
        FakeReceivers fakes;
        NearcastService service(fakes.factory(), testConfig());
        QVERIFY(!service.isRunning());
        service.start();
        // A start while already running must do nothing, so both counts below stay at 1.
        service.start();
        QVERIFY(service.isRunning());
        QCOMPARE(fakes.made, 1);
        QCOMPARE(fakes.starts, 1);
        // Listening is not being advertised: nothing is said until the daemon has registered it.
        QVERIFY(m_log->lines().isEmpty());
        QVERIFY(fakes.onAdvertisement);
        fakes.onAdvertisement({true, QStringLiteral("Studio - Ferrolink")});
        // The same state reported twice gives one line. The comparison is with the whole log, so a
        // repeat would fail it.
        fakes.onAdvertisement({true, QStringLiteral("Studio - Ferrolink")});
        QCOMPARE(m_log->lines(), QStringList{QStringLiteral("[I] [app] Nearcast advertising as Studio - Ferrolink")});
    }

    // The real receiver and its announcement through a DNS-SD daemon that answers or is away.
    void advertisingIsLoggedOnlyOnceRegistered_data()
    {
        QTest::addColumn<bool>("daemonRunning");
        QTest::addColumn<QString>("line");
        QTest::newRow("daemon running") << true << QStringLiteral("[I] [app] Nearcast advertising as Studio - Ferrolink");
        QTest::newRow("no daemon") << false
                                   << QStringLiteral("[E] [app] Nearcast is not advertised: The avahi daemon is not "
                                                     "running, so nearby devices can\u2019t find this one.");
    }

    void advertisingIsLoggedOnlyOnceRegistered()
    {
        QFETCH(bool, daemonRunning);
        QFETCH(QString, line);
        Platform::DnsSd::FakeBackend backend;
        // Set before the service starts, so that the very first registration meets the missing
        // daemon.
        if (!daemonRunning)
            backend.setDaemonState(Platform::DnsSd::Backend::DaemonState::Unavailable);
        NearcastConfig config = testConfig();
        config.destinationDirectory = ShellTestEnv::path("advertising/received");
        NearcastService service(NearcastService::systemReceivers(&backend), config);
        service.start();
        // True in both rows: the receiver listens whether or not it can be advertised.
        QVERIFY(service.isRunning());
        QTRY_COMPARE(m_log->lines().filter(QStringLiteral("[app]")), QStringList{line});
        // Nothing more comes of it, and a daemon that goes away later is told once.
        QTest::qWait(50);
        // QTRY_COMPARE stops at the first match and would miss a line that came later. Comparing
        // again after the 50 ms wait catches a duplicate.
        QCOMPARE(m_log->lines().filter(QStringLiteral("[app]")), QStringList{line});
        // The module's own line says the same through the log hook: nothing while the daemon is
        // away.
        const QString advertising = QStringLiteral("[I] [nearcast.advertise] advertising Studio - Ferrolink on port ");
        // The searched text ends just before the port number, so the match does not depend on
        // which port the receiver got.
        QCOMPARE(m_log->lines().filter(advertising).size(), daemonRunning ? 1 : 0);
        if (daemonRunning) {
            // Two state changes for one loss of the daemon: passing through Connecting must not
            // add a second error line.
            backend.setDaemonState(Platform::DnsSd::Backend::DaemonState::Connecting);
            backend.setDaemonState(Platform::DnsSd::Backend::DaemonState::Unavailable);
            QTRY_COMPARE(m_log->lines().filter(QStringLiteral("[app] Nearcast is not advertised")).size(), 1);
            QTRY_COMPARE(m_log->lines().filter(QStringLiteral("[E] [nearcast.advertise] no longer advertised: ")).size(), 1);
        }
        // When the daemon comes (back), the registration is told, and the log's last word is
        // that the service is advertised.
        backend.setDaemonState(Platform::DnsSd::Backend::DaemonState::Running);
        // With the daemon there from the start, this is the second registration, hence 2 lines. In
        // the other row it is the first, hence 1.
        QTRY_COMPARE(m_log->lines().filter(QStringLiteral("[app] Nearcast advertising as Studio - Ferrolink")).size(),
                     daemonRunning ? 2 : 1);
        QCOMPARE(m_log->lines().filter(QStringLiteral("[app]")).last(),
                 QStringLiteral("[I] [app] Nearcast advertising as Studio - Ferrolink"));
        QCOMPARE(m_log->lines().filter(advertising).size(), daemonRunning ? 2 : 1);
    }

    void failedStartIsLoggedAndTriedAgain_data()
    {
        QTest::addColumn<std::exception_ptr>("failure");
        QTest::addColumn<QString>("line");
        // The expected text comes from the error's own description(), so this row checks the
        // prefix and the choice of text, not its wording. The folder row spells out its whole
        // sentence, because a filesystem_error has to be put into words from its path and error
        // code.
        QTest::newRow("listener") << std::make_exception_ptr(NearcastError::internalFailure(QStringLiteral("No listener.")))
                                  << QStringLiteral("[E] [app] Nearcast failed to start: ")
                                         + NearcastError::internalFailure(QStringLiteral("No listener.")).description();
        QTest::newRow("folder") << std::make_exception_ptr(std::filesystem::filesystem_error(
            "create_directories", std::filesystem::path("/nowhere/Nearcast"),
            std::make_error_code(std::errc::permission_denied)))
                                << QStringLiteral("[E] [app] Nearcast failed to start: The folder \u201c/nowhere/"
                                                  "Nearcast\u201d couldn\u2019t be created: Permission denied.");
    }

    void failedStartIsLoggedAndTriedAgain()
    {
        QFETCH(std::exception_ptr, failure);
        QFETCH(QString, line);
        FakeReceivers fakes;
        fakes.failure = failure;
        NearcastService service(fakes.factory(), testConfig());
        service.start();
        QVERIFY(!service.isRunning());
        // The failed receiver is not kept, so the next start() has to ask the factory for a new
        // one.
        QVERIFY(!service.receiver());
        QCOMPARE(m_log->lines(), QStringList{line});

        // The next showing of the window tries again, and then it works.
        fakes.failure = nullptr;
        service.start();
        QVERIFY(service.isRunning());
        // One receiver for the failed try and one for the good one; reusing the first would leave
        // this at 1.
        QCOMPARE(fakes.made, 2);
        // The successful start adds no line, so the log still holds just the failure.
        QCOMPARE(m_log->lines(), QStringList{line});
    }

    void receivedFileReachesTheMainThread()
    {
        FakeReceivers fakes;
        NearcastService service(fakes.factory(), testConfig());
        service.start();
        QVERIFY(fakes.onFileReceived);
        QSignalSpy changed(&service, &NearcastService::receivedFileChanged);
        QThread *seenOn = nullptr;
        connect(&service, &NearcastService::receivedFileChanged, this, [&seenOn] { seenOn = QThread::currentThread(); });

        const ReceivedFile anonymous = receivedRecord(QStringLiteral("Two Sites.orvosites"), std::nullopt);
        // The handler runs on another thread, and join() waits for it without running the main
        // thread's event loop. The hand-off is therefore still queued at the next line, and
        // QTRY_COMPARE then runs the loop that delivers it.
        std::thread([&] { fakes.onFileReceived(anonymous); }).join();
        QCOMPARE(changed.count(), 0); // not before the main thread runs it
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(seenOn, QThread::currentThread());
        QCOMPARE(changed.at(0).at(0).toUrl(), anonymous.url);
        QCOMPARE(service.receivedFile(), std::optional<QUrl>(anonymous.url));
        QVERIFY(m_log->lines().contains(
            QStringLiteral("[I] [app] Nearcast received Two Sites.orvosites from an unknown peer")));

        // A second document before the window took the first replaces it.
        const ReceivedFile named = receivedRecord(QStringLiteral("Lab.orvosites"), QStringLiteral("Studio"));
        std::thread([&] { fakes.onFileReceived(named); }).join();
        QTRY_COMPARE(changed.count(), 2);
        QCOMPARE(service.receivedFile(), std::optional<QUrl>(named.url));
        QVERIFY(m_log->lines().contains(QStringLiteral("[I] [app] Nearcast received Lab.orvosites from Studio")));

        // The window takes it and clears it; the same value again is no change.
        service.setReceivedFile(std::nullopt);
        service.setReceivedFile(std::nullopt);
        // Two files and one clearing make 3; the second clearing sends no signal.
        QCOMPARE(changed.count(), 3);
        // The signal carries a plain QUrl, so "no file" arrives as an empty one.
        QCOMPARE(changed.at(2).at(0).toUrl(), QUrl());
        service.setReceivedFile(named.url);
        service.setReceivedFile(named.url);
        QCOMPARE(changed.count(), 4);
    }

    void fileArrivingAsTheServiceGoesIsOnlyLogged()
    {
        FakeReceivers fakes;
        auto service = std::make_unique<NearcastService>(fakes.factory(), testConfig());
        service->start();
        const auto handler = fakes.onFileReceived;
        // No event loop runs between this call and the reset, so anything the handler queued for
        // the main thread is still waiting when the service is destroyed. The log line must appear
        // all the same.
        std::thread([&] { handler(receivedRecord(QStringLiteral("Late.orvosites"), std::nullopt)); }).join();
        service.reset();
        QTRY_VERIFY(m_log->lines().contains(
            QStringLiteral("[I] [app] Nearcast received Late.orvosites from an unknown peer")));
    }

    void failedTransferIsLoggedInPlainForm()
    {
        FakeReceivers fakes;
        NearcastService service(fakes.factory(), testConfig());
        service.start();
        const NearcastError error = NearcastError::tooLarge(1'000'000);
        std::thread([&] { fakes.onTransferFailed(error); }).join();
        // Compared without QTRY, so the line has to be written by the time the handler returns,
        // not later from the event loop. The text is plainDescription(), whereas a failed start
        // uses description().
        QCOMPARE(m_log->lines().last(), QStringLiteral("[E] [app] Nearcast transfer failed: ") + error.plainDescription());
        QVERIFY(!service.receivedFile());
    }

    // The real receiver behind the service, the real sender on 127.0.0.1 (DNS-SD faked).
    void receivesSitesDocumentsOnlyOverLoopback()
    {
        // The sender and the raw socket below need to know the port beforehand. Listening on port
        // 0 lets the system pick a free one, and the probe must be closed before the service can
        // listen there.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();

        Platform::DnsSd::FakeBackend backend;
        // Starts from the application's configuration instead of testConfig(), so its real size
        // limit and accept rules are what the sender meets. Only the folder and the port are
        // changed.
        NearcastConfig config = NearcastService::applicationConfig();
        config.destinationDirectory = ShellTestEnv::path("loopback/received");
        config.preferredPort = port;
        NearcastService service(NearcastService::systemReceivers(&backend), config);
        service.start();
        QVERIFY(service.isRunning());

        QTemporaryDir out;
        NearcastConfig senderConfig(QStringLiteral("Ferrolink"),
                                    {.deviceName = QStringLiteral("Laptop"), .peerID = QStringLiteral("peer-laptop"),
                                     .destinationDirectory = out.filePath(QStringLiteral("in"))});
        // Keeps the sender's pairings in a file inside the temporary folder.
        senderConfig.pairedPeers = std::make_shared<UserDefaultsPairedPeerStore>(
            out.filePath(QStringLiteral("prefs.ini")), UserDefaultsPairedPeerStore::defaultKey);
        NearcastSender sender(senderConfig);
        // Nothing is discovered here: the peer is put together from the receiver's own TXT record
        // and the known port, as if it had been found.
        const auto peer = DiscoveredPeer::fromTxt(QStringLiteral("Studio - Ferrolink"),
                                                  PeerEndpoint::hostPort(QStringLiteral("127.0.0.1"), port),
                                                  config.txtRecord());
        QVERIFY(peer);
        // The QFile goes out of scope on return, which flushes and closes it, so the contents are
        // on disk before the sender opens the URL.
        const auto file = [&out](const QString &name, const QByteArray &contents) {
            QFile f(out.filePath(name));
            f.open(QIODevice::WriteOnly);
            f.write(contents);
            return QUrl::fromLocalFile(f.fileName());
        };

        QSignalSpy changed(&service, &NearcastService::receivedFileChanged);
        const QByteArray document = R"({"format":"com.halvane.ferrolink.sites","version":1,"sites":[]})";
        const UploadReceipt receipt =
            SenderTasks::wait(sender.send(file(QStringLiteral("Two Sites.orvosites"), document), *peer));
        QVERIFY(receipt.accepted);
        // The receipt can reach the sender before the main thread has run the hand-off, hence the
        // wait.
        QTRY_COMPARE(changed.count(), 1);
        QFile saved(service.receivedFile()->toLocalFile());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), document);
        QCOMPARE(QFileInfo(saved.fileName()).absolutePath(), config.destinationDirectory);

        // Not a sites document, or too big: refused, and nothing reaches the window.
        QVERIFY(SenderTasks::failure(sender.send(file(QStringLiteral("notes.txt"), "hello"), *peer)));
        // The name is one the receiver accepts, so the size alone, one byte over 1'000'000, is the
        // reason for the refusal.
        QVERIFY(SenderTasks::failure(
            sender.send(file(QStringLiteral("Huge.orvosites"), QByteArray(1'000'001, ' ')), *peer)));
        QCOMPARE(changed.count(), 1);
        // QDir::Files leaves out hidden files, so this proves that no refused file was left under
        // a visible name.
        QCOMPARE(QDir(config.destinationDirectory).entryList(QDir::Files), QStringList{QStringLiteral("Two Sites.orvosites")});

        // A request the receiver refuses: its own report reaches the application's log.
        QTcpSocket peerSocket;
        // A raw socket, to send a request by hand: GET on the pairing path, which the receiver
        // answers with 405, Method Not Allowed.
        peerSocket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(peerSocket.waitForConnected(5000));
        peerSocket.write(QByteArray("GET ") + QString(NearcastProtocol::Path::pair).toUtf8()
                         + " HTTP/1.1\r\nHost: studio\r\n\r\n");
        QVERIFY(peerSocket.waitForBytesWritten(5000));
        // The two filters run one after the other, so a single line must hold both the receiver's
        // error tag and the status. Waiting here also keeps the event loop running while the
        // request is handled.
        QTRY_VERIFY_WITH_TIMEOUT(!m_log->lines().filter(QStringLiteral("[E] [nearcast.receive] ")).filter(QStringLiteral("(405)")).isEmpty(), 10000);
    }
};

// The class is declared in a .cpp file with Q_OBJECT, so the moc output has to be included after
// it.
SHELL_TEST_MAIN(TestShellNearcast)
#include "tst_shell_nearcast.moc"
