// Who gets a place at the receiver, and what peers can make it log. The host a peer counts for
// (IPv4 address, IPv6 /64), the admission rule with its evictions, and the per-host bound of the
// refusal log, as rules and against real sockets from several loopback addresses.
//
// The process runs in a network namespace of its own (when it may make one) with IPv6
// addresses of two /64 networks on its loopback, so that one test host plays several.

#include "../receiver_support/LocalPeers.h"
#include "../receiver_support/ReceiverHarness.h"
#include "../receiver_support/SendingDevice.h"
#include "../sender_support/Tasks.h"

#include "OrvoNearcast/NearcastReceiver/PeerMarks.h"
#include "OrvoNearcast/NearcastReceiver/RefusalLog.h"
#include "OrvoNearcast/PairingAuthenticator.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QScopeGuard>
#include <QRegularExpression>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace ReceiverHarness;
using namespace std::chrono_literals;
using Place = NearcastReceiver::Place;
using Kind = NearcastReceiver::Admission::Kind;

Q_DECLARE_METATYPE(QList<NearcastReceiver::Place>)
Q_DECLARE_METATYPE(NearcastReceiver::Admission::Kind)
Q_DECLARE_METATYPE(NearcastReceiver::Admission::Reason)
Q_DECLARE_METATYPE(NearcastReceiver::Peer)
Q_DECLARE_METATYPE(ReceiverTimeLimits)

namespace {

// Set by main(): the namespace with the extra addresses is there.
bool isolated = false;

// Connections from one address that each send the next byte of a request head every pace and
// never finish it; one that the receiver closes is opened again at once. A few bytes a second
// per place.
class Tricklers {
public:
    Tricklers(quint16 port, const QString &from, int count, std::chrono::milliseconds pace = 100ms)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this, port, from, pace] { run(port, from, pace); });
    }
    ~Tricklers() { stop(); }
    void stop()
    {
        m_stop = true;
        for (std::thread &thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
    }
    int closedByReceiver() const { return m_closed.load(); }

private:
    void run(quint16 port, const QString &from, std::chrono::milliseconds pace)
    {
        while (!m_stop) {
            const int fd = connectFrom(port, from);
            if (fd < 0) {
                ::poll(nullptr, 0, int(pace.count()));
                continue;
            }
            sendAll(fd, "GET /info HTTP/1.1\r\nX-Pad: ");
            while (!m_stop) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, int(pace.count())) > 0) {
                    ++m_closed; // an answer or the end: either way the place is gone
                    break;
                }
                if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) {
                    ++m_closed;
                    break;
                }
            }
            ::close(fd);
        }
    }
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_closed{0};
    std::vector<std::thread> m_threads;
};

using Stage = ConnectionProgress::Stage;

// One place held: its host (and network, the host's own unless given), how far it has got
// and how long it has been at it, and for a body how many bytes came.
struct Held {
    const char *host;
    Stage stage;
    int ms;
    qint64 bytes = 0;
    const char *network = nullptr;
    bool withoutGrace = false; // its network lately left a request unfinished
    bool bodiesWithoutGrace = false; // its network's bodies ended unfinished again and again
    bool lingered = false; // its peer kept it after its answer, as its session found
};

// Each place from its own address ("<host>#<n>") unless one is given.
QList<Place> places(const QList<Held> &held)
{
    QList<Place> all;
    quint64 id = 0;
    for (const Held &one : held) {
        ++id;
        const QString host = QString::fromLatin1(one.host);
        all.append(Place{id,
                         {QStringLiteral("%1#%2").arg(host).arg(id), host,
                          one.network ? QString::fromLatin1(one.network) : host, one.withoutGrace,
                          one.bodiesWithoutGrace},
                         {one.stage, std::chrono::milliseconds(one.ms), one.bytes}});
        all.last().progress.lingered = one.lingered;
    }
    return all;
}

QList<Place> fromAddress(QList<Place> all, const QString &address)
{
    for (Place &place : all)
        place.peer.address = address;
    return all;
}

NearcastReceiver::Peer newcomer(const QString &host, const QString &address, const QString &network = {})
{
    return {address, host, network.isEmpty() ? host : network};
}

// The same newcomer, as admission remembers its host.
NearcastReceiver::Peer thatGaveWay(NearcastReceiver::Peer peer)
{
    peer.gaveWay = true;
    return peer;
}
NearcastReceiver::Peer justServed(NearcastReceiver::Peer peer)
{
    peer.justServed = true;
    return peer;
}

// Connections reach the receiver the way its listener hands them over, but only when the test
// does so: between hand-overs the receiver's thread runs nothing else.
class HandOver {
public:
    explicit HandOver(NearcastReceiver &receiver) : m_receiver(receiver)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_ANY); // each peer reaches it at its own address
        socklen_t length = sizeof at;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 && ::listen(m_listener, 16) == 0
            && ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&at), &length) == 0)
            m_port = ntohs(at.sin_port);
    }
    ~HandOver()
    {
        closeClients();
        ::close(m_listener);
    }
    bool isReady() const { return m_port != 0; }
    // A client connected from the address, its connection handed to the receiver; -1 when that
    // could not be done. The test's end closes it.
    int from(const QString &address)
    {
        const int client = connectFrom(m_port, address);
        if (client < 0)
            return client;
        m_clients.append(client);
        const int served = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (served < 0)
            return -1;
        m_receiver.accept(std::make_unique<ConnectionIO>(served));
        return client;
    }
    void closeClients()
    {
        for (const int fd : std::as_const(m_clients))
            ::close(fd);
        m_clients.clear();
    }

private:
    NearcastReceiver &m_receiver;
    int m_listener = -1;
    quint16 m_port = 0;
    QList<int> m_clients;
};

// The place held by a connection from the address.
std::optional<Place> placeOf(const QList<Place> &places, const QString &address)
{
    for (const Place &place : places) {
        if (place.peer.address == address)
            return place;
    }
    return std::nullopt;
}

// What the receiver remembers of the address's host and network, as the place of a new
// connection from it shows; nothing when no place came or the receiver did not become idle.
std::optional<NearcastReceiver::Peer> rememberedAt(Fixture &fixture, quint16 port, const QString &address)
{
    const int fd = connectFrom(port, address);
    std::optional<Place> place;
    QDeadlineTimer deadline(20000);
    while (fd >= 0 && !(place = placeOf(fixture.receiver->places(), address)) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ::close(fd);
    if (!fixture.idle())
        return std::nullopt;
    return place ? std::optional(place->peer) : std::nullopt;
}

} // namespace

class TestReceiverAdmission : public QObject {
    Q_OBJECT
private slots:
    void hostKeys_data();
    void hostKeys();
    void networkKeys_data();
    void networkKeys();
    void admissionRule_data();
    void admissionRule();
    void whoIsHeldToBlame_data();
    void whoIsHeldToBlame();
    void evictionsWhileOthersEnd_data();
    void evictionsWhileOthersEnd();
    void peerMarksForgetInTime();
    void refusalLogBoundsEachPeer();
    void refusalLogSharesOneAccountBeyondItsTable();
    void refusalLogBoundsAllPeersTogether();

    void twoAddressesOfOneHostLeaveRoomForOthers();
    void tricklersLeaveRoomForOthers_data();
    void tricklersLeaveRoomForOthers();
    void streamingUploadThatPausesKeepsItsPlace();
    void uploadsAtAUsefulRateGiveWayOnlyToAShare();
    void hostAnsweredJustNowComesBack_data();
    void hostAnsweredJustNowComesBack();
    void endedConnectionsHoldNoPlace();
    void lateWordOfAnEndIsNoLingering();
    void lingeringAfterAnAnswer_data();
    void lingeringAfterAnAnswer();
    void answeredConnectionClosedLateBarsNoOne();
    void bodiesLeftUnfinishedAgainLoseTheirGrace();
    void graceCutsShortWhileEightEnd();
    void oneHostPerNetwork();
    void refusedRequestsAreLoggedAtABoundedRate();
    void manyHostsTogetherAreLoggedAtABoundedRate();
};

void TestReceiverAdmission::hostKeys_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("host");
    QTest::newRow("IPv4") << "192.0.2.7" << "192.0.2.7";
    QTest::newRow("IPv4 loopback, one of many") << "127.0.0.2" << "127.0.0.2";
    QTest::newRow("IPv4 reached over IPv6") << "::ffff:192.0.2.7" << "192.0.2.7";
    QTest::newRow("IPv6 loopback") << "::1" << "::1";
    QTest::newRow("IPv6 global") << "2001:db8:1:2:aaaa:bbbb:cccc:dddd" << "2001:db8:1:2::/64";
    QTest::newRow("IPv6, same network") << "2001:db8:1:2::99" << "2001:db8:1:2::/64";
    QTest::newRow("IPv6, next network") << "2001:db8:1:3::1" << "2001:db8:1:3::/64";
    QTest::newRow("unique local") << "fd00:ab::2" << "fd00:ab::/64";
    // Every link-local address shares fe80::/64, over whichever link it came.
    QTest::newRow("link-local") << "fe80::1234:5678:9abc:def0" << "fe80::/64";
    QTest::newRow("link-local with a scope") << "fe80::1%eth0" << "fe80::/64";
    QTest::newRow("no address") << "" << "";
}

void TestReceiverAdmission::hostKeys()
{
    QFETCH(QString, address);
    QFETCH(QString, host);
    QCOMPARE(NearcastReceiver::hostKey(address), host);
}

void TestReceiverAdmission::networkKeys_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("network");
    // This machine's loopback is one, over IPv4 and IPv6 alike.
    QTest::newRow("IPv4 loopback") << "127.0.0.1" << "loopback";
    QTest::newRow("IPv4 loopback, another") << "127.0.0.2" << "loopback";
    QTest::newRow("IPv6 loopback") << "::1" << "loopback";
    QTest::newRow("IPv4 loopback over IPv6") << "::ffff:127.0.0.1" << "loopback";
    QTest::newRow("IPv4") << "192.0.2.7" << "192.0.2.7";
    QTest::newRow("IPv4 over IPv6") << "::ffff:192.0.2.7" << "192.0.2.7";
    // An IPv6 site: its /56, whichever /64 of it.
    QTest::newRow("IPv6") << "2001:db8:1:2::9" << "2001:db8:1::/56";
    QTest::newRow("IPv6, another /64 of the /56") << "2001:db8:1:ff::1" << "2001:db8:1::/56";
    QTest::newRow("IPv6, the next /56") << "2001:db8:1:100::1" << "2001:db8:1:100::/56";
    QTest::newRow("unique local") << "fd00:ab:0:2::1" << "fd00:ab::/56";
    QTest::newRow("link-local") << "fe80::1234:5678:9abc:def0" << "fe80::/56";
    QTest::newRow("no address") << "" << "";
}

