// Who gets a place at the receiver, and what peers can make it log. The host a peer counts for
// (IPv4 address, IPv6 /64), the admission rule with its evictions, and the per-host bound of the
// refusal log, as rules and against real sockets from several loopback addresses.
//
// The process runs in a network namespace of its own (when it may make one) with IPv6
// addresses of two /64 networks on its loopback, so that one test host plays several.

#include "../receiver_support/ReceiverHarness.h"

#include "OrvoNearcast/NearcastReceiver/RefusalLog.h"
#include "OrvoNearcast/PairingAuthenticator.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <sched.h>

#include <cstdlib>

using namespace ReceiverHarness;
using namespace std::chrono_literals;
using Place = NearcastReceiver::Place;
using Kind = NearcastReceiver::Admission::Kind;

Q_DECLARE_METATYPE(QList<NearcastReceiver::Place>)
Q_DECLARE_METATYPE(NearcastReceiver::Admission::Kind)

namespace {

// Set by main(): the namespace with the extra addresses is there.
bool isolated = false;

// A connection to the receiver on the loopback from the given local address, IPv4 or IPv6
// ("::ffff:127.0.0.2" goes over IPv6 to the receiver's IPv4-mapped loopback).
int connectFrom(quint16 port, const QString &from)
{
    const QHostAddress local(from);
    if (local.protocol() == QAbstractSocket::IPv4Protocol)
        return connectTo(port, qPrintable(from));
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 source{};
    source.sin6_family = AF_INET6;
    const Q_IPV6ADDR bytes = local.toIPv6Address();
    std::memcpy(&source.sin6_addr, &bytes, 16);
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(port);
    const bool mapped = from.startsWith(QLatin1StringView("::ffff:"));
    ::inet_pton(AF_INET6, mapped ? "::ffff:127.0.0.1" : "::1", &target.sin6_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0
        || ::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the receiver closed the connection (end of stream or reset) within the limit.
bool closedByPeer(int fd, std::chrono::milliseconds limit)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0)
        return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

QByteArray authHeader(const QString &key = psk)
{
    return "X-Nearcast-Auth: " + PairingAuthenticator::sharedKeyHeaderValue(key).toLatin1() + "\r\n";
}

Reply requestFrom(quint16 port, const QString &from, const QByteArray &request)
{
    return aside([port, from, request] {
        const int fd = connectFrom(port, from);
        if (fd < 0)
            return Reply{};
        sendAll(fd, request);
        const Reply reply = parseReply(readToEnd(fd));
        ::close(fd);
        return reply;
    });
}

QByteArray infoRequest()
{
    return "GET /info HTTP/1.1\r\n" + authHeader() + "\r\n";
}

// Each place from its own address ("<host>#<n>") unless one is given.
QList<Place> places(std::initializer_list<std::pair<const char *, int>> held)
{
    QList<Place> all;
    quint64 id = 0;
    for (const auto &[host, waitingMs] : held) {
        ++id;
        all.append(Place{id, QString::fromLatin1(host), std::chrono::milliseconds(waitingMs),
                         QStringLiteral("%1#%2").arg(QString::fromLatin1(host)).arg(id)});
    }
    return all;
}

QList<Place> fromAddress(QList<Place> all, const QString &address)
{
    for (Place &place : all)
        place.address = address;
    return all;
}

} // namespace

class TestReceiverAdmission : public QObject {
    Q_OBJECT
private slots:
    void hostKeys_data();
    void hostKeys();
    void admissionRule_data();
    void admissionRule();
    void refusalLogBoundsEachPeer();
    void refusalLogSharesOneAccountBeyondItsTable();
    void refusalLogBoundsAllPeersTogether();

    void twoAddressesOfOneHostLeaveRoomForOthers();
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

void TestReceiverAdmission::admissionRule_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QList<Place>>("held");
    QTest::addColumn<int>("evictableAfterMs");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<quint64>("victim");

