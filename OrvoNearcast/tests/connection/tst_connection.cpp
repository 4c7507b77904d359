// Connection input and output over real loopback sockets, with curl as the client where a user's
// client would be one.

#include "OrvoNearcast/ConnectionIO.h"
#include "OrvoNearcast/HTTPMessage.h"
#include "OrvoNearcast/HTTPResponse.h"
#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/TimeoutError.h"
#include "TestSupport/TestSupport.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A listening socket on 127.0.0.1 with a port of the system's choice.
class Listener {
public:
    Listener()
    {
        // A port left at zero makes the system choose a free one, which is read back below. The
        // backlog lets a client's connect finish before accept is called, so one thread can do
        // both in turn.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_fd, 8);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    // Closes the listening socket alone; connections already accepted stay open.
    ~Listener() { ::close(m_fd); }
    quint16 port() const { return m_port; }
    // Blocks until a client has connected. The caller takes over the descriptor, and the tests
    // hand it straight to a ConnectionIO.
    int accept() const { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// The result of connect is not reported here. A blocking socket returns once the connection is
// queued at the listener; a non-blocking one may return while still connecting, which leaves the
// outcome to waitUntilReady.
int connectTo(quint16 port, bool nonBlocking = false)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    return fd;
}

// What an operation ended with: nothing, a time-out, or a transport failure's text.
struct Ending {
    bool timedOut = false;
    // At most one of the two fields is set; with neither set, the operation returned normally.
    std::optional<QString> failure;
};

// The time-out is caught first, so it is never recorded as a failure text. A QVERIFY inside the
// operation leaves only the lambda, which then looks like a normal return.
template <typename F>
Ending endingOf(F &&operation)
{
    Ending ending;
    try {
        operation();
    } catch (const Nearcast::TimeoutError &) {
        ending.timedOut = true;
    } catch (const std::exception &error) {
        ending.failure = QString::fromUtf8(error.what());
    }
    return ending;
}

// The exact bytes of the refusal for a limit of 1000 bytes. Tests compare what the peer received
// with them, so sender and check share this one value.
const QByteArray refusal = HTTPResponse(NearcastError::tooLarge(1000)).serialized();

// Serves one request the way the receiver refuses an oversized body: read the head only, answer,
// end the connection. Returns what the server saw of the head.
std::future<std::optional<HTTPMessage::ParsedHead>> serveRefusal(const Listener &listener, bool graceful)
{
    // Runs on its own thread so that the caller can drive the client meanwhile. The listener is
    // held by reference and has to outlive the returned future.
    return std::async(std::launch::async, [&listener, graceful] {
        ConnectionIO io(listener.accept());
        io.waitUntilReady();
        QByteArray buffer;
        std::optional<HTTPMessage::ParsedHead> parsed;
        // One deadline covers the whole head, however many reads it takes.
        const auto deadline = ConnectionIO::Clock::now() + 10s;
        // Parsing starts over from the collected bytes after each chunk and yields nothing until
        // the head is complete. Body bytes that came along stay in the buffer unused.
        while (!(parsed = HTTPMessage::parseRequestHead(buffer))) {
            const ConnectionIO::Chunk chunk = io.receiveChunk(ConnectionIO::maximumChunk, deadline);
            // The peer ended its side before the head was complete, so the result is empty and no
            // reply is sent.
            if (!chunk.data)
                return parsed;
            buffer += *chunk.data;
        }
        io.send(refusal);
        if (graceful)
            io.closeGracefully();
        else
            io.close();
        return parsed;
    });
}

} // namespace

class TestConnection : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void readyReceiveAndEnd();
    void failedConnectAndCancel();
    void stopTokenEndsPendingReceive();
    void receiveTimesOut();
    void tricklingClientIsCutOffByOneDeadline();
    void resetPeer();
    void sendHasATimeLimit();
    void earlyRefusalReachesCurl();
    void drainAfterReplyIsBounded_data();
    void drainAfterReplyIsBounded();
    void drainTellsWhatThePeerDid_data();
    void drainTellsWhatThePeerDid();

private:
    // The directory and the body file in it last as long as the test object, so one file serves
    // all rounds of the curl test.
    QTemporaryDir m_dir;
    QString m_bigBody;
};

void TestConnection::initTestCase()
{
    m_bigBody = m_dir.filePath(QStringLiteral("body.bin"));
    QFile file(m_bigBody);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Ten million bytes are more than the sockets buffer at once, so curl cannot hand over its
    // whole body before the refusal is sent.
    file.write(QByteArray(10 * 1000 * 1000, 'x'));
}