void TestReceiverAdmission::networkKeys()
{
    QFETCH(QString, address);
    QFETCH(QString, network);
    QCOMPARE(NearcastReceiver::networkKey(address), network);
}

void TestReceiverAdmission::admissionRule_data()
{
    QTest::addColumn<NearcastReceiver::Peer>("peer");
    QTest::addColumn<QList<Place>>("held");
    QTest::addColumn<int>("evictableAfterMs");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<quint64>("victim");
    const auto c = newcomer(QStringLiteral("c"), QStringLiteral("c#new"));

    QTest::newRow("a free place") << c << places({{"a", Stage::head, 9000}, {"a", Stage::head, 9000}, {"b", Stage::working, 0}})
                                  << 2000 << Kind::admit << quint64(0);
    QTest::newRow("seven taken") << c
                                 << places({{"a", Stage::head, 1}, {"a", Stage::head, 1}, {"a", Stage::head, 1}, {"b", Stage::head, 1},
                                            {"b", Stage::head, 1}, {"b", Stage::head, 1}, {"d", Stage::head, 1}})
                                 << 2000 << Kind::admit << quint64(0);
    QTest::newRow("its host holds four")
        << newcomer(QStringLiteral("a"), QStringLiteral("a#new"))
        << places({{"a", Stage::working, 0}, {"a", Stage::working, 0}, {"a", Stage::working, 0}, {"a", Stage::working, 0}}) << 2000
        << Kind::hostFull << quint64(0);
    // All eight taken: a newcomer takes the place of the one longest in its request head.
    QTest::newRow("eight taken, one longest in its head")
        << c
        << places({{"a", Stage::head, 3000}, {"a", Stage::head, 9000}, {"a", Stage::head, 2500}, {"a", Stage::working, 0},
                   {"b", Stage::head, 8999}, {"b", Stage::working, 0}, {"b", Stage::working, 0}, {"b", Stage::working, 0}})
        << 2000 << Kind::evict << quint64(2);
    // (Hosts of one network here: those of two others would each hold more than a third.)
    QTest::newRow("eight taken, no head unfinished long enough")
        << newcomer(QStringLiteral("c"), QStringLiteral("c#new"), QStringLiteral("N"))
        << places({{"a", Stage::head, 1999, 0, "N"}, {"a", Stage::head, 10, 0, "N"}, {"a", Stage::working, 0, 0, "N"},
                   {"a", Stage::working, 0, 0, "N"}, {"b", Stage::head, 1500, 0, "N"}, {"b", Stage::working, 0, 0, "N"},
                   {"b", Stage::working, 0, 0, "N"}, {"b", Stage::working, 0, 0, "N"}})
        << 2000 << Kind::allTaken << quint64(0);
    // Connections busy with their request (the user being asked, a reply being written) give
    // way to nobody, however long it takes.
    QTest::newRow("eight taken, all at work for long")
        << c
        << places({{"a", Stage::working, 60000}, {"a", Stage::working, 60000}, {"a", Stage::working, 60000}, {"a", Stage::working, 60000},
                   {"b", Stage::working, 60000}, {"b", Stage::working, 60000}, {"b", Stage::working, 60000}, {"b", Stage::working, 60000}})
        << 0 << Kind::allTaken << quint64(0);
    // A host that already holds a place cannot push others out.
    QTest::newRow("eight taken, the newcomer's host holds one")
        << newcomer(QStringLiteral("b"), QStringLiteral("b#new"))
        << places({{"a", Stage::head, 9000}, {"a", Stage::head, 9000}, {"a", Stage::head, 9000}, {"a", Stage::head, 9000},
                   {"b", Stage::working, 0}, {"c", Stage::working, 0}, {"c", Stage::working, 0}, {"d", Stage::working, 0}})
        << 2000 << Kind::allTaken << quint64(0);

    // A host's next request takes the place of its own answered one, which waits only for
    // the peer's goodbye: a sender's upload right after its "/info".
    QTest::newRow("eight taken, the newcomer's host holds an answered one")
        << newcomer(QStringLiteral("b"), QStringLiteral("b#new"))
        << places({{"a", Stage::head, 100}, {"a", Stage::head, 100}, {"a", Stage::head, 100}, {"a", Stage::head, 100},
                   {"b", Stage::closing, 0}, {"c", Stage::working, 0}, {"c", Stage::working, 0}, {"d", Stage::working, 0}})
        << 2000 << Kind::evict << quint64(5);
    QTest::newRow("its host holds four, one answered")
        << newcomer(QStringLiteral("a"), QStringLiteral("a#1"))
        << places({{"a", Stage::working, 0}, {"a", Stage::closing, 10}, {"a", Stage::working, 0}, {"a", Stage::working, 0}}) << 2000
        << Kind::evict << quint64(2);

    // Progress, not silence: a body on course to arrive whole within its bound (a second, and a
    // second for every 128 KiB) stays, however long it has been since its last byte; one behind
    // it gives way, after every unfinished head, its first second free; an answered connection
    // that lingers goes first.
    const auto bodies = [](QList<Held> held) {
        while (held.size() < 8)
            held.append(Held{"w", Stage::working, 0});
        return places(held);
    };
    QTest::newRow("a body at a useful rate, paused") << c << bodies({{"a", Stage::body, 9000, 2000000}}) << 2000
                                                     << Kind::allTaken << quint64(0);
    QTest::newRow("a body slower than useful") << c << bodies({{"a", Stage::body, 9000, 2000}}) << 2000 << Kind::evict
                                               << quint64(1);
    // 1.2 KiB a second: a megabyte in a quarter of an hour.
    QTest::newRow("a body a little above 1 KiB a second") << c << bodies({{"a", Stage::body, 9000, 11059}}) << 2000
                                                          << Kind::evict << quint64(1);
    QTest::newRow("a young body a little above 1 KiB a second") << c << bodies({{"a", Stage::body, 1200, 1474}}) << 2000
                                                                << Kind::evict << quint64(1);
    QTest::newRow("a body just on course") << c << bodies({{"a", Stage::body, 3000, 262144}}) << 2000 << Kind::allTaken
                                           << quint64(0);
    QTest::newRow("a body just behind") << c << bodies({{"a", Stage::body, 3000, 262143}}) << 2000 << Kind::evict
                                        << quint64(1);
    QTest::newRow("a slow body's first second is free") << c << bodies({{"a", Stage::body, 1000, 0}}) << 2000
                                                        << Kind::allTaken << quint64(0);
    QTest::newRow("heads before slow bodies") << c << bodies({{"a", Stage::body, 9000, 10}, {"b", Stage::head, 2000}}) << 2000
                                              << Kind::evict << quint64(2);
    QTest::newRow("a lingering answer first") << c << bodies({{"a", Stage::head, 9000}, {"b", Stage::closing, 2000}}) << 2000
                                              << Kind::evict << quint64(2);

    // A network that lately left a request unfinished has no grace: its young heads and answers
    // give way at once, its bodies once behind; a body on course or one at work stays all the
    // same. A host that gave way lately takes no one else's place, only its own answered one.
    QTest::newRow("without grace, a young head")
        << c << bodies({{"a", Stage::head, 1, 0, nullptr, true}}) << 3000 << Kind::evict << quint64(1);
    QTest::newRow("without grace, a young answer")
        << c << bodies({{"a", Stage::closing, 1, 0, nullptr, true}}) << 3000 << Kind::evict << quint64(1);
    QTest::newRow("without grace, a young body behind")
        << c << bodies({{"a", Stage::body, 500, 60000, nullptr, true}}) << 3000 << Kind::evict << quint64(1);
    QTest::newRow("without grace, a young body on course")
        << c << bodies({{"a", Stage::body, 500, 70000, nullptr, true}}) << 3000 << Kind::allTaken << quint64(0);
    QTest::newRow("without grace, at work")
        << c << bodies({{"a", Stage::working, 90000, 0, nullptr, true}}) << 3000 << Kind::allTaken << quint64(0);
    // A network whose bodies ended unfinished again and again has no grace for them either: a
    // body on course gives way as a young head does; one at work stays.
    QTest::newRow("bodies without grace, a body on course")
        << c << bodies({{"a", Stage::body, 500, 70000, nullptr, true, true}}) << 3000 << Kind::evict << quint64(1);
    QTest::newRow("bodies without grace, at work")
        << c << bodies({{"a", Stage::working, 500, 0, nullptr, true, true}}) << 3000 << Kind::allTaken << quint64(0);
    QTest::newRow("bodies without grace, a host that gave way lately")
        << thatGaveWay(c) << bodies({{"a", Stage::body, 500, 70000, nullptr, true, true}}) << 3000 << Kind::allTaken
        << quint64(0);
    // A whole head this side has not got through yet (its checks wait their turn on a busy
    // machine) is no work of the peer's: it goes as a head would without grace, and after
    // heads; with grace, age alone never makes it go.
    QTest::newRow("without grace, a request being checked")
        << c << bodies({{"a", Stage::checking, 1, 0, nullptr, true}}) << 3000 << Kind::evict << quint64(1);
    QTest::newRow("a request being checked for long")
        << c << bodies({{"a", Stage::checking, 60000}}) << 3000 << Kind::allTaken << quint64(0);
    QTest::newRow("heads before requests being checked")
        << c << bodies({{"a", Stage::checking, 9000, 0, nullptr, true}, {"b", Stage::head, 3000}}) << 2000 << Kind::evict
        << quint64(2);
    QTest::newRow("a host that gave way lately")
        << thatGaveWay(c) << bodies({{"a", Stage::head, 9000}, {"a", Stage::closing, 9000}}) << 2000 << Kind::allTaken
        << quint64(0);
    QTest::newRow("a host that gave way lately, its own answer")
        << thatGaveWay(newcomer(QStringLiteral("a"), QStringLiteral("a#new"))) << bodies({{"a", Stage::head, 9000}, {"a", Stage::closing, 10}})
        << 2000 << Kind::evict << quint64(2);

    // A host answered just now comes back for the next step of its exchange: it takes the place
    // of another host's young head or answer, or of a body behind however young; never of a
    // body on course or of one at work.
    QTest::newRow("answered just now, young heads")
        << justServed(c) << bodies({{"a", Stage::head, 100}, {"b", Stage::head, 900}, {"d", Stage::head, 500}}) << 3000
        << Kind::evict << quint64(2);
    QTest::newRow("answered just now, a young body behind")
        << justServed(c) << bodies({{"a", Stage::body, 300, 100}}) << 3000 << Kind::evict << quint64(1);
    QTest::newRow("answered just now, young requests being checked")
        << justServed(c) << bodies({{"a", Stage::checking, 100}, {"b", Stage::checking, 300}}) << 3000 << Kind::evict
        << quint64(2);
    QTest::newRow("answered just now, a young body on course")
        << justServed(c) << bodies({{"a", Stage::body, 300, 50000}}) << 3000 << Kind::allTaken << quint64(0);
    QTest::newRow("answered just now, all at work") << justServed(c) << bodies({}) << 3000 << Kind::allTaken << quint64(0);
    QTest::newRow("answered just now, its host holds one")
        << justServed(newcomer(QStringLiteral("a"), QStringLiteral("a#new"))) << bodies({{"a", Stage::working, 0}, {"b", Stage::head, 100}})
        << 3000 << Kind::allTaken << quint64(0);

    // A network beyond its share (two hosts of it, four places each; or four places of two
    // networks, each more than a third while a third waits) gives up the oldest of its
    // unfinished heads to a host of another network, however young; networks that hold alike
    // take no turns, and a network's own newcomer takes none.
    const auto network = [](Stage stage, int firstMs, const char *secondHost) {
        QList<Held> held;
        for (int i = 0; i < 8; ++i) {
            held.append(Held{i < 4 ? "x" : secondHost, i == 0 ? Stage::working : stage, firstMs + 10 * i, 0,
                             i < 4 || QByteArray(secondHost) == "y" ? "L" : "K"});
        }
        return places(held);
    };
    const auto fromM = newcomer(QStringLiteral("z"), QStringLiteral("z#new"), QStringLiteral("M"));
    QTest::newRow("a network beyond its share") << fromM << network(Stage::head, 100, "y") << 300000 << Kind::evict
                                                << quint64(8);
    QTest::newRow("two networks of four, a third waits") << fromM << network(Stage::head, 100, "k") << 300000
                                                         << Kind::evict << quint64(8);
    QList<Held> eight;
    for (const char *one : {"h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8"})
        eight.append(Held{one, Stage::head, 100});
    QTest::newRow("eight networks of one, a ninth waits") << fromM << places(eight) << 300000 << Kind::allTaken
                                                          << quint64(0);
    QTest::newRow("the newcomer of that network")
        << newcomer(QStringLiteral("z"), QStringLiteral("z#new"), QStringLiteral("L")) << network(Stage::head, 100, "y")
        << 300000 << Kind::allTaken << quint64(0);
    QTest::newRow("a network beyond its share, its requests being checked")
        << fromM << network(Stage::checking, 100, "y") << 300000 << Kind::evict << quint64(8);
    QTest::newRow("a network beyond its share, all at work") << fromM << network(Stage::working, 100, "y") << 300000
                                                             << Kind::allTaken << quint64(0);
    // Bodies count in the share like heads, and give way however well they come: one that
    // yields goes first, then the youngest body.
    const auto withBodies = [&](QList<std::pair<int, qint64>> bodies) {
        QList<Place> held = network(Stage::working, 100, "y");
        for (qsizetype i = 0; i < bodies.size(); ++i)
            held[5 + i].progress = {Stage::body, std::chrono::milliseconds(bodies[i].first), bodies[i].second};
        return held;
    };
    QTest::newRow("a network beyond its share, a young body behind") << fromM << withBodies({{500, 1000}}) << 300000
                                                                     << Kind::evict << quint64(6);
    QTest::newRow("a network beyond its share, a young body on course") << fromM << withBodies({{500, 1000000}}) << 300000
                                                                        << Kind::evict << quint64(6);
    QTest::newRow("a network beyond its share, its youngest body")
        << fromM << withBodies({{5000, 5000000}, {900, 1000000}, {3000, 3000000}}) << 300000 << Kind::evict << quint64(7);
    QTest::newRow("a network beyond its share, a young body behind before a younger one on course")
        << fromM << withBodies({{400, 1000000}, {500, 1000}}) << 300000 << Kind::evict << quint64(7);
    QTest::newRow("a network beyond its share, bodies on course, its own newcomer")
        << newcomer(QStringLiteral("z"), QStringLiteral("z#new"), QStringLiteral("L")) << withBodies({{900, 1000000}})
        << 300000 << Kind::allTaken << quint64(0);

    // Every link-local peer shares fe80::/64: a device of that network with no place of its own
    // takes over one of the network's places that gives way, never one at work, never another
    // network's.
    const auto n = newcomer(QStringLiteral("n"), QStringLiteral("n#new"));
    QTest::newRow("its network holds four, a new address of it")
        << n << places({{"n", Stage::head, 2500}, {"n", Stage::working, 0}, {"n", Stage::head, 7000}, {"n", Stage::head, 2100}, {"b", Stage::head, 9000}})
        << 2000 << Kind::evict << quint64(3);
    QTest::newRow("its network holds four, none past the limit")
        << n << places({{"n", Stage::head, 1999}, {"n", Stage::working, 0}, {"n", Stage::working, 0}, {"n", Stage::head, 10}, {"b", Stage::head, 9000}})
        << 2000 << Kind::hostFull << quint64(0);
    QTest::newRow("its network holds four, the address holds one")
        << newcomer(QStringLiteral("n"), QStringLiteral("n#1"))
        << fromAddress(places({{"n", Stage::head, 9000}, {"n", Stage::head, 9000}, {"n", Stage::head, 9000}, {"n", Stage::head, 9000}}),
                       QStringLiteral("n#1"))
        << 2000 << Kind::hostFull << quint64(0);
    QTest::newRow("its network holds four, a new address of it that gave way lately")
        << thatGaveWay(n)
        << places({{"n", Stage::head, 2500}, {"n", Stage::working, 0}, {"n", Stage::head, 7000}, {"n", Stage::head, 2100}, {"b", Stage::head, 9000}})
        << 2000 << Kind::hostFull << quint64(0);
    QTest::newRow("its network holds four, no address known")
        << newcomer(QStringLiteral("n"), QString())
        << places({{"n", Stage::head, 9000}, {"n", Stage::head, 9000}, {"n", Stage::head, 9000}, {"n", Stage::head, 9000}}) << 2000
        << Kind::hostFull << quint64(0);
}

