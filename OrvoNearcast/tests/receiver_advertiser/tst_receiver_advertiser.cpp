// The advertiser on a fake DNS-SD backend with a real TCP listener: announced name and TXT
// record, name collisions, states, updates and the receiver's start and stop around it.

#include "../receiver_support/ReceiverHarness.h"

#include "OrvoNearcast/NearcastLog.h"

#include <QTcpServer>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace ReceiverHarness;

namespace {

// Log lines with their categories, while it lives.
struct CategoryLogLines {
    // Held by both the handler and all(), so a line logged on another thread cannot change the
    // list while it is being copied.
    std::mutex lock;
    QStringList lines;
    // The handler captures this, so the object must stay where it was built. The tests declare it
    // ahead of the Fixture: it is destroyed after it, and lines logged during the fixture's
    // teardown still find the list alive.
    CategoryLogLines()
    {
        NearcastLog::setHandler([this](NearcastLogLevel, const QString &category, const QString &message) {
            std::lock_guard guard(lock);
            lines.append(category + u' ' + message);
        });
    }
    // Without this the handler would keep pointing at a destroyed object, and the next line logged
    // by a later test would write into it.
    ~CategoryLogLines() { NearcastLog::setHandler({}); }
    // Returns a copy made under the lock, so callers can filter and compare it while logging goes
    // on.
    QStringList all()
    {
        std::lock_guard guard(lock);
        return lines;
    }
};

} // namespace

// Qt Test runs the private slots in the order declared here. Each test that needs a receiver or
// the fake backend builds its own Fixture, so names registered and ports opened in one do not
// carry over to the next.
class TestReceiverAdvertiser : public QObject {
    Q_OBJECT
private slots:
    void announcesNameAndRecord();
    void registrationIsLoggedAsItComesAndGoes();
    void takenNameIsRenamed();
    void stopAndUpdate();
    void portInUseFails();
    void receiverStartAndStop();
    void reportedFailureIsLogged();
    void connectionNobodyTakesIsClosed();
    void floodOfConnectionsLeavesEventLoopRunning();
    // Qt Test pairs this with longEntriesAreCut() by the _data suffix and runs that slot once for
    // each row added here.
    void longEntriesAreCut_data();
    void longEntriesAreCut();
};

void TestReceiverAdvertiser::announcesNameAndRecord()
{
    CategoryLogLines log;
    Fixture fixture;
    PeerAdvertiser &advertiser = fixture.receiver->advertiser();
    QList<PeerAdvertiser::State> states;
    advertiser.onStateChange = [&](const PeerAdvertiser::State &state) { states.append(state); };

    advertiser.start();
    // Checked without a turn of the event loop: start() reports starting before it returns, and
    // ready may come only later, while the next line waits.
    QCOMPARE(states, QList<PeerAdvertiser::State>{PeerAdvertiser::State::starting()});
    QTRY_VERIFY(advertiser.port().has_value());
    const quint16 port = *advertiser.port();
    QVERIFY(port != 0);
    QCOMPARE(states.last(), PeerAdvertiser::State::ready(port));
    // Has a wait of its own, because listening and being registered under a name are separate
    // steps: the state can be ready while no name is published yet.
    QTRY_COMPARE(advertiser.publishedName(), QStringLiteral("Studio - Ferrolink"));
    QVERIFY(log.all().contains(QStringLiteral("nearcast.advertise advertising Studio - Ferrolink on port %1").arg(port)));

    // A second start changes nothing.
    advertiser.start();
    // Still just starting and ready. A start() that rebuilt the listener would have appended
    // further states.
    QCOMPARE(states.size(), 2);

    const Platform::DnsSd::ServiceDescription expected = PeerAdvertiser::serviceDescription(*fixture.config, port);
    QCOMPARE(expected.type, QStringLiteral("_orvonearcast._tcp"));
    const QMap<QString, QString> txt = expected.txt.toMap();
    QCOMPARE(txt.value(QStringLiteral("v")), QStringLiteral("1"));
    QCOMPARE(txt.value(QStringLiteral("id")), selfID);
    QCOMPARE(txt.value(QStringLiteral("plat")), QStringLiteral("macos"));
    QCOMPARE(txt.value(QStringLiteral("auth")), QStringLiteral("psk"));
    // The whole map is compared, so an entry lost, added or shortened on the way from the
    // configuration into the service description fails here even if the four checks above pass.
    QCOMPARE(txt, fixture.config->txtRecord());
}

