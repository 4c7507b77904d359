// Both ends against peers that are slow, hostile or gone, and against files and processes that
// fail them: a body that trickles, a file that breaks while it is hashed, a user who answers at
// the last moment, a refusal while a large body is still on its way, staging files of a receive
// that died. Limits are shortened so each case ends in seconds.

#include "../receiver_support/ReceiverHarness.h"
#include "../receiver_support/SendingDevice.h"
#include "../sender_support/ScriptedPeer.h"
#include "../sender_support/Tasks.h"

#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/NearcastSender/NearcastSender.h"
#include "OrvoNearcast/PairingAuthenticator.h"

#include <QCoroTimer>
#include <QMutex>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>

using namespace ReceiverHarness;
using namespace std::chrono_literals;
using SenderTasks::failure;
using SenderTasks::wait;

Q_DECLARE_METATYPE(ReceiverTimeLimits)

namespace {

void setAge(const QString &path, std::chrono::seconds age)
{
    const timespec when{time(nullptr) - time_t(age.count()), 0};
    const timespec times[2] = {when, when};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
}

} // namespace

class TestHostilePeers : public QObject {
    Q_OBJECT
private slots:
    void tricklingBody_data();
    void tricklingBody();
    void fileThatBreaksWhileHashedIsNotSent();
    void answerJustInsideTheDecisionLimitArrives();
    void refusedLargeUploadReachesTheSender_data();
    void refusedLargeUploadReachesTheSender();
    void refusedBodyIsDrainedOnlySoLong_data();
    void refusedBodyIsDrainedOnlySoLong();
    void staleStagingFilesGoAtStart();
};

void TestHostilePeers::tricklingBody_data()
{
    QTest::addColumn<int>("bytesPerStep"); // every 50 ms
    QTest::addColumn<int>("status");
    // 20 bytes a second, far below the floor: each read is quick, but the body is cut off.
    QTest::newRow("a byte at a time") << 1 << 400;
    // 400 bytes a second keeps above the floor to the end.
    QTest::newRow("slow but steady") << 20 << 200;
}

void TestHostilePeers::tricklingBody()
{
    QFETCH(int, bytesPerStep);
    QFETCH(int, status);
    LogLines log;
    Fixture fixture;
    QList<ReceivedFile> files;
    fixture.receiver->onFileReceived = [&](const ReceivedFile &file) { files.append(file); };
    const quint16 port = fixture.start(ReceiverTimeLimits{.read = 1s,
                                                          .decision = 1s,
                                                          .slowBodyAfter = 500ms,
                                                          .slowBodyWindow = 500ms,
                                                          .minimumBodyRate = 100});
    constexpr int length = 400;
    const Reply reply = aside([port, bytesPerStep] {
        const int fd = connectTo(port);
        sendAll(fd, uploadHead(length));
        QByteArray answer;
        for (int sent = 0; sent < length && answer.isEmpty(); sent += bytesPerStep) {
            sendAll(fd, QByteArray(qMin(bytesPerStep, length - sent), 't'));
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0)
                answer = readToEnd(fd, 5s);
        }
        if (answer.isEmpty())
            answer = readToEnd(fd, 10s);
        ::close(fd);
        return parseReply(answer);
    });
    QCOMPARE(reply.status, status);
    QVERIFY(fixture.idle());
    QVERIFY2(fixture.staged().isEmpty(), qPrintable(fixture.staged().join(u' ')));
    if (status == 200) {
        QCOMPARE(files.size(), 1);
        QCOMPARE(QFileInfo(fixture.fileIn("slow.txt")).size(), length);
    } else {
        QCOMPARE(reply.message(), QStringLiteral("Timed out waiting for the request."));
        QVERIFY(files.isEmpty());
        QVERIFY(fixture.received().isEmpty());
        QVERIFY(log.contains(QStringLiteral("body too slow")));
    }
}

void TestHostilePeers::fileThatBreaksWhileHashedIsNotSent()
{
    // A file the system lists as a readable plain file whose reads fail: the digest of what was
    // read before the failure must not go out, nor the file.
    const QString broken = QStringLiteral("/proc/self/mem");
    QVERIFY(QFileInfo(broken).isFile());
    {
        QFile probe(broken);
        QVERIFY(probe.open(QIODevice::ReadOnly));
        char byte = 0;
        QCOMPARE(probe.read(&byte, 1), qint64(-1));
    }
    ScriptedPeer peer;
    peer.script = [](const ScriptedPeer::Request &request) {
        if (request.path == "/info")
            return ScriptedPeer::Reply{200, R"({"protocol":1,"id":"p","name":"N","app":"A","accepts":[]})"};
        return ScriptedPeer::Reply{200, R"({"accepted":true,"savedAs":"mem","bytes":0})"};
    };
    Sending sending;
    NearcastConfig peerConfig(QStringLiteral("Ferrolink"), {.peerID = QStringLiteral("p")});
    const std::optional<NearcastError> error =
        failure(sending.sender->send(QUrl::fromLocalFile(broken), peerAt(peerConfig, peer.port())));
    QCOMPARE(error, NearcastError::transportFailure(QStringLiteral(
                        "Can't read mem. If it came from a file picker, the app may have lost permission to open it.")));
    for (const ScriptedPeer::Request &request : std::as_const(peer.requests))
        QCOMPARE(request.path, QByteArray("/info"));
}