void TestReceiverAdmission::admissionRule()
{
    QFETCH(NearcastReceiver::Peer, peer);
    QFETCH(QList<Place>, held);
    QFETCH(int, evictableAfterMs);
    QFETCH(Kind, kind);
    QFETCH(quint64, victim);
    ReceiverTimeLimits limits;
    limits.evictableAfter = std::chrono::milliseconds(evictableAfterMs);
    const NearcastReceiver::Admission decision = NearcastReceiver::admission(peer, held, limits);
    QCOMPARE(decision.kind, kind);
    if (kind == Kind::evict)
        QCOMPARE(decision.victim, victim);
}

void TestReceiverAdmission::whoIsHeldToBlame_data()
{
    QTest::addColumn<NearcastReceiver::Peer>("peer");
    QTest::addColumn<QList<Place>>("held");
    QTest::addColumn<NearcastReceiver::Admission::Reason>("reason");
    using Reason = NearcastReceiver::Admission::Reason;
    const auto c = newcomer(QStringLiteral("c"), QStringLiteral("c#new"));
    const auto withWork = [](QList<Held> held) {
        while (held.size() < 8)
            held.append(Held{"w", Stage::working, 0});
        return places(held);
    };
    // An answered connection is closed within the drain's time unless this side is slow: one
    // still open past its time counts against no one, unless its peer lingered over it or its
    // network has no grace.
    QTest::newRow("an answer this side was late to close") << c << withWork({{"a", Stage::closing, 4000}}) << Reason::overdue;
    QTest::newRow("an answer its peer lingered over")
        << c << withWork({{"a", Stage::closing, 4000, 0, nullptr, false, false, true}}) << Reason::givesWay;
    QTest::newRow("an answer of a network without grace")
        << c << withWork({{"a", Stage::closing, 10, 0, nullptr, true}}) << Reason::givesWay;
    QTest::newRow("a head past its time") << c << withWork({{"a", Stage::head, 4000}}) << Reason::givesWay;
}

void TestReceiverAdmission::whoIsHeldToBlame()
{
    QFETCH(NearcastReceiver::Peer, peer);
    QFETCH(QList<Place>, held);
    QFETCH(NearcastReceiver::Admission::Reason, reason);
    ReceiverTimeLimits limits;
    limits.evictableAfter = 3s;
    const NearcastReceiver::Admission decision = NearcastReceiver::admission(peer, held, limits);
    QCOMPARE(decision.kind, Kind::evict);
    QCOMPARE(decision.reason, reason);
}

void TestReceiverAdmission::evictionsWhileOthersEnd_data()
{
    QTest::addColumn<NearcastReceiver::Peer>("peer");
    QTest::addColumn<int>("ending"); // connections already made to give way, still ending
    QTest::addColumn<Kind>("kind");
    // Evicted connections end within moments; while eight are still ending, only a newcomer
    // whose network left nothing unfinished lately cuts one more short, up to sixteen.
    const auto c = newcomer(QStringLiteral("c"), QStringLiteral("c#new"));
    auto graceless = c;
    graceless.withoutGrace = true;
    QTest::newRow("none ending") << graceless << 0 << Kind::evict;
    QTest::newRow("seven ending, without grace") << graceless << 7 << Kind::evict;
    QTest::newRow("eight ending, without grace") << graceless << 8 << Kind::allTaken;
    QTest::newRow("eight ending, with grace") << c << 8 << Kind::evict;
    QTest::newRow("fifteen ending, with grace") << c << 15 << Kind::evict;
    QTest::newRow("sixteen ending, with grace") << c << 16 << Kind::allTaken;
}

void TestReceiverAdmission::evictionsWhileOthersEnd()
{
    QFETCH(NearcastReceiver::Peer, peer);
    QFETCH(int, ending);
    QFETCH(Kind, kind);
    QList<Place> held = places({{"a", Stage::head, 9000}});
    while (held.size() < NearcastProtocol::maxConcurrentConnections)
        held.append(places({{"w", Stage::working, 0}}).first());
    ReceiverTimeLimits limits;
    limits.evictableAfter = 2s;
    const NearcastReceiver::Admission decision = NearcastReceiver::admission(peer, held, limits, ending);
    QCOMPARE(decision.kind, kind);
}