void TestReceiverAdvertiser::registrationIsLoggedAsItComesAndGoes()
{
    // Listening is not being found: "advertising" is said only once the daemon has registered
    // the service, and again each time it does; each loss is said too.
    CategoryLogLines log;
    Fixture fixture;
    // Must come before start(), so that the listener comes up while registration cannot.
    fixture.backend.setDaemonState(Platform::DnsSd::Backend::DaemonState::Unavailable);
    PeerAdvertiser &advertiser = fixture.receiver->advertiser();
    QSignalSpy registrations(&advertiser, &PeerAdvertiser::registrationChanged);
    advertiser.start();
    QTRY_VERIFY(advertiser.port().has_value());
    const quint16 port = *advertiser.port();
    // Gives events already queued a chance to run, so that the two checks below would notice a
    // registration or a log line that was merely pending.
    QCoreApplication::processEvents();
    const QString advertising = QStringLiteral("nearcast.advertise advertising Studio - Ferrolink on port %1").arg(port);
    QVERIFY(!advertiser.isRegistered());
    QCOMPARE(log.all().filter(QStringLiteral("nearcast.advertise")), QStringList());

    fixture.backend.setDaemonState(Platform::DnsSd::Backend::DaemonState::Running);
    QTRY_VERIFY(advertiser.isRegistered());
    QCOMPARE(log.all().filter(QStringLiteral("nearcast.advertise")), QStringList{advertising});

    fixture.backend.setDaemonState(Platform::DnsSd::Backend::DaemonState::Unavailable);
    QTRY_VERIFY(!advertiser.isRegistered());
    // The filter matches on the fixed beginning only; the reason after the colon is left open.
    const QStringList lost = log.all().filter(QStringLiteral("nearcast.advertise no longer advertised: "));
    QCOMPARE(lost.size(), 1);

    // Back under the same name: told again, although the name has not changed.
    fixture.backend.setDaemonState(Platform::DnsSd::Backend::DaemonState::Running);
    QTRY_VERIFY(advertiser.isRegistered());
    QCOMPARE(advertiser.publishedName(), QStringLiteral("Studio - Ferrolink"));
    QCOMPARE(log.all().filter(QStringLiteral("nearcast.advertise")), (QStringList{advertising, lost.first(), advertising}));
    // One signal per change: registered, lost, registered again. The state stays ready with the
    // same port throughout, since losing the daemon does not close the listener.
    QCOMPARE(registrations.count(), 3);
    QCOMPARE(advertiser.state(), PeerAdvertiser::State::ready(port));
}

void TestReceiverAdvertiser::takenNameIsRenamed()
{
    Fixture fixture;
    // Filled in before the start, so the very first registration collides and the published name
    // has to get its number.
    fixture.backend.takenNames.insert(QStringLiteral("Studio - Ferrolink"));
    fixture.start();
    QTRY_COMPARE(fixture.receiver->advertiser().publishedName(), QStringLiteral("Studio - Ferrolink #2"));
}

void TestReceiverAdvertiser::stopAndUpdate()
{
    Fixture fixture;
    PeerAdvertiser &advertiser = fixture.receiver->advertiser();
    const quint16 port = fixture.start();
    // Waits for the first registration, so that the update below has to replace a published name
    // instead of merely changing one still to be announced.
    QTRY_VERIFY(advertiser.publishedName().has_value());

    NearcastConfig renamed = *fixture.config;
    renamed.deviceName = QStringLiteral("Kitchen");
    renamed.maxFileSize = 5000;
    fixture.receiver->update(renamed);
    QTRY_COMPARE(advertiser.publishedName(), QStringLiteral("Kitchen - Ferrolink"));
    // The update registers anew but keeps the listener: peers that know the port can go on using
    // it. The backend's takenNames also holds the advertiser's own registrations, so the two
    // checks below show the new name taken and the old one released.
    QCOMPARE(advertiser.port(), port);
    QVERIFY(fixture.backend.takenNames.contains(QStringLiteral("Kitchen - Ferrolink")));
    QVERIFY(!fixture.backend.takenNames.contains(QStringLiteral("Studio - Ferrolink")));

    advertiser.stop();
    // No waiting from here on: stop() has to have dropped the listener, the name and the
    // registration by the time it returns.
    QCOMPARE(advertiser.state(), PeerAdvertiser::State::stopped());
    QCOMPARE(advertiser.publishedName(), std::nullopt);
    QVERIFY(!advertiser.hasListener());
    QCOMPARE(connectTo(port), -1); // nothing listens there any more
    QVERIFY(fixture.backend.takenNames.isEmpty());

    // An update without a listener only keeps the configuration.
    renamed.deviceName = QStringLiteral("Attic");
    advertiser.update(renamed);
    QCOMPARE(advertiser.config().deviceName, QStringLiteral("Attic"));
    QVERIFY(fixture.backend.takenNames.isEmpty());
}