void TestConnection::readyReceiveAndEnd()
{
    Listener listener;
    const int client = connectTo(listener.port());
    ConnectionIO io(listener.accept());
    io.waitUntilReady();
    // After these bytes the client shuts down its sending half alone. The server sees the end of
    // the stream, yet the client can still read the reply.
    QCOMPARE(::send(client, "hello", 5, 0), ssize_t(5));
    ::shutdown(client, SHUT_WR);
    QByteArray received;
    ConnectionIO::Chunk chunk;
    // With a limit of 2, "hello" can arrive as "he", "ll" and "o". The end then comes as a chunk
    // of its own, marked complete and without data.
    while (!(chunk = io.receiveChunk(2)).isComplete) {
        QVERIFY(chunk.data && chunk.data->size() <= 2);
        received += *chunk.data;
    }
    QCOMPARE(received, QByteArray("hello"));
    QCOMPARE(chunk.data, std::nullopt);

    io.send("reply");
    io.closeGracefully(100ms);
    char buffer[16];
    // MSG_WAITALL waits for 16 bytes or the end of the stream. Getting 5 therefore shows both that
    // the reply arrived and that closing ended the connection.
    QCOMPARE(::recv(client, buffer, sizeof buffer, MSG_WAITALL), ssize_t(5));
    QCOMPARE(QByteArray(buffer, 5), QByteArray("reply"));
    ::close(client);
}

void TestConnection::failedConnectAndCancel()
{
    quint16 closedPort = 0;
    {
        // The listener's scope ends at once, which leaves a port number that nobody listens on.
        Listener gone;
        closedPort = gone.port();
    }
    // Non-blocking, so that the refusal comes out of waitUntilReady, with the system's own error
    // text.
    ConnectionIO refused(connectTo(closedPort, true));
    const Ending ending = endingOf([&] { refused.waitUntilReady(); });
    QCOMPARE(ending.failure, std::optional<QString>(QStringLiteral("Connection refused")));

    Listener listener;
    const int client = connectTo(listener.port());
    ConnectionIO io(listener.accept());
    // Cancelled before any other operation, so waiting, receiving and sending each have to notice
    // it on entry and fail with the same text.
    io.cancel();
    QCOMPARE(endingOf([&] { io.waitUntilReady(); }).failure, std::optional<QString>("Connection cancelled."));
    QCOMPARE(endingOf([&] { io.receiveChunk(); }).failure, std::optional<QString>("Connection cancelled."));
    QCOMPARE(endingOf([&] { io.send("x"); }).failure, std::optional<QString>("Connection cancelled."));
    // Cancelling ended the connection for the peer as well.
    char byte;
    QCOMPARE(::recv(client, &byte, 1, 0), ssize_t(0));
    ::close(client);
}

void TestConnection::stopTokenEndsPendingReceive()
{
    Listener listener;
    const int client = connectTo(listener.port());
    std::stop_source stop;
    // The client is already queued at the listener, so accept returns at once, and the read then
    // waits on a client that sends nothing.
    auto reading = std::async(std::launch::async, [&] {
        ConnectionIO io(listener.accept(), stop.get_token());
        io.waitUntilReady();
        return endingOf([&] { io.receiveChunk(); });
    });
    // Gives the other thread time to block in the read, so that the stop has to wake a pending
    // operation.
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
    // Ten seconds is below the default read time-out of 30, so a read that ends in time was ended
    // by the stop.
    QCOMPARE(reading.wait_for(10s), std::future_status::ready);
    QCOMPARE(reading.get().failure, std::optional<QString>("Connection cancelled."));

    // A token stopped before the connection is served cancels at once.
    ConnectionIO late(connectTo(listener.port()), stop.get_token());
    QVERIFY(late.isCancelled());
    ::close(client);
}

void TestConnection::receiveTimesOut()
{
    Listener listener;
    const int client = connectTo(listener.port());
    ConnectionIO io(listener.accept());
    QCOMPARE(io.readTimeout(), 30000ms);
    // This limit applies when receiveChunk is called without a deadline, as it is below with a
    // silent client.
    io.setReadTimeout(150ms);
    QVERIFY(endingOf([&] { io.receiveChunk(); }).timedOut);
    ::close(client);
}