void TestReceiverAdmission::peerMarksForgetInTime()
{
    // Each key until its own time; a later mark only lengthens it. Past the capacity (a flood
    // of addresses) the key due soonest goes first.
    const PeerMarks::Clock::time_point t0{};
    PeerMarks marks(3);
    marks.mark(QStringLiteral("a"), t0 + 10s, t0);
    marks.mark(QStringLiteral("b"), t0 + 30s, t0);
    marks.mark(QStringLiteral("a"), t0 + 5s, t0);
    marks.mark(QString(), t0 + 60s, t0);
    marks.mark(QStringLiteral("gone"), t0, t0);
    QCOMPARE(marks.size(), 2);
    QVERIFY(marks.holds(QStringLiteral("a"), t0 + 9s));
    QVERIFY(!marks.holds(QStringLiteral("a"), t0 + 10s));
    QVERIFY(marks.holds(QStringLiteral("b"), t0 + 29s));
    QVERIFY(!marks.holds(QStringLiteral("c"), t0));

    marks.mark(QStringLiteral("c"), t0 + 20s, t0);
    marks.mark(QStringLiteral("d"), t0 + 40s, t0 + 1s);
    QCOMPARE(marks.size(), 3);
    QVERIFY(!marks.holds(QStringLiteral("a"), t0 + 1s));
    QVERIFY(marks.holds(QStringLiteral("b"), t0 + 1s));
    QVERIFY(marks.holds(QStringLiteral("c"), t0 + 1s));
    QVERIFY(marks.holds(QStringLiteral("d"), t0 + 1s));
    // Those already past their time go before any other.
    marks.mark(QStringLiteral("e"), t0 + 50s, t0 + 25s);
    QVERIFY(!marks.holds(QStringLiteral("c"), t0 + 25s));
    QVERIFY(marks.holds(QStringLiteral("b"), t0 + 25s));
    QVERIFY(marks.holds(QStringLiteral("e"), t0 + 25s));
    marks.forget(QStringLiteral("e"));
    QVERIFY(!marks.holds(QStringLiteral("e"), t0 + 25s));

    // Marks are counted while the key is held, and counted afresh once it was forgotten.
    PeerMarks counted;
    counted.mark(QStringLiteral("n"), t0 + 10s, t0);
    counted.mark(QStringLiteral("n"), t0 + 15s, t0 + 5s);
    QCOMPARE(counted.count(QStringLiteral("n"), t0 + 14s), 2);
    QCOMPARE(counted.count(QStringLiteral("n"), t0 + 15s), 0);
    counted.mark(QStringLiteral("n"), t0 + 30s, t0 + 20s);
    QCOMPARE(counted.count(QStringLiteral("n"), t0 + 20s), 1);
    QCOMPARE(counted.count(QStringLiteral("other"), t0), 0);
}

void TestReceiverAdmission::refusalLogBoundsEachPeer()
{
    RefusalLog::Clock::time_point now{};
    QStringList lines;
    RefusalLog log([&](const QString &line) { lines.append(line); }, RefusalLog::Limits{.burst = 3, .refill = 10s},
                   [&] { return now; });
    int built = 0;
    const auto line = [&](const QString &text) {
        return [&built, text] {
            ++built;
            return text;
        };
    };

    for (int i = 1; i <= 5; ++i)
        log.write(QStringLiteral("A"), line(QStringLiteral("a%1").arg(i)));
    // Another peer is not silenced by the first.
    QVERIFY(log.write(QStringLiteral("B"), line(QStringLiteral("b1"))));
    QCOMPARE(lines, (QStringList{"a1", "a2", "a3", "b1"}));
    QCOMPARE(built, 4); // lines left out are never built
    QCOMPARE(log.leftOut(QStringLiteral("A")), 2);

    // One more line for each refill period, after the count of what was left out.
    now += 10s;
    QVERIFY(log.write(QStringLiteral("A"), line(QStringLiteral("a6"))));
    now += 5s;
    QVERIFY(!log.write(QStringLiteral("A"), line(QStringLiteral("a7"))));
    QCOMPARE(lines.mid(4), (QStringList{"2 more refusals from A left out", "a6"}));

    // What is left out when the peer goes quiet is told by the next flush.
    log.flush();
    QCOMPARE(lines.mid(6), QStringList{"1 more refusal from A left out"});
    QCOMPARE(log.leftOut(QStringLiteral("A")), 0);
    log.flush();
    QCOMPARE(lines.size(), 7);

    // Peers whose allowance has filled up again are forgotten: B's has, A's not yet.
    QCOMPARE(log.peerCount(), 1);
    QCOMPARE(log.leftOut(QStringLiteral("B")), 0);
    now += 1h;
    log.flush();
    QCOMPARE(log.peerCount(), 0);
    QCOMPARE(lines.size(), 7);
}

void TestReceiverAdmission::refusalLogSharesOneAccountBeyondItsTable()
{
    // A flood from many hosts cannot grow the table without end: beyond it, hosts share one
    // account.
    RefusalLog::Clock::time_point now{};
    QStringList lines;
    RefusalLog log([&](const QString &line) { lines.append(line); },
                   RefusalLog::Limits{.burst = 1, .refill = 60s, .maxPeers = 3}, [&] { return now; });
    for (int i = 0; i < 100; ++i)
        log.write(QStringLiteral("host%1").arg(i), [i] { return QStringLiteral("line %1").arg(i); });
    QCOMPARE(log.peerCount(), 3);
    QCOMPARE(lines, (QStringList{"line 0", "line 1", "line 2"}));
    log.flush();
    QCOMPARE(lines.mid(3), QStringList{"97 more refusals from other peers left out"});
}

void TestReceiverAdmission::refusalLogBoundsAllPeersTogether()
{
    // Two thousand hosts refused 254 times a second for 70 s, each within its own allowance
    // most of the time: together they wrote thousands of lines, enough to rotate the log's
    // history away within the hour. The receiver flushes once a minute.
    RefusalLog::Clock::time_point now{};
    QStringList lines;
    RefusalLog log([&](const QString &line) { lines.append(line); }, RefusalLog::Limits{}, [&] { return now; });
    constexpr int hosts = 2000;
    constexpr int perSecond = 254;
    constexpr int seconds = 70;
    qint64 refusals = 0;
    for (int i = 0; i < perSecond * seconds; ++i) {
        const auto at = std::chrono::duration_cast<RefusalLog::Clock::duration>(std::chrono::duration<double>(double(i) / perSecond));
        if ((now.time_since_epoch() < 60s) != (at < 60s))
            log.flush();
        now = RefusalLog::Clock::time_point(at);
        const QString host = QStringLiteral("10.0.%1.%2").arg(i % hosts / 250).arg(i % hosts % 250);
        log.write(host, [&] { return QStringLiteral("refused a connection from %1: all 8 places are taken").arg(host); });
        ++refusals;
    }
    QVERIFY2(lines.size() <= 150, qPrintable(QString::number(lines.size())));

    // Nothing goes unaccounted for: each refusal is written or counted in a summary, and the
    // summary of the overall bound names a few of the hosts and counts the others.
    now += 10min;
    log.flush();
    static const QRegularExpression summary(QStringLiteral(R"(^(\d+) more refusals? from (.+) left out$)"));
    qint64 accounted = 0;
    QStringList overall;
    for (const QString &line : std::as_const(lines)) {
        const QRegularExpressionMatch match = summary.match(line);
        if (!match.hasMatch()) {
            QVERIFY2(line.startsWith(QStringLiteral("refused a connection from 10.0.")), qPrintable(line));
            ++accounted;
            continue;
        }
        accounted += match.captured(1).toLongLong();
        if (match.captured(2).contains(QStringLiteral(" others")))
            overall.append(line);
    }
    QCOMPARE(accounted, refusals);
    QVERIFY(!overall.isEmpty());
    static const QRegularExpression many(QStringLiteral(R"(^\d+ more refusals from 10\.0\.\d+\.\d+, 10\.0\.\d+\.\d+ and \d+ others left out$)"));
    QVERIFY2(many.match(overall.first()).hasMatch(), qPrintable(overall.first()));

    // Once the flood is over, a refusal is written at once again.
    const qsizetype before = lines.size();
    QVERIFY(log.write(QStringLiteral("192.0.2.1"), [] { return QStringLiteral("refused a request from 192.0.2.1"); }));
    QCOMPARE(lines.mid(before), QStringList{QStringLiteral("refused a request from 192.0.2.1")});
}

void TestReceiverAdmission::twoAddressesOfOneHostLeaveRoomForOthers()
{
    LogLines log;
    Fixture fixture;
    QList<ReceivedFile> files;
    fixture.receiver->onFileReceived = [&](const ReceivedFile &file) { files.append(file); };
    const quint16 port = fixture.start(ReceiverTimeLimits{.read = 300s, .decision = 300s, .evictableAfter = 0ms});

    // One host takes four places by IPv4 and three by IPv6, saying nothing.
    QList<int> holders;
    for (int i = 0; i < 4; ++i)
        holders.append(connectFrom(port, QStringLiteral("127.0.0.1")));
    for (int i = 0; i < 3; ++i)
        holders.append(connectFrom(port, QStringLiteral("::1")));
    for (const int fd : holders)
        QVERIFY(fd >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(7), 20000);

    // Another device streams an upload into the eighth place, a little at a time; it waits
    // for the peer's bytes far less than the silent ones, so it is never the one to go.
    constexpr int length = 64000;
    std::atomic<bool> hurry{false};
    auto upload = std::async(std::launch::async, [port, &hurry] {
        const int fd = connectFrom(port, QStringLiteral("127.0.0.3"));
        sendAll(fd, "POST /upload HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(length)
                        + "\r\nX-Nearcast-Filename: steady.txt\r\nX-Nearcast-Sender-Id: p\r\n" + authHeader() + "\r\n");
        int sent = 0;
        while (sent < length && !hurry) {
            sendAll(fd, QByteArray(100, 's'));
            sent += 100;
            ::poll(nullptr, 0, 10);
        }
        sendAll(fd, QByteArray(length - sent, 's'));
        const Reply reply = parseReply(readToEnd(fd));
        ::close(fd);
        return reply;
    });
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(8), 20000);

    // A third host is answered: it takes the place of a silent connection.
    QCOMPARE(requestFrom(port, QStringLiteral("127.0.0.2"), infoRequest()).status, 200);
    // Its place is free again once it has ended; a fourth host takes it and stays; a fifth is
    // answered as well.
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(7), 20000);
    holders.append(connectFrom(port, QStringLiteral("127.0.0.4")));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(8), 20000);
    QCOMPARE(requestFrom(port, QStringLiteral("127.0.0.5"), infoRequest()).status, 200);

    hurry = true;
    QCOMPARE(await(upload).status, 200);
    QCOMPARE(files.size(), 1);
    QCOMPARE(QFileInfo(fixture.fileIn(QStringLiteral("steady.txt"))).size(), length);

    // The two that went were silent ones of the first host, and the log says so.
    const QStringList evictions = log.matching(QStringLiteral("to make room for"));
    QCOMPARE(evictions.size(), 2);
    for (const QString &line : evictions) {
        QVERIFY2(line.startsWith(QStringLiteral("closed the connection from 127.0.0.1, still in its request head after "))
                     || line.startsWith(QStringLiteral("closed the connection from ::1, still in its request head after ")),
                 qPrintable(line));
    }
    QVERIFY(evictions.first().endsWith(QStringLiteral(" to make room for 127.0.0.2")));
    QVERIFY(evictions.last().endsWith(QStringLiteral(" to make room for 127.0.0.5")));
    int closed = 0;
    for (const int fd : std::as_const(holders)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && closedByPeer(fd, 0ms))
            ++closed;
        ::close(fd);
    }
    QCOMPARE(closed, 2);
    QVERIFY(fixture.idle());
}

