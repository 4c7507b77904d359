// Peers that hold on to the receiver: more connections than it serves, peers that stall or
// trickle, and bodies that stop short. The read limit is shortened so each case ends quickly.

#include "../receiver_support/ReceiverHarness.h"

#include "OrvoNearcast/PairingAuthenticator.h"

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

QByteArray uploadHead(qint64 length)
{
    return "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(length)
        + "\r\nX-Nearcast-Filename: slow.txt\r\nX-Nearcast-Sender-Id: p\r\nX-Nearcast-Auth: "
        + PairingAuthenticator::sharedKeyHeaderValue(psk).toLatin1() + "\r\n\r\n";
}

} // namespace

class TestReceiverLimits : public QObject {
    Q_OBJECT
private slots:
    void ninthConnectionIsRefused();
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
        // Eight peers that connect and say nothing hold every place.
        QList<int> holders;
        for (int i = 0; i < 8; ++i)
            holders.append(connectTo(port));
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

    Fixture fixture;
    QList<NearcastError> failures;
    fixture.receiver->onTransferFailed = [&](const NearcastError &error) { failures.append(error); };
    const quint16 port = fixture.start(ReceiverTimeLimits{.read = 3s, .decision = 3s});
    QList<int> holders;
    for (int i = 0; i < 8; ++i)
        holders.append(connectTo(port));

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
    QVERIFY(failures.isEmpty()); // time-outs are answered, not reported

    // Places are free again.
    QCOMPARE(raw(port, "GET /info HTTP/1.1\r\n" "X-Nearcast-Auth: "
                           + PairingAuthenticator::sharedKeyHeaderValue(psk).toLatin1() + "\r\n\r\n")
                 .status,
             200);
}

void TestReceiverLimits::tricklingHeadIsCutOff()
{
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
}

QTEST_GUILESS_MAIN(TestReceiverLimits)
#include "tst_receiver_limits.moc"
