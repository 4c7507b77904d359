// Peers that hold on to the receiver: more connections than it serves, peers that stall or
// trickle, and bodies that stop short. The read limit is shortened so each case ends quickly.

#include "../receiver_support/ReceiverHarness.h"

#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/PairingAuthenticator.h"

#include <QMutex>

using namespace ReceiverHarness;
using namespace std::chrono_literals;

namespace {

// True when the peer has closed the connection (end of stream or reset) within the limit.
bool closedByPeer(int fd, std::chrono::milliseconds limit)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0)
        return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

QByteArray infoRequest()
{
    return "GET /info HTTP/1.1\r\nX-Nearcast-Auth: " + PairingAuthenticator::sharedKeyHeaderValue(psk).toLatin1()
        + "\r\n\r\n";
}

} // namespace

class TestReceiverLimits : public QObject {
    Q_OBJECT
private slots:
    void ninthConnectionIsRefused();
    void oneAddressGetsHalfThePlaces();
    void tricklingHeadIsCutOff();
    void stalledBody_data();
    void stalledBody();
};

void TestReceiverLimits::ninthConnectionIsRefused()
{
    // Two phases, each with its own receiver: the ninth connection meets eight holders that no
    // limit cuts meanwhile (a read limit of minutes), then the short read limit frees eight places.
    {
        Fixture fixture;
        const quint16 port = fixture.start(ReceiverTimeLimits{.read = 300s, .decision = 300s});
        // Eight peers of two devices (each may hold half) that connect and say nothing hold
        // every place.
        QList<int> holders;
        for (int i = 0; i < 8; ++i)
            holders.append(connectTo(port, i % 2 ? "127.0.0.1" : "127.0.0.2"));
        QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(8), 20000);

        // The ninth is closed unanswered, and leaves the count alone.
        const int ninth = connectTo(port);
        QVERIFY(ninth >= 0);
        QVERIFY(aside([ninth] { return closedByPeer(ninth, 60s); }));
        ::close(ninth);
        QCOMPARE(fixture.receiver->activeConnections(), qint64(8));
        for (const int fd : holders)
            ::close(fd);
        QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(0), 20000);
    }

    LogLines log;
    Fixture fixture;
    QList<NearcastError> failures;
    fixture.receiver->onTransferFailed = [&](const NearcastError &error) { failures.append(error); };
    const quint16 port = fixture.start(ReceiverTimeLimits{.read = 3s, .decision = 3s});
    QList<int> holders;
    for (int i = 0; i < 8; ++i)
        holders.append(connectTo(port, i % 2 ? "127.0.0.1" : "127.0.0.2"));

    // Each silent peer is cut off by the read limit with a reply, and its place is freed.
    const QList<Reply> replies = aside([holders] {
        QList<Reply> all;
        for (const int fd : holders)
            all.append(parseReply(readToEnd(fd, 60s)));
        return all;
    });
    for (const Reply &reply : replies) {
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.message(), QStringLiteral("Timed out waiting for the request."));
    }
    for (const int fd : holders)
        ::close(fd);
    QVERIFY(fixture.idle());
    QVERIFY(failures.isEmpty()); // time-outs are answered, not reported, but logged
    QCOMPARE(log.matching(QStringLiteral("timed out waiting for the request from 127.0.0.1; closed")).size(), 4);
    QCOMPARE(log.matching(QStringLiteral("timed out waiting for the request from 127.0.0.2; closed")).size(), 4);

    // Places are free again.
    QCOMPARE(raw(port, "GET /info HTTP/1.1\r\n" "X-Nearcast-Auth: "
                           + PairingAuthenticator::sharedKeyHeaderValue(psk).toLatin1() + "\r\n\r\n")
                 .status,
             200);
}