void TestReceiverAdmission::tricklersLeaveRoomForOthers_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("senderAt"); // the address this project's sender sends to, and so from
    QTest::addColumn<QString>("outside"); // the same for curl
    QTest::addColumn<ReceiverTimeLimits>("limits");
    // Four trickling connections from each of two addresses hold every place. A head is cut off
    // after the read limit and opened again at once; the other limits are far away, so only
    // the share of the places makes room.
    const ReceiverTimeLimits shared{.read = 2s, .decision = 60s, .evictableAfter = 300s};
    QTest::newRow("one dual-stack host, 127.0.0.1 and ::1") << "127.0.0.1" << "::1" << "192.0.2.1" << "192.0.2.2" << shared;
    QTest::newRow("two /64s of one /56") << "fd00:ab:0:1::1" << "fd00:ab:0:2::1" << "192.0.2.1" << "192.0.2.2" << shared;
    QTest::newRow("two networks, four places each") << "127.0.0.1" << "fd00:ab::1" << "192.0.2.1" << "192.0.2.2" << shared;
    // Tricklers of the senders' own network (this machine's loopback): heads still unfinished
    // after half a second make room. Nobody cuts them off meanwhile.
    QTest::newRow("heads unfinished for long") << "127.0.0.2" << "127.0.0.3" << "127.0.0.1" << "127.0.0.1"
                                               << ReceiverTimeLimits{.read = 300s, .decision = 60s, .evictableAfter = 500ms};
}

void TestReceiverAdmission::tricklersLeaveRoomForOthers()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, senderAt);
    QFETCH(QString, outside);
    QFETCH(ReceiverTimeLimits, limits);
    if (!isolated && !(QHostAddress(first).isLoopback() && QHostAddress(second).isLoopback() && QHostAddress(senderAt).isLoopback()))
        QSKIP("needs a network namespace of its own with extra addresses (run as root)");
    LogLines log;
    Fixture fixture;
    QList<ReceivedFile> files;
    fixture.receiver->onFileReceived = [&](const ReceivedFile &file) { files.append(file); };
    const quint16 port = fixture.start(limits);
    Tricklers one(port, first, 4);
    Tricklers other(port, second, 4);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(8), 20000);
    // They have been at it for a while when others come (unless nothing cuts them off, as here
    // where only the share makes room).
    if (limits.evictableAfter < limits.read) {
        QElapsedTimer held;
        held.start();
        QTRY_VERIFY_WITH_TIMEOUT(held.elapsed() >= 2 * limits.evictableAfter.count(), 20000);
    }

    // Meanwhile this project's sender on another host sends a file: its "/info" and its upload
    // each find a place.
    Sending device;
    constexpr qint64 length = 380 * 1024;
    QList<UploadReceipt> receipts;
    try {
        receipts = SenderTasks::wait(device.sender->send(QList<QUrl>{device.file(QStringLiteral("honest.txt"), length)},
                                                         peerAt(*fixture.config, port, senderAt)));
    } catch (const NearcastError &error) {
        QFAIL(qPrintable(QStringLiteral("the send failed: ") + error.message()));
    }
    QCOMPARE(receipts.size(), 1);
    QCOMPARE(files.size(), 1);
    QCOMPARE(QFileInfo(fixture.fileIn(QStringLiteral("honest.txt"))).size(), length);
    // And an outside peer asks for "/info" again and again.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(curl({QStringLiteral("-H"), QString::fromLatin1(authHeader().trimmed()),
                       QStringLiteral("http://%1:%2/info").arg(outside).arg(port)})
                     .status,
                 200);

    one.stop();
    other.stop();
    QVERIFY(fixture.idle());
    // Only tricklers gave way (a request may also have found a place free while a trickler
    // was being cut off), and the log says so; besides them only a host's own answered
    // connection, to that host's next request.
    const QStringList evictions = log.matching(QStringLiteral("to make room for ") + senderAt)
        + log.matching(QStringLiteral("to make room for ") + outside);
    for (const QString &line : evictions) {
        const bool trickler = line.startsWith(QStringLiteral("closed the connection from %1, ").arg(first))
            || line.startsWith(QStringLiteral("closed the connection from %1, ").arg(second));
        const bool ownAnswer = [&] {
            for (const QString &host : {senderAt, outside}) {
                if (line.startsWith(QStringLiteral("closed the connection from %1, answered ").arg(host))
                    && line.endsWith(QStringLiteral(" ms ago, to make room for %1").arg(host)))
                    return true;
            }
            return false;
        }();
        QVERIFY2(trickler || ownAnswer, qPrintable(line));
    }
}

void TestReceiverAdmission::streamingUploadThatPausesKeepsItsPlace()
{
    // Seven places held by tricklers; an upload that has sent its head and part of its body
    // stops for a while (its sender's disk, a busy network). A newcomer that arrives meanwhile
    // takes the place of a trickler, never the upload's, which then ends well.
    LogLines log;
    Fixture fixture;
    QList<ReceivedFile> files;
    fixture.receiver->onFileReceived = [&](const ReceivedFile &file) { files.append(file); };
    constexpr auto grace = 500ms;
    const quint16 port = fixture.start(ReceiverTimeLimits{.read = 300s, .decision = 60s, .evictableAfter = grace});
    Tricklers first(port, QStringLiteral("127.0.0.1"), 4);
    Tricklers second(port, QStringLiteral("127.0.0.2"), 3);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(7), 20000);

    constexpr int length = 380 * 1024;
    std::atomic<bool> paused{false};
    std::atomic<bool> goOn{false};
    auto upload = std::async(std::launch::async, [&] {
        const int fd = connectFrom(port, QStringLiteral("127.0.0.50"));
        sendAll(fd, uploadHead(length, "paused.txt") + QByteArray(100 * 1024, 'p'));
        paused = true;
        while (!goOn)
            ::poll(nullptr, 0, 10);
        sendAll(fd, QByteArray(length - 100 * 1024, 'p'));
        const Reply reply = parseReply(readToEnd(fd));
        ::close(fd);
        return reply;
    });
    auto resume = qScopeGuard([&] { goOn = true; });
    QTRY_VERIFY_WITH_TIMEOUT(paused, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(8), 20000);
    // The upload has said nothing for three times the grace when the newcomer comes.
    QElapsedTimer pause;
    pause.start();
    QTRY_VERIFY_WITH_TIMEOUT(pause.elapsed() >= 3 * grace.count(), 20000);
    const int newcomer = connectFrom(port, QStringLiteral("127.0.0.77"));
    QVERIFY(newcomer >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("to make room for 127.0.0.77")), 20000);
    resume.dismiss();
    goOn = true;

    const Reply reply = await(upload);
    QCOMPARE(reply.status, 200);
    QCOMPARE(files.size(), 1);
    QCOMPARE(QFileInfo(fixture.fileIn(QStringLiteral("paused.txt"))).size(), qint64(length));
    const QStringList evictions = log.matching(QStringLiteral("to make room for 127.0.0.77"));
    QCOMPARE(evictions.size(), 1);
    QVERIFY2(evictions.first().startsWith(QStringLiteral("closed the connection from 127.0.0.1, "))
                 || evictions.first().startsWith(QStringLiteral("closed the connection from 127.0.0.2, ")),
             qPrintable(evictions.first()));
    ::close(newcomer);
    first.stop();
    second.stop();
    QVERIFY(fixture.idle());
}