void TestConnection::tricklingClientIsCutOffByOneDeadline()
{
    Listener listener;
    const QByteArray head = "GET /info HTTP/1.1\r\nHost: a\r\n\r\n";
    std::atomic<bool> stop{false};
    // At one byte per second the 31-byte head would take about half a minute.
    std::thread trickler([&] {
        const int client = connectTo(listener.port());
        for (char c : head) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default
            // signal would end the whole test process.
            if (stop.load() || ::send(client, &c, 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(1s);
        }
        ::close(client);
    });

    ConnectionIO io(listener.accept());
    io.waitUntilReady();
    QByteArray buffer;
    // Every single byte comes well within the per-read limit; the head as a whole does not.
    const auto deadline = ConnectionIO::Clock::now() + 2500ms;
    const Ending ending = endingOf([&] {
        while (!HTTPMessage::parseRequestHead(buffer)) {
            const ConnectionIO::Chunk chunk = io.receiveChunk(ConnectionIO::maximumChunk, deadline);
            // On failure this leaves the lambda without a time-out, and the check on the ending
            // then fails as well.
            QVERIFY(chunk.data);
            buffer += *chunk.data;
        }
    });
    // The flag spares the wait for the rest of the head. Joining comes before the checks, because
    // a failed check returns, and destroying a thread that is still joinable ends the process.
    stop.store(true);
    trickler.join();
    QVERIFY(ending.timedOut);
    // At least two bytes show that single reads succeeded before the deadline struck.
    QVERIFY(buffer.size() >= 2 && buffer.size() < head.size());
}

void TestConnection::resetPeer()
{
    Listener listener;
    const int client = connectTo(listener.port());
    ConnectionIO io(listener.accept());
    io.waitUntilReady();
    // Lingering switched on with zero seconds makes close send a reset instead of an orderly end.
    const linger abortive{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(client);
    const Ending receiving = endingOf([&] { io.receiveChunk(); });
    QCOMPARE(receiving.failure, std::optional<QString>("Connection reset by peer"));
    const Ending sending = endingOf([&] { io.send("late reply"); });
    // The text is left open here: the receive has already reported the reset, and a later send may
    // fail with a different error.
    QVERIFY(sending.failure);
    QVERIFY(!sending.timedOut);
}

void TestConnection::sendHasATimeLimit()
{
    Listener listener;
    const int client = connectTo(listener.port()); // never reads
    ConnectionIO io(listener.accept());
    io.setSendTimeout(300ms);
    // 64 MiB is far more than the sockets buffer, so sending has to stall on a client that does
    // not read.
    const QByteArray huge(64 * 1024 * 1024, 'r');
    QVERIFY(endingOf([&] { io.send(huge); }).timedOut);
    ::close(client);
}

// curl keeps sending its body until it sees the reply. Were the server to close with that body
// unread, the system would reset the connection and curl would fail with "Send failure".
void TestConnection::earlyRefusalReachesCurl()
{
    QString missing;
    const QString curl = TestSupport::findTool(QStringLiteral("curl"), &missing);
    FERRO_REQUIRE(!curl.isEmpty(), missing);
    // Whether a reset overtakes the reply depends on timing, so a single good round would prove
    // little.
    for (int round = 0; round < 5; ++round) {
        // Declared before the future: the future is destroyed first and waits for the serving
        // thread, which uses the listener.
        Listener listener;
        auto served = serveRefusal(listener, true);
        QProcess process;
        // The empty Expect header keeps curl from waiting for the server's consent before it sends
        // the body. The write-out format appends a line break and the status, hence the "\n413" in
        // the expected output.
        process.start(curl, {QStringLiteral("--silent"), QStringLiteral("--show-error"),
                             QStringLiteral("--max-time"), QStringLiteral("20"),
                             QStringLiteral("--header"), QStringLiteral("Expect:"),
                             QStringLiteral("--data-binary"), QLatin1Char('@') + m_bigBody,
                             QStringLiteral("--write-out"), QStringLiteral("\n%{http_code}"),
                             QStringLiteral("http://127.0.0.1:%1/upload").arg(listener.port())});
        // Longer than curl's own limit of 20 seconds, so that curl gets to report a time-out
        // itself.
        QVERIFY(process.waitForFinished(30000));
        const QByteArray output = process.readAllStandardOutput();
        // curl exits with 0 on an HTTP error status unless told otherwise, so another code here
        // means that the transfer itself failed.
        QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
        QCOMPARE(output, QByteArray(R"({"error":"too_large","message":"File exceeds the 1000-byte limit."})"
                                    "\n413"));
        QVERIFY(served.get());
    }
}

void TestConnection::drainAfterReplyIsBounded_data()
{
    QTest::addColumn<bool>("peerKeepsSending");
    QTest::addColumn<int>("lingerMSecs");
    QTest::addColumn<qint64>("maxDrainBytes");

    // Each case would hold the serving thread for a minute or forever without its bound.
    QTest::newRow("endless body, stopped by time") << true << 300 << (qint64(1) << 40);
    // The peer sends no body and does not hang up, which leaves the time as the only bound that
    // can apply.
    QTest::newRow("silent open peer, stopped by time") << false << 300 << ConnectionIO::defaultMaxDrainBytes;
    // Reading stops at the size: the peer's sending stalls, and its hanging up ends the wait
    // long before the minute.
    QTest::newRow("endless body, reading stopped by size") << true << 60000 << qint64(1 << 20);
}

void TestConnection::drainAfterReplyIsBounded()
{
    QFETCH(bool, peerKeepsSending);
    QFETCH(int, lingerMSecs);
    QFETCH(qint64, maxDrainBytes);
    // Tells the row with a linger of 60000 ms from the two with 300 ms. The threshold equals the
    // 20 seconds allowed below for the serving thread to finish.
    const bool bySize = lingerMSecs > 20000;

    Listener listener;
    const int client = connectTo(listener.port());
    // A send that the receiver no longer makes room for gives up after a second.
    const timeval sendLimit{bySize ? 1 : 20, 0};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    std::atomic<bool> stop{false};
    std::atomic<bool> stalled{false};
    std::atomic<qint64> sent{0};
    // 256 MiB, a ceiling that stops the sender even if the receiver never stops reading.
    constexpr qint64 enough = qint64(256) << 20;
    std::thread sender([&] {
        // The announced length is far above anything sent here, so the body never counts as
        // complete.
        const QByteArray head = "POST /upload HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n";
        ::send(client, head.constData(), size_t(head.size()), MSG_NOSIGNAL);
        const QByteArray body(65536, 'b');
        while (peerKeepsSending && !stop.load() && sent.load() < enough) {
            const ssize_t n = ::send(client, body.constData(), size_t(body.size()), MSG_NOSIGNAL);
            // With a send time limit set on a blocking socket, these codes mean that no room
            // appeared in time. The sender notes the stall and then leaves the loop.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                stalled.store(true);
            if (n <= 0)
                break;
            sent += n;
        }
    });

    auto serving = std::async(std::launch::async, [&] {
        ConnectionIO io(listener.accept());
        io.waitUntilReady();
        // One read is enough to start serving; what follows is left for closeGracefully to drain.
        io.receiveChunk(ConnectionIO::maximumChunk, ConnectionIO::Clock::now() + 10s);
        io.send(refusal);
        io.closeGracefully(std::chrono::milliseconds(lingerMSecs), maxDrainBytes);
    });

    // The reply arrives in full whatever the peer still does.
    QByteArray reply;
    char buffer[4096];
    // Reads up to the known length and not to the end of the stream, because the server may still
    // be draining.
    while (reply.size() < refusal.size()) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        reply.append(buffer, got);
    }
    QCOMPARE(reply, refusal);

    if (bySize) {
        // The sender ends by itself once a send has stalled for a second, after which both
        // counters are final.
        sender.join();
        // Beyond the size read, only what the systems on both ends buffer, a few MiB.
        QVERIFY2(stalled.load(), qPrintable(QStringLiteral("%1 bytes taken without a stall").arg(sent.load())));
        // 1 MiB is read by the drain; the rest of the 32 MiB allowance is room for the socket
        // buffers.
        QVERIFY2(sent.load() < (qint64(32) << 20), qPrintable(QString::number(sent.load())));
        // The peer gives up at once, its unsent bytes dropped.
        const linger abortive{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(client);
        // The linger time is a minute, so an end within 20 seconds has to come from the peer's
        // hanging up.
        QVERIFY2(serving.wait_for(20s) == std::future_status::ready, "the peer's hanging up did not end the wait");
        serving.get();
        return;
    }
    // The result is kept and checked only after the cleanup, since a failed check would return
    // while the sender is still running.
    const bool ended = serving.wait_for(20s) == std::future_status::ready;
    // The flag stops the loop, and the shutdown wakes a send that is blocked at that moment.
    // Without both, the join could wait for the send limit.
    stop.store(true);
    ::shutdown(client, SHUT_RDWR);
    sender.join();
    ::close(client);
    QVERIFY2(ended, "closing after the reply did not end within its bounds");
    serving.get();
}


// Lets the enumeration be used as a column of test data.
Q_DECLARE_METATYPE(ConnectionIO::Drain::End)

void TestConnection::drainTellsWhatThePeerDid_data()
{
    QTest::addColumn<QByteArray>("sent");   // by the peer before the drain
    QTest::addColumn<QString>("then");      // "hangs up", "resets", "stays", or "cancelled" (by this side)
    QTest::addColumn<int>("lingerMs");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<ConnectionIO::Drain::End>("end");
    QTest::addColumn<qint64>("bytes");
    using End = ConnectionIO::Drain::End;
    QTest::newRow("hangs up") << QByteArray("rest") << "hangs up" << 20000 << 1000 << End::peerClosed << qint64(4);
    // Whatever reached this side in time counts, also when the time is up before this thread
    // looks (a busy machine).
    QTest::newRow("hung up, looked at when the time is up") << QByteArray("rest") << "hangs up" << 0 << 1000
                                                            << End::peerClosed << qint64(4);
    // A reset counts as the peer having closed, just like an orderly end.
    QTest::newRow("resets") << QByteArray() << "resets" << 20000 << 1000 << End::peerClosed << qint64(0);
    // Of 5000 bytes waiting, exactly 1000 are taken: the limit cuts within what has arrived.
    QTest::newRow("sends past the limit") << QByteArray(5000, 'b') << "stays" << 0 << 1000 << End::full << qint64(1000);
    QTest::newRow("sends, then stays") << QByteArray("rest") << "stays" << 50 << 1000 << End::timeUp << qint64(4);
    QTest::newRow("stays silent") << QByteArray() << "stays" << 50 << 1000 << End::timeUp << qint64(0);
    // The four bytes had been sent, yet a cancelled connection reports none of them as drained.
    QTest::newRow("cancelled") << QByteArray("rest") << "cancelled" << 20000 << 1000 << End::cut << qint64(0);
}

void TestConnection::drainTellsWhatThePeerDid()
{
    QFETCH(QByteArray, sent);
    QFETCH(QString, then);
    QFETCH(int, lingerMs);
    QFETCH(int, maxBytes);
    QFETCH(ConnectionIO::Drain::End, end);
    QFETCH(qint64, bytes);
    Listener listener;
    const int client = connectTo(listener.port());
    ConnectionIO io(listener.accept());
    io.waitUntilReady();
    if (!sent.isEmpty())
        QCOMPARE(::send(client, sent.constData(), size_t(sent.size()), 0), ssize_t(sent.size()));
    if (then == QLatin1StringView("hangs up")) {
        ::shutdown(client, SHUT_WR);
    } else if (then == QLatin1StringView("resets")) {
        const linger abortive{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(client);
    } else if (then == QLatin1StringView("cancelled")) {
        io.cancel();
    }
    // All the peer did has reached this side before the drain starts.
    pollfd arrived{io.descriptor(), short(then == QLatin1StringView("stays") ? 0 : POLLRDHUP), 0};
    // For "stays" no event is asked for, as the peer shows no end and the byte count alone
    // decides. The other cases also wait for POLLRDHUP, which reports that the peer has closed or
    // shut down its sending half.
    int waiting = 0;
    QDeadlineTimer deadline(20000);
    // A cancelled connection is left out of the wait, since its drain is expected to read nothing.
    while (then != QLatin1StringView("cancelled") && !deadline.hasExpired()) {
        ::ioctl(io.descriptor(), FIONREAD, &waiting);
        // FIONREAD gives the number of unread bytes. Waiting for the full count makes the rows
        // with a linger of 0 predictable: all 5000 bytes are there before the drain starts.
        if (waiting >= sent.size() && (arrived.events == 0 || ::poll(&arrived, 1, 0) > 0))
            break;
        ::poll(nullptr, 0, 5);
    }

    const ConnectionIO::Drain drain = io.closeGracefully(std::chrono::milliseconds(lingerMs), maxBytes);
    QCOMPARE(drain.end, end);
    QCOMPARE(drain.bytes, bytes);
    // In the reset case the descriptor is already closed, and its number may since belong to
    // something else.
    if (then != QLatin1StringView("resets"))
        ::close(client);
}

// A core application without a user interface is enough, as these tests use sockets, threads and a
// child process.
QTEST_GUILESS_MAIN(TestConnection)
#include "tst_connection.moc"