void TestHostilePeers::answerJustInsideTheDecisionLimitArrives()
{
    // Every limit a sixtieth of its real length, both ends alike. The user accepts just before
    // the receiver stops waiting, and the application takes a moment over the saved file: the
    // sender must still be waiting for the receipt.
    Fixture fixture([](NearcastConfig &c) { c.acceptMode = PeerAcceptMode::prompt; });
    fixture.receiver->onTransferProposed = [](IncomingTransfer, std::stop_token) -> QCoro::Task<bool> {
        co_await QCoro::sleepFor(1700ms);
        co_return true;
    };
    fixture.receiver->onFileReceived = [](const ReceivedFile &) { QThread::msleep(600); };
    const quint16 port = fixture.start(ReceiverTimeLimits{.read = 5s, .decision = 2s});
    Sending sending;
    sending.sender->setRequestTimeout(sending.sender->requestTimeout() * 2 / 60);
    const QList<UploadReceipt> receipts =
        wait(sending.sender->send(QList<QUrl>{sending.file("late.txt", 1000)}, peerAt(*fixture.config, port)));
    QCOMPARE(receipts, (QList<UploadReceipt>{{true, "late.txt", 1000}}));
    QVERIFY(fixture.idle());
}

void TestHostilePeers::refusedLargeUploadReachesTheSender_data()
{
    QTest::addColumn<bool>("prompts");
    QTest::addColumn<bool>("byCurl");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // A refused body is read only briefly (about a megabyte). A sender that reads the reply only
    // once its body is out, as this one does, gets it for a body within that; curl reads while
    // it sends and stops, so any size gets the reply.
    const QString tooLarge = QStringLiteral("File exceeds the 524288-byte limit.");
    const QString declined = QStringLiteral("The recipient declined this transfer.");
    QTest::newRow("too large") << false << false << 900 * 1024 << 413 << "too_large" << tooLarge;
    // Prompt mode without anyone to ask refuses every transfer.
    QTest::newRow("not accepted") << true << false << 900 * 1024 << 403 << "declined" << declined;
    QTest::newRow("too large, curl") << false << true << 50 * 1024 * 1024 << 413 << "too_large" << tooLarge;
    QTest::newRow("not accepted, curl") << true << true << 50 * 1024 * 1024 << 403 << "declined" << declined;
}

void TestHostilePeers::refusedLargeUploadReachesTheSender()
{
    QFETCH(bool, prompts);
    QFETCH(bool, byCurl);
    QFETCH(int, size);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, message);
    Fixture fixture([prompts](NearcastConfig &c) {
        c.maxFileSize = prompts ? std::nullopt : std::optional<qint64>(512 * 1024);
        c.acceptMode = prompts ? PeerAcceptMode::prompt : PeerAcceptMode::automatic;
    });
    const quint16 port = fixture.start();
    Sending sending;
    const QUrl big = sending.file("big.bin", size);
    if (byCurl) {
        // No "Expect: 100-continue": the body is on its way when the refusal comes.
        const Reply reply = curl({fixture.url(QStringLiteral("/upload")), QStringLiteral("--data-binary"),
                                  u'@' + big.toLocalFile(), QStringLiteral("-H"), QStringLiteral("Expect:"),
                                  QStringLiteral("-H"), QStringLiteral("Content-Type: text/plain"),
                                  QStringLiteral("-H"), QStringLiteral("X-Nearcast-Filename: big.bin"),
                                  QStringLiteral("-H"), QStringLiteral("X-Nearcast-Sender-Id: p"),
                                  QStringLiteral("-H"),
                                  QStringLiteral("X-Nearcast-Auth: ") + PairingAuthenticator::sharedKeyHeaderValue(psk)});
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.error(), code);
        QCOMPARE(reply.message(), message);
    } else {
        QCOMPARE(failure(sending.sender->send(QList<QUrl>{big}, peerAt(*fixture.config, port))),
                 NearcastError::remote(status, code, message));
    }
    QVERIFY(fixture.idle());
    QVERIFY(fixture.received().isEmpty());
    QVERIFY(fixture.staged().isEmpty());
}