void TestReceiverAdmission::uploadsAtAUsefulRateGiveWayOnlyToAShare()
{
    // Uploads from four hosts of this machine's network hold all eight places, each body
    // streaming at four times the least useful rate. Newcomers of other hosts of that network are
    // refused: a body in full flow is not taken for a stalled one. A newcomer of another network
    // is answered: the network holding more than its share gives up its youngest body. Then every
    // other upload ends well.
    if (!isolated)
        QSKIP("needs a network namespace of its own with extra addresses (run as root)");
    LogLines log;
    Fixture fixture;
    QList<ReceivedFile> files;
    fixture.receiver->onFileReceived = [&](const ReceivedFile &file) { files.append(file); };
    const ReceiverTimeLimits limits;
    const quint16 port = fixture.start(limits);
    const qint64 rate = 4 * limits.usefulBodyRate;
    // Ahead of its bound for about a minute even if it stopped: only the last byte waits.
    constexpr qint64 length = 8 * 1024 * 1024;

    struct Upload {
        QString from;
        std::atomic<qint64> sent{0};
    };
    std::vector<std::unique_ptr<Upload>> uploads;
    for (const char *from : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"}) {
        for (int i = 0; i < 2; ++i) {
            uploads.push_back(std::make_unique<Upload>());
            uploads.back()->from = QString::fromLatin1(from);
        }
    }
    std::atomic<bool> finish{false};
    std::vector<std::future<Reply>> replies;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        replies.push_back(std::async(std::launch::async, [&, i] {
            Upload &upload = *uploads[i];
            const int fd = connectFrom(port, upload.from);
            if (fd < 0)
                return Reply{};
            sendAll(fd, uploadHead(length, "flow-" + QByteArray::number(qulonglong(i)) + ".bin"));
            // What is due by now at the rate, so that a stall of this thread is made up after.
            const auto start = std::chrono::steady_clock::now();
            const QByteArray block(64 * 1024, 'f');
            for (;;) {
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                const qint64 due = finish ? length : std::min<qint64>(length - 1, qint64(elapsed * double(rate)));
                if (upload.sent >= due) {
                    if (upload.sent == length)
                        break;
                    ::poll(nullptr, 0, 5);
                    continue;
                }
                const qint64 piece = std::min<qint64>(due - upload.sent, block.size());
                const ssize_t out = ::send(fd, block.constData(), size_t(piece), MSG_NOSIGNAL);
                if (out <= 0)
                    break;
                upload.sent += out;
            }
            const Reply reply = parseReply(readToEnd(fd, 60s));
            ::close(fd);
            return reply;
        }));
    }
    auto finishAnyway = qScopeGuard([&] { finish = true; });
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(8), 20000);
    // Each body is well past its first second, streaming.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(uploads.cbegin(), uploads.cend(),
                                         [&](const auto &upload) { return upload->sent >= 2 * rate; }),
                             60000);

    for (const QString &from : {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")}) {
        const Reply reply = requestFrom(port, from, infoRequest());
        QVERIFY2(reply.status == 0, qPrintable(QStringLiteral("%1 was answered %2").arg(from).arg(reply.status)));
    }
    QVERIFY2(!log.contains(QStringLiteral("to make room for")), qPrintable(log.matching(QStringLiteral("to make room for")).join(u'\n')));
    QCOMPARE(requestFrom(port, QStringLiteral("192.0.2.1"), infoRequest()).status, 200);
    const QStringList evictions = log.matching(QStringLiteral("to make room for"));
    QCOMPARE(evictions.size(), 1);
    static const QRegularExpression line(QStringLiteral(
        R"(^closed the connection from 127\.0\.0\.1[1-4], its body at \d+ bytes a second after \d+ ms, its network holding 8 of the 8 places, to make room for 192\.0\.2\.1$)"));
    QVERIFY2(line.match(evictions.first()).hasMatch(), qPrintable(evictions.first()));

    finishAnyway.dismiss();
    finish = true;
    int served = 0;
    for (auto &reply : replies)
        served += await(reply, 120s).status == 200 ? 1 : 0;
    QCOMPARE(served, qsizetype(uploads.size()) - 1);
    QCOMPARE(files.size(), served);
    QVERIFY(fixture.idle());
    QVERIFY(fixture.staged().isEmpty());
}

void TestReceiverAdmission::hostAnsweredJustNowComesBack_data()
{
    QTest::addColumn<QByteArray>("first");     // the host's first request
    QTest::addColumn<int>("firstStatus");
    QTest::addColumn<int>("priorityMs");
    QTest::addColumn<int>("status"); // of the host's next request
    QTest::newRow("answered just now") << infoRequest() << 200 << 30000 << 200;
    QTest::newRow("without the priority") << infoRequest() << 200 << 0 << 0;
    // A refusal is no step of an exchange that goes on.
    QTest::newRow("refused just now") << QByteArray("GET /info HTTP/1.1\r\n" + authHeader(QStringLiteral("wrong key")) + "\r\n")
                                      << 401 << 30000 << 0;
}

void TestReceiverAdmission::hostAnsweredJustNowComesBack()
{
    // Eight hosts of eight networks hold the places with request heads that nothing makes give
    // way (none is old, none's network holds more than another's). A host whose "/info" was
    // answered just before they took the last place comes back with its upload, as a sender
    // does: it takes the place of one of those heads. Another host is refused.
    QFETCH(QByteArray, first);
    QFETCH(int, firstStatus);
    QFETCH(int, priorityMs);
    QFETCH(int, status);
    if (!isolated)
        QSKIP("needs a network namespace of its own with extra addresses (run as root)");
    LogLines log;
    Fixture fixture;
    const quint16 port = fixture.start(ReceiverTimeLimits{.read = 300s,
                                                          .decision = 60s,
                                                          .evictableAfter = 300s,
                                                          .servedPriorityFor = std::chrono::milliseconds(priorityMs)});
    QList<int> holders;
    const auto cleanUp = qScopeGuard([&] {
        for (const int fd : std::as_const(holders))
            ::close(fd);
    });
    for (int i = 1; i <= 7; ++i)
        holders.append(connectFrom(port, QStringLiteral("198.51.100.%1").arg(i)));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(7), 20000);
    QCOMPARE(requestFrom(port, QStringLiteral("192.0.2.1"), first).status, firstStatus);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(7), 20000);
    holders.append(connectFrom(port, QStringLiteral("198.51.100.8")));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(8), 20000);
    for (const int fd : std::as_const(holders))
        QVERIFY(fd >= 0);

    QCOMPARE(requestFrom(port, QStringLiteral("192.0.2.2"), infoRequest()).status, 0);
    QCOMPARE(requestFrom(port, QStringLiteral("192.0.2.1"), uploadHead(5) + "hello").status, status);
    if (status != 200)
        return;
    const QStringList evictions = log.matching(QStringLiteral("to make room for"));
    QCOMPARE(evictions.size(), 1);
    static const QRegularExpression line(QStringLiteral(
        R"(^closed the connection from (198\.51\.100\.\d), still in its request head after \d+ ms, for a host served just now, to make room for 192\.0\.2\.1$)"));
    const QRegularExpressionMatch match = line.match(evictions.first());
    QVERIFY2(match.hasMatch(), qPrintable(evictions.first()));

    // The host that made room did nothing wrong: it is not barred from taking the place of one
    // that gives way (a young head of a network that left a request unfinished), and its own
    // young head keeps its place as anyone's does.
    const QString displaced = match.captured(1);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(7), 20000);
    const QString unfinished = QStringLiteral("203.0.113.1");
    QCOMPARE(requestFrom(port, unfinished, "GET /in", true).status, 400);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(7), 20000);
    const int graceless = connectFrom(port, unfinished);
    holders.append(graceless);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(8), 20000);
    holders.append(connectFrom(port, displaced));
    QVERIFY2(aside([graceless] { return closedByPeer(graceless, 20s); }),
             qPrintable(log.matching(QStringLiteral("refused a connection from ")).join(u'\n')));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("to make room for ") + displaced), 20000);
    QVERIFY2(log.matching(QStringLiteral("to make room for ") + displaced)
                 .first()
                 .startsWith(QStringLiteral("closed the connection from 203.0.113.1, ")),
             qPrintable(log.matching(QStringLiteral("to make room for ") + displaced).first()));
    const int newcomer = connectFrom(port, QStringLiteral("192.0.2.3"));
    holders.append(newcomer);
    QVERIFY(aside([newcomer] { return closedByPeer(newcomer, 20s); }));
    QVERIFY2(!log.contains(QStringLiteral("to make room for 192.0.2.3")),
             qPrintable(log.matching(QStringLiteral("to make room for 192.0.2.3")).join(u'\n')));
}

void TestReceiverAdmission::endedConnectionsHoldNoPlace()
{
    // Eight hosts of eight networks were answered and said goodbye, and the receiver closed their
    // connections; word that their sessions ended has not reached the receiver's thread, which is
    // busy with connections waiting for it (here the test keeps it busy). A ninth host that comes
    // now takes a place: those sessions hold none, and none needs to be cut short for it.
    if (!isolated)
        QSKIP("needs a network namespace of its own with extra addresses (run as root)");
    LogLines log;
    Fixture fixture;
    fixture.start(ReceiverTimeLimits{.drainTime = 300s, .evictableAfter = 300s});
    HandOver handOver(*fixture.receiver);
    QVERIFY(handOver.isReady());

    QList<int> answered;
    for (int i = 1; i <= 8; ++i) {
        const int fd = handOver.from(QStringLiteral("198.51.100.%1").arg(i));
        QVERIFY2(fd >= 0, strerror(errno));
        sendAll(fd, infoRequest());
        answered.append(fd);
    }
    QCOMPARE(fixture.receiver->activeConnections(), qint64(8));
    // Each answer comes (the receiver's thread runs meanwhile); then each host says goodbye and
    // the receiver closes, with the receiver's thread held from here on.
    for (const int fd : std::as_const(answered)) {
        pollfd p{fd, POLLIN, 0};
        QTRY_VERIFY_WITH_TIMEOUT(::poll(&p, 1, 0) > 0, 20000);
    }
    for (const int fd : std::as_const(answered)) {
        ::shutdown(fd, SHUT_WR);
        QCOMPARE(parseReply(readToEnd(fd, 60s)).status, 200);
    }

    // Refused only while a session has closed its connection but not yet finished.
    int newcomer = -1;
    QDeadlineTimer deadline(30000);
    while (newcomer < 0 && !deadline.hasExpired()) {
        const int fd = handOver.from(QStringLiteral("192.0.2.1"));
        if (fd >= 0 && !closedByPeer(fd, 100ms))
            newcomer = fd;
    }
    QVERIFY(newcomer >= 0);
    sendAll(newcomer, infoRequest());
    ::shutdown(newcomer, SHUT_WR);
    QCOMPARE(aside([newcomer] { return parseReply(readToEnd(newcomer)); }).status, 200);
    QVERIFY(fixture.idle());
    QVERIFY2(!log.contains(QStringLiteral("to make room for")), qPrintable(log.matching(QStringLiteral("to make room for")).join(u'\n')));
}

void TestReceiverAdmission::lateWordOfAnEndIsNoLingering()
{
    // A peer's request was answered and it hung up at once; word that the session ended reaches
    // the receiver's thread only long after the time an answer may linger (here the test keeps
    // the thread busy). The answer did not linger: the network keeps its grace.
    if (!isolated)
        QSKIP("needs a network namespace of its own with extra addresses (run as root)");
    LogLines log;
    Fixture fixture;
    constexpr auto drain = 300ms;
    fixture.start(ReceiverTimeLimits{.drainTime = drain, .evictableAfter = 300s});
    HandOver handOver(*fixture.receiver);
    QVERIFY(handOver.isReady());
    const QString peer = QStringLiteral("198.51.100.1");
    // Refused as malformed, so that its session never waits for the receiver's thread.
    const int fd = handOver.from(peer);
    QVERIFY(fd >= 0);
    sendAll(fd, "NONSENSE\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    QCOMPARE(parseReply(readToEnd(fd, 60s)).status, 400);
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < 3 * drain.count())
        ::poll(nullptr, 0, 20);
    QVERIFY(placeOf(fixture.receiver->places(), peer)); // ended, but not yet handled

    QVERIFY(handOver.from(peer) >= 0);
    const QList<Place> held = fixture.receiver->places();
    QCOMPARE(held.size(), 1);
    QVERIFY(!held.first().peer.withoutGrace);
    handOver.closeClients();
    QVERIFY(fixture.idle());
}