void TestReceiverAdvertiser::portInUseFails()
{
    // Port 0 lets the system pick a free port. The server stays open until the end of the test, so
    // the port is still in use for both attempts to start.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::Any, 0));
    Fixture fixture([&](NearcastConfig &config) { config.preferredPort = taken.serverPort(); });
    PeerAdvertiser &advertiser = fixture.receiver->advertiser();
    // Caught by hand because the error's text is needed: the same message must appear in the
    // exception, the failed state and lastError().
    try {
        advertiser.start();
        QFAIL("started on a port in use");
    } catch (const NearcastError &error) {
        QCOMPARE(error.errorCase(), NearcastError::Case::internalFailure);
        QVERIFY(!error.message().isEmpty());
        QCOMPARE(advertiser.state(), PeerAdvertiser::State::failed(error.message()));
        QCOMPARE(advertiser.lastError(), error.message());
    }
    QVERIFY(!advertiser.hasListener());

    // The receiver stays stopped with it.
    QVERIFY_THROWS_EXCEPTION(NearcastError, fixture.receiver->start());
    QVERIFY(!fixture.receiver->isRunning());
}

void TestReceiverAdvertiser::receiverStartAndStop()
{
    Fixture fixture;
    QVERIFY(!QDir(fixture.folder()).exists());
    const quint16 first = fixture.start();
    QVERIFY(QDir(fixture.folder()).exists()); // made by start()
    QVERIFY(fixture.receiver->isRunning());
    fixture.receiver->start(); // again: nothing happens
    QCOMPARE(fixture.receiver->advertiser().port(), first);

    fixture.receiver->stop();
    QVERIFY(!fixture.receiver->isRunning());
    QCOMPARE(fixture.receiver->advertiser().state(), PeerAdvertiser::State::stopped());
    QVERIFY(fixture.start() != 0); // a new listener

    // A receive folder that cannot be made stops start() with the file system's error.
    Fixture blocked;
    // The file is put into the folder's parent directory, which has to exist already, as
    // QFile::open() makes no directories. A second, unstarted fixture is used because the first
    // one has made its folder.
    QFile file(QFileInfo(blocked.folder()).path() + QStringLiteral("/Received"));
    QVERIFY(file.open(QIODevice::WriteOnly)); // a file where the folder should be
    file.close();
    QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error, blocked.receiver->start());
    QVERIFY(!blocked.receiver->isRunning());
    QCOMPARE(blocked.receiver->advertiser().state(), PeerAdvertiser::State::stopped());
}

void TestReceiverAdvertiser::reportedFailureIsLogged()
{
    CategoryLogLines log;
    Fixture fixture;
    QList<NearcastError> failures;
    fixture.receiver->onTransferFailed = [&](const NearcastError &error) { failures.append(error); };
    // Called directly, without a transfer. One report must reach three places: the log, as name,
    // code in brackets and message; lastError(), as the message alone; and the callback, as the
    // whole error.
    fixture.receiver->reportFailure(NearcastError::declined());
    QVERIFY(log.all().contains(QStringLiteral("nearcast.receive declined (403): The recipient declined this transfer.")));
    QCOMPARE(fixture.receiver->lastError(), QStringLiteral("The recipient declined this transfer."));
    QCOMPARE(failures, QList<NearcastError>{NearcastError::declined()});
    fixture.receiver->reportFailure(NearcastError::transportFailure(QStringLiteral("Connection reset by peer")));
    QVERIFY(log.all().contains(QStringLiteral("nearcast.receive transport_failure (0): Connection reset by peer")));
}

void TestReceiverAdvertiser::connectionNobodyTakesIsClosed()
{
    Fixture fixture;
    // Built without a receiver and with onIncomingConnection left unset, so an accepted connection
    // has no taker.
    PeerAdvertiser advertiser(*fixture.config, &fixture.backend);
    advertiser.start();
    QTRY_VERIFY(advertiser.port().has_value());
    const int fd = connectTo(*advertiser.port());
    QVERIFY(fd >= 0);
    // Closed at once: the read sees the end of the stream, not a time-out.
    const bool closed = aside([fd] {
        // This wait blocks, so it must not run on the main thread: the listener needs that
        // thread's event loop to accept and close the connection.
        pollfd p{fd, POLLIN, 0};
        char byte = 0;
        // A result of 0 from recv() is an orderly end and -1 a reset; both count as closed. If
        // nothing happens within 5 seconds, poll() returns 0 and the check fails.
        return ::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
    });
    ::close(fd);
    QVERIFY(closed);
}