    QTest::newRow("a free place") << "c" << "c#new" << places({{"a", 9000}, {"a", 9000}, {"b", 0}}) << 2000 << Kind::admit
                                  << quint64(0);
    QTest::newRow("seven taken") << "c" << "c#new" << places({{"a", 1}, {"a", 1}, {"a", 1}, {"b", 1}, {"b", 1}, {"b", 1}, {"d", 1}})
                                 << 2000 << Kind::admit << quint64(0);
    QTest::newRow("its host holds four") << "a" << "a#new" << places({{"a", 0}, {"a", 0}, {"a", 0}, {"a", 0}}) << 2000
                                         << Kind::hostFull << quint64(0);
    // All eight taken: a newcomer takes the place of the one silent longest.
    QTest::newRow("eight taken, one silent longest")
        << "c" << "c#new" << places({{"a", 3000}, {"a", 9000}, {"a", 2500}, {"a", 0}, {"b", 8999}, {"b", 0}, {"b", 0}, {"b", 0}})
        << 2000 << Kind::evict << quint64(2);
    QTest::newRow("eight taken, none silent long enough")
        << "c" << "c#new" << places({{"a", 1999}, {"a", 10}, {"a", 0}, {"a", 0}, {"b", 1500}, {"b", 0}, {"b", 0}, {"b", 0}})
        << 2000 << Kind::allTaken << quint64(0);
    // Connections busy with what came (a body being written, the user being asked) wait for
    // nothing, whatever the limit.
    QTest::newRow("eight taken, all busy")
        << "c" << "c#new" << places({{"a", 0}, {"a", 0}, {"a", 0}, {"a", 0}, {"b", 0}, {"b", 0}, {"b", 0}, {"b", 0}}) << 0
        << Kind::allTaken << quint64(0);
    // A host that already holds a place cannot push others out.
    QTest::newRow("eight taken, the newcomer's host holds one")
        << "b" << "b#new" << places({{"a", 9000}, {"a", 9000}, {"a", 9000}, {"a", 9000}, {"b", 0}, {"c", 0}, {"c", 0}, {"d", 0}})
        << 2000 << Kind::allTaken << quint64(0);
    // Every link-local peer shares fe80::/64: a device of that network with no place of its own
    // takes over the network's place silent longest, never a busy one, never another network's.
    QTest::newRow("its network holds four, a new address of it")
        << "n" << "n#new" << places({{"n", 2500}, {"n", 0}, {"n", 7000}, {"n", 2100}, {"b", 9000}}) << 2000
        << Kind::evict << quint64(3);
    QTest::newRow("its network holds four, none silent long enough")
        << "n" << "n#new" << places({{"n", 1999}, {"n", 0}, {"n", 0}, {"n", 10}, {"b", 9000}}) << 2000
        << Kind::hostFull << quint64(0);
    QTest::newRow("its network holds four, the address holds one")
        << "n" << "n#1" << fromAddress(places({{"n", 9000}, {"n", 9000}, {"n", 9000}, {"n", 9000}}), QStringLiteral("n#1"))
        << 2000 << Kind::hostFull << quint64(0);
    QTest::newRow("its network holds four, no address known")
        << "n" << "" << places({{"n", 9000}, {"n", 9000}, {"n", 9000}, {"n", 9000}}) << 2000 << Kind::hostFull
        << quint64(0);
}

void TestReceiverAdmission::admissionRule()
{
    QFETCH(QString, host);
    QFETCH(QString, address);
    QFETCH(QList<Place>, held);
    QFETCH(int, evictableAfterMs);
    QFETCH(Kind, kind);
    QFETCH(quint64, victim);
    const NearcastReceiver::Admission decision =
        NearcastReceiver::admission(host, address, held, std::chrono::milliseconds(evictableAfterMs));
    QCOMPARE(decision.kind, kind);
    if (kind == Kind::evict)
        QCOMPARE(decision.victim, victim);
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
        QVERIFY2(line.startsWith(QStringLiteral("closed the connection from 127.0.0.1, silent for "))
                     || line.startsWith(QStringLiteral("closed the connection from ::1, silent for ")),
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
    // Before any thread exists: the namespace is the calling thread's, and threads made later
    // share it.
    if (::unshare(CLONE_NEWNET) == 0) {
        isolated = std::system("ip link set lo up && ip -6 addr add fd00:ab::1/64 dev lo nodad"
                               " && ip -6 addr add fd00:ab::2/64 dev lo nodad"
                               " && ip -6 addr add fd00:cd::1/64 dev lo nodad")
            == 0;
    }
    QCoreApplication app(argc, argv);
    TestReceiverAdmission test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_receiver_admission.moc"