void TestReceiverAdmission::lingeringAfterAnAnswer_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("after"); // what the peer does once it has its answer
    QTest::addColumn<ReceiverTimeLimits>("limits");
    QTest::addColumn<bool>("losesGrace");
    const QByteArray wrongKey = "POST /upload HTTP/1.1\r\nContent-Length: 67108864\r\nX-Nearcast-Filename: a.txt\r\n"
                                "X-Nearcast-Sender-Id: p\r\n"
        + authHeader(QStringLiteral("wrong key")) + "\r\n";
    const QByteArray tooLarge = uploadHead(64 * 1024 * 1024);
    const QByteArray badName = uploadHead(64 * 1024 * 1024, "..");

    // A sender that goes on sending the body of an upload refused before it was read leaves
    // nothing unfinished: the receiver cut it short, whether it stops reading (the sender then
    // waits on a full window) or its time to drain is over first.
    QTest::newRow("refused, its body goes on past what is drained")
        << tooLarge << 413 << "streams" << ReceiverTimeLimits{.drainTime = 1s, .drainBytes = 256 * 1024} << false;
    QTest::newRow("refused, its body goes on at a useful pace")
        << wrongKey << 401 << "paces"
        << ReceiverTimeLimits{.drainTime = 1s, .drainBytes = 64 * 1024 * 1024, .usefulBodyRate = 16 * 1024} << false;
    QTest::newRow("refused, its body sent whole, then it hangs up")
        << QByteArray(uploadHead(5000, "..") + QByteArray(5000, 'b')) << 400 << "hangs up"
        << ReceiverTimeLimits{.drainTime = 1s} << false;
    // Staying on after the answer without saying goodbye is lingering, also with a byte now
    // and then, or with a refused body that trickles.
    QTest::newRow("refused, its body trickles")
        << badName << 400 << "trickles" << ReceiverTimeLimits{.drainTime = 500ms, .usefulBodyRate = 16 * 1024} << true;
    QTest::newRow("answered, then silence") << infoRequest() << 200 << "silent" << ReceiverTimeLimits{.drainTime = 300ms}
                                            << true;
    QTest::newRow("answered, then a byte now and then")
        << infoRequest() << 200 << "trickles" << ReceiverTimeLimits{.drainTime = 300ms} << true;
}

void TestReceiverAdmission::lingeringAfterAnAnswer()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QString, after);
    QFETCH(ReceiverTimeLimits, limits);
    QFETCH(bool, losesGrace);
    LogLines log;
    Fixture fixture([](NearcastConfig &config) { config.maxFileSize = 1000; });
    const quint16 port = fixture.start(limits);
    const QString peer = QStringLiteral("127.0.0.1");

    struct Outcome {
        int fd = -1;
        Reply reply;
    };
    const Outcome outcome = aside([port, peer, request, after] {
        Outcome result;
        result.fd = connectFrom(port, peer);
        if (result.fd < 0)
            return result;
        const int fd = result.fd;
        // A send the receiver no longer takes fails in the end instead of waiting for ever.
        const timeval sendLimit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        sendAll(fd, request);
        if (after == QLatin1StringView("hangs up"))
            ::shutdown(fd, SHUT_WR);
        // The answer, then what the peer does until the receiver closes (its sends then fail).
        QByteArray answer;
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        while (!answer.contains("\r\n\r\n") && std::chrono::steady_clock::now() < giveUp) {
            pollfd p{fd, POLLIN, 0};
            char buffer[4096];
            const ssize_t got = ::poll(&p, 1, 100) > 0 ? ::recv(fd, buffer, sizeof buffer, 0) : 0;
            if (got < 0)
                break;
            answer.append(buffer, std::max<ssize_t>(got, 0));
        }
        result.reply = parseReply(answer);
        const auto start = std::chrono::steady_clock::now();
        const QByteArray block(64 * 1024, 'b');
        qint64 sent = 0;
        while (std::chrono::steady_clock::now() < giveUp) {
            ssize_t out = 1;
            if (after == QLatin1StringView("streams")) {
                out = ::send(fd, block.constData(), size_t(block.size()), MSG_NOSIGNAL);
            } else if (after == QLatin1StringView("paces")) {
                // 800 KB a second, what fell behind made up at once.
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                const qint64 due = std::min<qint64>(qint64(elapsed * 800000) - sent, block.size());
                if (due > 0)
                    out = ::send(fd, block.constData(), size_t(due), MSG_NOSIGNAL);
                ::poll(nullptr, 0, 10);
            } else if (after == QLatin1StringView("trickles")) {
                ::poll(nullptr, 0, 50);
                out = ::send(fd, "a", 1, MSG_NOSIGNAL);
            } else {
                break; // silent: the receiver's end is waited for by the test; hung up: done
            }
            if (out <= 0)
                break;
            sent += out;
        }
        return result;
    });
    QVERIFY(outcome.fd >= 0);
    QCOMPARE(outcome.reply.status, status);
    QVERIFY(fixture.idle());
    ::close(outcome.fd);

    const std::optional<NearcastReceiver::Peer> known = rememberedAt(fixture, port, peer);
    QVERIFY(known);
    QCOMPARE(known->withoutGrace, losesGrace);
    QVERIFY(!known->gaveWay);
}

void TestReceiverAdmission::answeredConnectionClosedLateBarsNoOne()
{
    // A host's request was answered and the host hung up at once, but the receiver's side is
    // slow to finish with the connection (a starved machine; here the session's thread is held
    // where it writes a line to the log after closing). All other places are taken by requests
    // waiting for their checks. A newcomer takes the answered one's place once it has been open
    // long enough; that counts against neither the host nor its network: the delay was this
    // side's.
    if (!isolated)
        QSKIP("needs a network namespace of its own with extra addresses (run as root)");
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    NearcastLog::setHandler([&](NearcastLogLevel, const QString &, const QString &message) {
        if (!message.contains(QLatin1StringView("went unanswered")))
            return;
        held = true;
        while (!release)
            ::poll(nullptr, 0, 5);
    });
    auto cleanUp = qScopeGuard([&] {
        release = true;
        NearcastLog::setHandler({});
    });
    Fixture fixture;
    constexpr auto evictable = 300ms;
    fixture.start(ReceiverTimeLimits{.read = 300s, .drainTime = 100ms, .evictableAfter = evictable});
    HandOver handOver(*fixture.receiver);
    QVERIFY(handOver.isReady());

    // The host sends its request, and a byte more that goes unanswered (so the session has a
    // line to write after closing), and hangs up; it gets its answer.
    const QString answered = QStringLiteral("198.51.100.1");
    const int fd = handOver.from(answered);
    QVERIFY(fd >= 0);
    sendAll(fd, infoRequest() + "x");
    ::shutdown(fd, SHUT_WR);
    QCOMPARE(aside([fd] { return parseReply(readToEnd(fd)); }).status, 200);
    // From here on the receiver's thread runs nothing but what the test does.
    QDeadlineTimer deadline(20000);
    while (!held && !deadline.hasExpired())
        ::poll(nullptr, 0, 5);
    QVERIFY(held);

    for (int i = 2; i <= 8; ++i) {
        const int other = handOver.from(QStringLiteral("198.51.100.%1").arg(i));
        QVERIFY(other >= 0);
        sendAll(other, infoRequest());
    }
    const auto othersWaiting = [&] {
        const QList<Place> places = fixture.receiver->places();
        return places.size() == 8 && std::count_if(places.cbegin(), places.cend(), [](const Place &place) {
                   return place.progress.stage == Stage::checking;
               }) == 7;
    };
    deadline.setRemainingTime(20000);
    while (!othersWaiting() && !deadline.hasExpired())
        ::poll(nullptr, 0, 5);
    QVERIFY(othersWaiting());
    const auto closingFor = [&] {
        const std::optional<Place> place = placeOf(fixture.receiver->places(), answered);
        return place ? place->progress.inStage : 0ms;
    };
    while (closingFor() < 2 * evictable && !deadline.hasExpired())
        ::poll(nullptr, 0, 5);
    const std::optional<Place> late = placeOf(fixture.receiver->places(), answered);
    QVERIFY(late);
    QCOMPARE(late->progress.stage, Stage::closing);
    QVERIFY(late->progress.inStage >= 2 * evictable);

    // The handler is held: the receiver's thread must not wait for it.
    NearcastLog::setHandler({});
    QVERIFY(handOver.from(QStringLiteral("192.0.2.1")) >= 0);
    QVERIFY(!placeOf(fixture.receiver->places(), answered));
    QVERIFY(placeOf(fixture.receiver->places(), QStringLiteral("192.0.2.1")));

    release = true;
    handOver.closeClients();
    QVERIFY(fixture.idle());
    const int again = handOver.from(answered);
    QVERIFY(again >= 0);
    const std::optional<Place> place = placeOf(fixture.receiver->places(), answered);
    QVERIFY(place);
    QVERIFY(!place->peer.gaveWay);
    QVERIFY(!place->peer.withoutGrace);
    handOver.closeClients();
    QVERIFY(fixture.idle());
}