// Peers that open a connection again as soon as the last one is closed keep the listen queue
// full. The listener lives on the main thread, which also draws the window and answers the
// sessions' questions: between two turns of its event loop it takes only a few connections.
void TestReceiverAdvertiser::floodOfConnectionsLeavesEventLoopRunning()
{
    Fixture fixture;
    PeerAdvertiser advertiser(*fixture.config, &fixture.backend);
    std::atomic<int> accepted{0};
    // Takes ownership and lets go at once: the connection is counted, then destroyed as the
    // handler returns.
    advertiser.onIncomingConnection = [&](std::unique_ptr<ConnectionIO>) { ++accepted; };
    advertiser.start();
    QTRY_VERIFY(advertiser.port().has_value());
    const quint16 port = *advertiser.port();

    // The most connections taken between two turns of the event loop, while the flood lasts.
    int mostInOneTurn = 0;
    int atLastTurn = 0;
    QTimer turns;
    // An interval of 0 makes the timer fire whenever the event loop comes round, so the growth of
    // accepted between two time-outs is what one turn took. With 100 at one time-out and 130 at
    // the next, that turn took 30.
    turns.setInterval(0);
    connect(&turns, &QTimer::timeout, this, [&] {
        const int now = accepted.load();
        mostInOneTurn = std::max(mostInOneTurn, now - atLastTurn);
        atLastTurn = now;
    });
    turns.start();

    constexpr int flooders = 8;
    constexpr int total = 40000;
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < flooders; ++i) {
        threads.emplace_back([&] {
            // The threads share one count of attempts, and a failed connect uses one up too. Each
            // thread leaves after a single fetch_add that returns total or more, so the count ends
            // at 40000 + 8 = 40008.
            while (opened.fetch_add(1) < total) {
                const int fd = connectTo(port);
                if (fd < 0)
                    continue;
                // Waits up to a second for the receiver's close before opening the next
                // connection, which keeps the flood coming as fast as connections are let go.
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 1000);
                ::close(fd);
            }
        });
    }
    // Waiting here runs the event loop, without which nothing would be accepted. Reaching total +
    // flooders means every thread has made its last fetch_add, so the joins below hardly block.
    QTRY_VERIFY_WITH_TIMEOUT(opened.load() >= total + flooders, 120000);
    for (std::thread &thread : threads)
        thread.join();
    qInfo("%d connections taken, at most %d in one turn of the event loop", accepted.load(), mostInOneTurn);
    // Guards the check after it: if only a few connections had been taken, a low count per turn
    // would prove nothing.
    QVERIFY2(accepted.load() > total / 2, QByteArray::number(accepted.load()).constData());
    QVERIFY2(mostInOneTurn <= 256, QByteArray::number(mostInOneTurn).constData());
}

// Needs only the class declaration, so slots may still be defined below. The guiless form makes a
// QCoreApplication: an event loop without a display.
QTEST_GUILESS_MAIN(TestReceiverAdvertiser)
void TestReceiverAdvertiser::longEntriesAreCut_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("announced");
    const QString letters = QString(300, u'\u00e9'); // two bytes each
    QTest::newRow("fits") << "name" << "Studio" << "Studio";
    // An entry is the key, "=" and the value together: the 5 bytes of "name=" and 250 letters make
    // 255. The next row has 256 bytes and loses its last letter.
    QTest::newRow("exactly 255 bytes") << "name" << QString(250, u'a') << QString(250, u'a');
    QTest::newRow("one byte over") << "name" << QString(251, u'a') << QString(250, u'a');
    QTest::newRow("never inside a character") << "name" << letters << QString(125, u'\u00e9');
    // Forty rules, .ext000 to .ext039, come to 280 bytes and 39 commas, 319 in all. One rule more
    // than the 31 that fit would need 8 bytes with its comma, so the last nine are dropped whole.
    QStringList rules;
    for (int i = 0; i < 40; ++i)
        rules.append(QStringLiteral(".ext%1").arg(i, 3, 10, QLatin1Char('0')));
    // "accepts=" leaves 247 bytes: 31 rules of 7 bytes and their 30 commas fill them exactly.
    QTest::newRow("whole rules only") << "accepts" << rules.join(u',') << rules.mid(0, 31).join(u',');
}

void TestReceiverAdvertiser::longEntriesAreCut()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, announced);
    // The short "id" entry goes along to show that cutting one entry leaves its neighbour as it
    // was.
    const Platform::DnsSd::TxtRecord record =
        PeerAdvertiser::txtRecordEntries({{QStringLiteral("id"), QStringLiteral("p")}, {key, value}});
    // An entry that is too long is shortened, neither dropped nor split in two. The limit of 255
    // below comes from DNS, where a single length byte precedes each string of a TXT record.
    QCOMPARE(record.entries.size(), 2);
    for (const QByteArray &entry : record.entries)
        QVERIFY(entry.size() <= 255);
    QCOMPARE(record.toMap().value(key), announced);
    QCOMPARE(record.toMap().value(QStringLiteral("id")), QStringLiteral("p"));
}

#include "tst_receiver_advertiser.moc"