void TestReceiverLimits::oneAddressGetsHalfThePlaces()
{
    LogLines log;
    Fixture fixture;
    // No connection waits long enough here to give its place to a newcomer.
    const quint16 port = fixture.start(ReceiverTimeLimits{.read = 300s, .decision = 300s, .evictableAfter = 300s});
    const auto isRefused = [](int fd) { return fd >= 0 && aside([fd] { return closedByPeer(fd, 20s); }); };

    // One device holds four places with silent connections; its fifth is closed unanswered.
    QList<int> holders;
    for (int i = 0; i < 4; ++i)
        holders.append(connectTo(port, "127.0.0.1"));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(4), 20000);
    const int fifth = connectTo(port, "127.0.0.1");
    QVERIFY(isRefused(fifth));
    ::close(fifth);
    QCOMPARE(fixture.receiver->activeConnections(), qint64(4));
    QCOMPARE(log.matching(QStringLiteral("refused a connection from 127.0.0.1: it already holds 4 of the 8 places")).size(),
             1);

    // Another device is still served, while it too holds no more than four.
    QCOMPARE(aside([port] {
                 const int fd = connectTo(port, "127.0.0.2");
                 sendAll(fd, infoRequest());
                 const Reply reply = parseReply(readToEnd(fd));
                 ::close(fd);
                 return reply;
             }).status,
             200);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(4), 20000);
    for (int i = 0; i < 4; ++i)
        holders.append(connectTo(port, "127.0.0.2"));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(8), 20000);

    // All places taken, none of them silent long enough to be given up: a third device is
    // refused too, and told why in the log.
    const int third = connectTo(port, "127.0.0.3");
    QVERIFY(isRefused(third));
    ::close(third);
    QCOMPARE(log.matching(QStringLiteral("refused a connection from 127.0.0.3: all 8 places are taken")).size(), 1);

    // A place given back can be taken again by its device.
    ::close(holders.takeFirst());
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(7), 20000);
    holders.append(connectTo(port, "127.0.0.1"));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(8), 20000);
    for (const int fd : holders)
        ::close(fd);
    QVERIFY(fixture.idle());
}

void TestReceiverLimits::tricklingHeadIsCutOff()
{
    LogLines log;
    Fixture fixture;
    const quint16 port = fixture.start(ReceiverTimeLimits{.read = 1s, .decision = 1s});
    // A byte every 100 ms keeps every single read short, but the head as a whole has one limit.
    const Reply reply = aside([port] {
        const int fd = connectTo(port);
        sendAll(fd, "GET /info HTTP/1.1\r\nX-Pad: ");
        QByteArray answer;
        for (int i = 0; i < 200 && answer.isEmpty(); ++i) {
            sendAll(fd, "a");
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0)
                answer = readToEnd(fd, 5s);
        }
        ::close(fd);
        return parseReply(answer);
    });
    QCOMPARE(reply.status, 400);
    QCOMPARE(reply.message(), QStringLiteral("Timed out waiting for the request."));
    QVERIFY(fixture.idle());
    QCOMPARE(log.matching(QStringLiteral("timed out waiting for the request from 127.0.0.1")).size(), 1);
}

void TestReceiverLimits::stalledBody_data()
{
    QTest::addColumn<bool>("closes"); // the peer ends its stream instead of going quiet
    QTest::addColumn<QString>("message");
    QTest::newRow("goes quiet") << false << "Timed out waiting for the request.";
    QTest::newRow("stops short") << true << "Body shorter than Content-Length.";
}

void TestReceiverLimits::stalledBody()
{
    QFETCH(bool, closes);
    QFETCH(QString, message);

    LogLines log;
    Fixture fixture;
    QList<ReceivedFile> files;
    fixture.receiver->onFileReceived = [&](const ReceivedFile &file) { files.append(file); };
    const quint16 port = fixture.start(ReceiverTimeLimits{.read = 1s, .decision = 1s});
    const Reply reply = aside([port, closes] {
        const int fd = connectTo(port);
        sendAll(fd, uploadHead(200000) + QByteArray(70000, 'x'));
        if (closes)
            ::shutdown(fd, SHUT_WR);
        const Reply answer = parseReply(readToEnd(fd, 10s));
        ::close(fd);
        return answer;
    });
    QCOMPARE(reply.status, 400);
    QCOMPARE(reply.message(), message);
    QVERIFY(fixture.idle());
    QVERIFY(files.isEmpty());
    QVERIFY2(fixture.staged().isEmpty(), qPrintable(fixture.staged().join(u' ')));
    QVERIFY(fixture.received().isEmpty());
    // A peer that went quiet is logged; one that ended its stream is reported instead.
    QCOMPARE(log.matching(QStringLiteral("timed out waiting for the request from 127.0.0.1")).size(), closes ? 0 : 1);
}

QTEST_GUILESS_MAIN(TestReceiverLimits)
#include "tst_receiver_limits.moc"