void TestReceiverAdmission::bodiesLeftUnfinishedAgainLoseTheirGrace()
{
    // A host sends part of an upload's body and hangs up: its network loses its grace, its
    // bodies keep theirs. The second time, its bodies lose theirs too. A head left unfinished
    // does not count as a body.
    if (!isolated)
        QSKIP("needs a network namespace of its own with extra addresses (run as root)");
    LogLines log;
    Fixture fixture;
    const quint16 port = fixture.start();
    const QString peer = QStringLiteral("198.51.100.1");
    // What the receiver remembers of the peer's network, as the place of a new connection of
    // its shows it.
    const auto remembered = [&]() -> std::optional<NearcastReceiver::Peer> {
        const int fd = connectFrom(port, peer);
        std::optional<Place> place;
        QDeadlineTimer deadline(20000);
        while (!(place = placeOf(fixture.receiver->places(), peer)) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ::close(fd);
        if (!fixture.idle())
            return std::nullopt;
        return place ? std::optional(place->peer) : std::nullopt;
    };
    QCOMPARE(requestFrom(port, peer, "POST /upl", true).status, 400);
    QVERIFY(fixture.idle());
    std::optional<NearcastReceiver::Peer> known = remembered();
    QVERIFY(known);
    QVERIFY(known->withoutGrace);
    QVERIFY(!known->bodiesWithoutGrace);
    for (int time = 1; time <= 2; ++time) {
        QCOMPARE(requestFrom(port, peer, uploadHead(100000, "cut.bin") + QByteArray(5000, 'c'), true).status, 400);
        QVERIFY(fixture.idle());
        known = remembered();
        QVERIFY(known);
        QVERIFY(known->withoutGrace);
        QCOMPARE(known->bodiesWithoutGrace, time == 2);
    }
    QVERIFY(fixture.received().isEmpty());
}

void TestReceiverAdmission::graceCutsShortWhileEightEnd()
{
    // Eight connections were made to give way and cannot end yet (each waits for the receiver's
    // thread, which the test keeps busy, as a starved machine may). A newcomer of a network that
    // left a request unfinished lately cuts no more short; one of a network with its grace still
    // takes the place of one that gives way.
    if (!isolated)
        QSKIP("needs a network namespace of its own with extra addresses (run as root)");
    LogLines log;
    Fixture fixture;
    fixture.receiver->setRefusalLogLimits(RefusalLog::Limits{.burst = 100, .overallBurst = 1000});
    fixture.start(ReceiverTimeLimits{.read = 300s, .evictableAfter = 300s});
    HandOver handOver(*fixture.receiver);
    QVERIFY(handOver.isReady());
    // Ten networks lately left a request unfinished: each sent part of a head and hung up.
    const auto unfinished = [](int i) { return QStringLiteral("198.51.100.%1").arg(i); };
    for (int i = 1; i <= 10; ++i) {
        const int fd = handOver.from(unfinished(i));
        QVERIFY(fd >= 0);
        sendAll(fd, "GET /in");
        ::shutdown(fd, SHUT_WR);
        QVERIFY(fixture.idle());
    }
    handOver.closeClients();

    // Eight of them ask for "/info"; each session has read its head and waits for the
    // receiver's thread, its request not yet checked.
    for (int i = 1; i <= 8; ++i)
        sendAll(handOver.from(unfinished(i)), infoRequest());
    const auto allWaiting = [&] {
        const QList<Place> held = fixture.receiver->places();
        return held.size() == 8 && std::all_of(held.cbegin(), held.cend(), [](const Place &place) {
                   return place.progress.stage == Stage::checking && place.peer.withoutGrace;
               });
    };
    QDeadlineTimer deadline(60000);
    while (!allWaiting() && !deadline.hasExpired())
        ::poll(nullptr, 0, 10);
    QVERIFY(allWaiting());

    // Each gives way to a newcomer: seven of networks with grace, and a young head of another
    // network without. The eight cannot end while the thread is held.
    for (int i = 1; i <= 7; ++i)
        QVERIFY(handOver.from(QStringLiteral("192.0.2.%1").arg(i)) >= 0);
    const int gracelessHead = handOver.from(unfinished(9));
    QCOMPARE(log.matching(QStringLiteral("to make room for")).size(), 8);
    QCOMPARE(fixture.receiver->activeConnections(), qint64(8));

    const int refused = handOver.from(unfinished(10));
    QVERIFY(closedByPeer(refused, 20s));
    QVERIFY(!log.contains(QStringLiteral("to make room for ") + unfinished(10)));
    QVERIFY(handOver.from(QStringLiteral("192.0.2.8")) >= 0);
    const QStringList made = log.matching(QStringLiteral("to make room for 192.0.2.8"));
    QCOMPARE(made.size(), 1);
    QVERIFY2(made.first().startsWith(QStringLiteral("closed the connection from %1, ").arg(unfinished(9))), qPrintable(made.first()));
    QVERIFY(closedByPeer(gracelessHead, 20s));

    handOver.closeClients();
    QVERIFY(fixture.idle());
}

void TestReceiverAdmission::oneHostPerNetwork()
{
    if (!isolated)
        QSKIP("needs a network namespace of its own with extra loopback addresses (run as root)");
    LogLines log;
    Fixture fixture;
    const quint16 port = fixture.start(ReceiverTimeLimits{.read = 300s, .decision = 300s, .evictableAfter = 300s});
    const auto isRefused = [](int fd) { return fd >= 0 && aside([fd] { return closedByPeer(fd, 20s); }); };

    // Four places from one address of a /64; another address of it counts as the same host.
    QList<int> holders;
    for (int i = 0; i < 4; ++i)
        holders.append(connectFrom(port, QStringLiteral("fd00:ab::1")));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(4), 20000);
    const int sameNetwork = connectFrom(port, QStringLiteral("fd00:ab::2"));
    QVERIFY(isRefused(sameNetwork));
    ::close(sameNetwork);
    QCOMPARE(fixture.receiver->activeConnections(), qint64(4));
    QCOMPARE(log.matching(QStringLiteral("refused a connection from fd00:ab::2: it already holds 4 of the 8 places")).size(),
             1);
    // A host of another network is served.
    QCOMPARE(requestFrom(port, QStringLiteral("fd00:cd::1"), infoRequest()).status, 200);
    for (const int fd : std::as_const(holders))
        ::close(fd);
    holders.clear();
    QVERIFY(fixture.idle());

    // An IPv4 address is one host however it arrives.
    for (int i = 0; i < 2; ++i)
        holders.append(connectFrom(port, QStringLiteral("127.0.0.2")));
    for (int i = 0; i < 2; ++i)
        holders.append(connectFrom(port, QStringLiteral("::ffff:127.0.0.2")));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(4), 20000);
    const int fifth = connectFrom(port, QStringLiteral("::ffff:127.0.0.2"));
    QVERIFY(isRefused(fifth));
    ::close(fifth);
    QCOMPARE(log.matching(QStringLiteral("refused a connection from 127.0.0.2: it already holds 4 of the 8 places")).size(),
             1);
    for (const int fd : std::as_const(holders))
        ::close(fd);
    QVERIFY(fixture.idle());
}

void TestReceiverAdmission::refusedRequestsAreLoggedAtABoundedRate()
{
    LogLines log;
    Fixture fixture;
    // The clock stands still: no allowance comes back while the test runs, however slowly.
    const RefusalLog::Clock::time_point frozen = RefusalLog::Clock::now();
    fixture.receiver->setRefusalLogLimits(RefusalLog::Limits{}, [frozen] { return frozen; });
    const quint16 port = fixture.start();

    const QByteArray unauthorized = "GET /info HTTP/1.1\r\n" + authHeader(QStringLiteral("wrong key")) + "\r\n";
    const QByteArray notFound = "GET /nowhere HTTP/1.1\r\n" + authHeader() + "\r\n";
    const QByteArray malformed = "\r\n\r\n";

    // Each kind of refusal is logged, naming the peer.
    QCOMPARE(requestFrom(port, QStringLiteral("127.0.0.1"), unauthorized).status, 401);
    QCOMPARE(requestFrom(port, QStringLiteral("127.0.0.1"), notFound).status, 404);
    QCOMPARE(requestFrom(port, QStringLiteral("127.0.0.1"), malformed).status, 400);
    QVERIFY(fixture.idle());
    QCOMPARE(log.matching(QStringLiteral("refused a request from 127.0.0.1: unauthorized (401): Authentication failed.")).size(), 1);
    QCOMPARE(log.matching(QStringLiteral("not_found (404): No such endpoint.")).size(), 1);
    QCOMPARE(log.matching(QStringLiteral("refused a malformed request from 127.0.0.1 (400): Malformed HTTP request.")).size(), 1);

    // A flood from that peer: only the rest of its allowance is written.
    const QList<QByteArray> kinds{unauthorized, notFound, malformed};
    aside([port, kinds] {
        for (int i = 0; i < 30; ++i) {
            const int fd = connectFrom(port, QStringLiteral("127.0.0.1"));
            sendAll(fd, kinds[i % 3]);
            readToEnd(fd);
            ::close(fd);
        }
        return true;
    });
    QVERIFY(fixture.idle());
    const auto fromFirst = [&] {
        return log.matching(QStringLiteral("127.0.0.1")).size() + log.matching(QStringLiteral("not_found (404)")).size();
    };
    QCOMPARE(fromFirst(), qsizetype(RefusalLog::Limits{}.burst));
    // Another peer is still heard.
    QCOMPARE(requestFrom(port, QStringLiteral("127.0.0.2"), unauthorized).status, 401);
    QVERIFY(fixture.idle());
    QCOMPARE(log.matching(QStringLiteral("refused a request from 127.0.0.2")).size(), 1);

    // What was left out is counted.
    fixture.receiver->refusalLog().flush();
    QCOMPARE(log.matching(QStringLiteral("more refusals")),
             QStringList{QStringLiteral("28 more refusals from 127.0.0.1 left out")});
}

void TestReceiverAdmission::manyHostsTogetherAreLoggedAtABoundedRate()
{
    LogLines log;
    Fixture fixture;
    const RefusalLog::Clock::time_point frozen = RefusalLog::Clock::now();
    fixture.receiver->setRefusalLogLimits(RefusalLog::Limits{}, [frozen] { return frozen; });
    const quint16 port = fixture.start();

    // Sixty hosts, one malformed request each: every one within its own allowance.
    constexpr int hosts = 60;
    aside([port] {
        for (int i = 1; i <= hosts; ++i) {
            const int fd = connectFrom(port, QStringLiteral("127.0.1.%1").arg(i));
            sendAll(fd, "\r\n\r\n");
            readToEnd(fd);
            ::close(fd);
        }
        return true;
    });
    QVERIFY(fixture.idle());
    const qsizetype written = log.matching(QStringLiteral("refused a malformed request from 127.0.1.")).size();
    QCOMPARE(written, qsizetype(RefusalLog::Limits{}.overallBurst));
    fixture.receiver->refusalLog().flush();
    const QStringList summaries = log.matching(QStringLiteral("more refusals"));
    QCOMPARE(summaries.size(), 1);
    QCOMPARE(summaries.first(), QStringLiteral("%1 more refusals from 127.0.1.%2, 127.0.1.%3 and %4 others left out")
                                    .arg(hosts - written)
                                    .arg(written + 1)
                                    .arg(written + 2)
                                    .arg(hosts - written - 2));
}

int main(int argc, char *argv[])
{
    // Before any thread exists.
    QStringList addresses{"fd00:ab::1", "fd00:ab::2", "fd00:ab:0:1::1", "fd00:ab:0:2::1", "fd00:cd::1", "203.0.113.1"};
    for (int i = 1; i <= 10; ++i)
        addresses.append({QStringLiteral("198.51.100.%1").arg(i), QStringLiteral("192.0.2.%1").arg(i)});
    isolated = enterPrivateNetwork(addresses);
    QCoreApplication app(argc, argv);
    TestReceiverAdmission test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_receiver_admission.moc"