void TestHostilePeers::refusedBodyIsDrainedOnlySoLong_data()
{
    QTest::addColumn<ReceiverTimeLimits>("limits");
    QTest::addColumn<int>("piece");   // bytes offered every 5 ms
    QTest::addColumn<bool>("byTime"); // else the amount ends the reading
    // A sender that keeps to its pace but would take an hour over its gigabyte.
    QTest::newRow("defaults, slow sender") << ReceiverTimeLimits{} << 50 << true;
    QTest::newRow("time ends it") << ReceiverTimeLimits{.drainTime = 300ms} << 50 << true;
    // A fast one that would have the receiver read all of it: the receiver stops taking it
    // (the sender stalls) and closes once the sender gives up, long before its time is over.
    QTest::newRow("amount ends it") << ReceiverTimeLimits{.drainTime = 600s, .drainBytes = 64 * 1024} << 256 * 1024
                                    << false;
}

void TestHostilePeers::refusedBodyIsDrainedOnlySoLong()
{
    QFETCH(ReceiverTimeLimits, limits);
    QFETCH(int, piece);
    QFETCH(bool, byTime);
    Fixture fixture([](NearcastConfig &c) { c.maxFileSize = 1000; });
    const quint16 port = fixture.start(limits);
    struct Outcome {
        QByteArray reply;
        qint64 sent = 0;
        bool cutOff = false;  // the receiver closed while the body was still coming
        bool stalled = false; // nothing more was taken for a second
    };
    // Sends the head of a gigabyte and then its body until the receiver closes or stops taking
    // it, for at most 20 s and 256 MiB; reads the reply meanwhile; then hangs up.
    const Outcome outcome = aside([port, piece] {
        Outcome result;
        const int fd = connectTo(port);
        sendAll(fd, uploadHead(qint64(1) << 30));
        const QByteArray body(piece, 'b');
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        auto lastProgress = std::chrono::steady_clock::now();
        while (!result.cutOff && !result.stalled && result.sent < (qint64(256) << 20)
               && std::chrono::steady_clock::now() < giveUp) {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                result.reply.append(buffer, got);
            const ssize_t sent = ::send(fd, body.constData(), size_t(body.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                result.sent += sent;
                lastProgress = std::chrono::steady_clock::now();
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                result.cutOff = true;
            } else if (std::chrono::steady_clock::now() - lastProgress > 1s) {
                result.stalled = true;
            }
            ::poll(nullptr, 0, 5);
        }
        // Gone at once, its unsent body dropped: a plain close would wait for a window that the
        // receiver no longer opens.
        const linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(fd);
        return result;
    });
    if (byTime) {
        QVERIFY2(outcome.cutOff, "the receiver was still reading the refused body after 20 s");
    } else {
        // What the system buffers on both ends, a few MiB, beyond the 64 KiB read.
        QVERIFY2(outcome.stalled, qPrintable(QStringLiteral("%1 bytes taken without a stall").arg(outcome.sent)));
        QVERIFY2(outcome.sent < (qint64(32) << 20), qPrintable(QString::number(outcome.sent)));
    }
    const Reply reply = parseReply(outcome.reply);
    QCOMPARE(reply.status, 413);
    QCOMPARE(reply.message(), QStringLiteral("File exceeds the 1000-byte limit."));
    QVERIFY(fixture.idle());
    QVERIFY(fixture.received().isEmpty());
    QVERIFY(fixture.staged().isEmpty());
}

void TestHostilePeers::staleStagingFilesGoAtStart()
{
    Fixture fixture;
    const QString staging = QDir(fixture.folder()).filePath(QStringLiteral(".incoming"));
    QVERIFY(QDir().mkpath(staging));
    const QString outside = fixture.source(QStringLiteral("kept.txt"), "not ours");
    const auto make = [&](const QString &name) {
        const QString path = QDir(staging).filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("partial");
        return path;
    };
    setAge(make(QStringLiteral("0B4E2E57-0000-4000-8000-000000000001")), 2h);
    setAge(make(QStringLiteral("0B4E2E57-0000-4000-8000-000000000002")), 61min);
    make(QStringLiteral("0B4E2E57-0000-4000-8000-000000000003")); // a receive still under way
    setAge(make(QStringLiteral("0B4E2E57-0000-4000-8000-000000000004")), 59min);
    QVERIFY(QDir(staging).mkdir(QStringLiteral("folder")));
    setAge(QDir(staging).filePath(QStringLiteral("folder")), 3h);
    setAge(outside, 3h);
    QVERIFY(QFile::link(outside, QDir(staging).filePath(QStringLiteral("link"))));
    setAge(QDir(staging).filePath(QStringLiteral("link")), 3h);

    QVERIFY(fixture.start());
    QCOMPARE(QDir(staging).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
             QStringList({"0B4E2E57-0000-4000-8000-000000000003", "0B4E2E57-0000-4000-8000-000000000004", "folder",
                          "link"}));
    QVERIFY(QFileInfo::exists(outside));
}

QTEST_GUILESS_MAIN(TestHostilePeers)
#include "tst_hostile_peers.moc"
