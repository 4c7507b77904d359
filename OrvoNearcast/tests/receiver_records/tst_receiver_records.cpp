// The receiver's records and rules without a network: proposals, receipts, "/info" bodies, the
// batch answers over time, the free-space rule, the time-out race and the body readers over a
// socket pair.

#include "../receiver_support/ReceiverHarness.h"

#include "OrvoNearcast/NearcastReceiver/PeerInfo.h"
#include "OrvoNearcast/NearcastReceiver/ReceiveSession.h"
#include "OrvoNearcast/NearcastReceiver/UploadReceipt.h"

#include <QCryptographicHash>
#include <QJsonArray>

#include <sys/socket.h>

#include <thread>

using namespace ReceiverHarness;
using namespace std::chrono_literals;

// Lets a data table carry an optional as a column, so that a row can tell an absent value from an
// empty or zero one. The type named in addColumn, the one streamed into the row and the one in
// QFETCH must be the same.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Typed as qint64 so that products such as 68 * MiB have the type of the "bytes" column they are
// streamed into.
constexpr qint64 MiB = 1024 * 1024;

// A session on one end of a socket pair; the test writes the other end.
struct Pair {
    // The struct owns and closes only this end; the other descriptor is handed to the session's
    // ConnectionIO. The destructor body runs before the members are destroyed, so this end closes
    // while the session still exists.
    int peer = -1;
    std::unique_ptr<ReceiveSession> session;
    Pair()
    {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        peer = fds[1];
        // The default ReceiverLink has no receiver behind it, so only session methods that manage
        // without one can be used here. The limit of half a second is what ends the cases in which
        // the peer stays silent.
        session = std::make_unique<ReceiveSession>(std::make_shared<ConnectionIO>(fds[0]), ReceiverLink(),
                                                   ReceiverTimeLimits{.read = 500ms, .decision = 500ms},
                                                   QStringLiteral("an unknown address"));
    }
    ~Pair() { ::close(peer); }
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

} // namespace

// No state passes from one slot to another: each builds its own records, Fixture, Pair or
// temporary folder, so a slot can be run alone. QtTest runs a slot once for each row that its
// "_data" partner adds.
class TestReceiverRecords : public QObject {
    Q_OBJECT
private slots:
    void summary_data();
    void summary();
    void receivedFileEquality();
    void peerInfoJson();
    void peerInfoReading_data();
    void peerInfoReading();
    void receiptReading();
    void hexDigest();
    void freeSpace_data();
    void freeSpace();
    void timeoutRace();
    void batchAnswersOverTime();
    void receiveBody_data();
    void receiveBody();
    void receiveBodyNeverReplaces();
    void readBody();
    void linkWithoutReceiver();
};

void TestReceiverRecords::summary_data()
{
    QTest::addColumn<std::optional<QString>>("sender");
    QTest::addColumn<std::optional<qint64>>("count");
    QTest::addColumn<QString>("text");
    QTest::newRow("alone") << std::optional<QString>() << std::optional<qint64>() << "A nearby device wants to send report.pdf.";
    QTest::newRow("batch") << std::optional<QString>("Office laptop") << std::optional<qint64>(3)
                           << "Office laptop wants to send 3 files.";
    // Only a real batch is described by its size. Counts of 1, 0 and -2 give the wording that
    // names the file, so a senseless count from a peer never reaches the user's prompt.
    for (const qint64 count : {1, 0, -2})
        QTest::addRow("count %lld", count) << std::optional<QString>("Office laptop") << std::optional<qint64>(count)
                                           << "Office laptop wants to send report.pdf.";
}

void TestReceiverRecords::summary()
{
    QFETCH(std::optional<QString>, sender);
    QFETCH(std::optional<qint64>, count);
    QFETCH(QString, text);
    IncomingTransfer transfer;
    transfer.senderID = QStringLiteral("p");
    transfer.senderName = sender;
    transfer.filename = QStringLiteral("report.pdf");
    transfer.batchCount = count;
    QCOMPARE(transfer.summary(), text);
}

void TestReceiverRecords::receivedFileEquality()
{
    ReceivedFile a{QUrl::fromLocalFile(QStringLiteral("/r/a.txt")), QStringLiteral("a.txt"), QStringLiteral("a.txt"), 3,
                   std::nullopt, QStringLiteral("p"), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    ReceivedFile b = a;
    QVERIFY(a == b);
    QVERIFY(!a.wasRenamed());
    // Changing savedAs alone must be enough for both results: the records stop being equal, and
    // a.txt stored as a-2.txt counts as renamed.
    b.savedAs = QStringLiteral("a-2.txt");
    QVERIFY(a != b);
    QVERIFY(b.wasRenamed());
}

void TestReceiverRecords::peerInfoJson()
{
    const PeerInfo info(1, QStringLiteral("id"), QStringLiteral("Studio"), QStringLiteral("Ferrolink"), std::nullopt,
                        QStringLiteral("macos"), {}, std::nullopt, std::nullopt, QStringLiteral("prompt"));
    const QJsonObject json = info.toJson();
    // QJsonObject returns its keys sorted, hence this order. The three fields given as
    // std::nullopt are left out rather than written as null, while the empty accepts list is still
    // written, because a reader refuses a body without it.
    QCOMPARE(json.keys(), (QStringList{"acceptMode", "accepts", "app", "id", "name", "platform", "protocol"}));
    QCOMPARE(json.value(QLatin1StringView("accepts")).toArray().size(), 0);
    QVERIFY(info.asksBeforeAccepting());
    QCOMPARE(PeerInfo::fromJson(json), info);
    PeerInfo full = info;
    full.accepts = QStringList{QStringLiteral("image/*"), QStringLiteral(".pdf")};
    full.maxFileSize = 9007199254740993; // above 2^53: must stay exact
    full.maxBatchFiles = 20;
    // The comparison is case-sensitive: "prompt" means the peer asks first, "Prompt" does not.
    full.acceptMode = QStringLiteral("Prompt");
    QVERIFY(!full.asksBeforeAccepting());
    // This round trip goes through JSON text, not only through the object, so writer and parser
    // must both keep maxFileSize as a whole number. Held as a double, 9007199254740993 would come
    // back as 9007199254740992.
    QCOMPARE(PeerInfo::fromJson(QJsonDocument(full.toJson()).toJson()), full);
    QCOMPARE(full.acceptPolicy(), AcceptPolicy::parsing(QStringLiteral("image/*,.pdf")));
}

void TestReceiverRecords::peerInfoReading_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("readable");
    // Has no braces, so that each row can add its own tail and close the object itself.
    const QByteArray base = R"("protocol":1,"id":"i","name":"n","app":"a")";
    QTest::newRow("required only") << "{" + base + R"(,"accepts":[]})" << true;
    QTest::newRow("unknown keys") << "{" + base + R"(,"accepts":[],"extra":true})" << true;
    QTest::newRow("no accepts") << "{" + base + "}" << false;
    QTest::newRow("protocol as text") << QByteArray(R"({"protocol":"1","id":"i","name":"n","app":"a","accepts":[]})") << false;
    QTest::newRow("size as text") << "{" + base + R"(,"accepts":[],"maxFileSize":"5"})" << false;
    QTest::newRow("largest size") << "{" + base + R"(,"accepts":[],"maxFileSize":9223372036854775807})" << true;
    // One more than the largest qint64. Qt's JSON parser keeps a whole number that does not fit as
    // a double, and the reader must refuse that instead of clamping it to the value the row above
    // accepts.
    QTest::newRow("size past 64 bits") << "{" + base + R"(,"accepts":[],"maxFileSize":9223372036854775808})" << false;
    QTest::newRow("size far past 64 bits") << "{" + base + R"(,"accepts":[],"maxFileSize":1e30})" << false;
}

void TestReceiverRecords::peerInfoReading()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, readable);
    QCOMPARE(PeerInfo::fromJson(body).has_value(), readable);
}

void TestReceiverRecords::receiptReading()
{
    const UploadReceipt receipt{true, QStringLiteral("a b.txt"), 12};
    QCOMPARE(UploadReceipt::fromJson(QJsonDocument(receipt.toJson()).toJson()), receipt);
    // The byte count is missing. The whole receipt is then unreadable; it does not turn into one
    // with a count of zero.
    QCOMPARE(UploadReceipt::fromJson(QByteArray(R"({"accepted":true,"savedAs":"x"})")), std::nullopt);
}

void TestReceiverRecords::hexDigest()
{
    const QByteArray digest = QCryptographicHash::hash("abc", QCryptographicHash::Sha256);
    const QStringList texts = ReceiveSession::hexDigest(digest);
    QCOMPARE(texts.size(), 32);
    QCOMPARE(texts.first(), QStringLiteral("ba"));
    QCOMPARE(texts.join(QString()), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // A byte below 0x10 keeps its leading zero, so 0x0f gives "0f" and the joined text has two
    // characters for each byte. The explicit length is needed because the literal begins with a
    // zero byte, where a C string would already end.
    QCOMPARE(ReceiveSession::hexDigest(QByteArray("\x00\x0f", 2)), (QStringList{"00", "0f"}));
}

void TestReceiverRecords::freeSpace_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<std::optional<qint64>>("available");
    QTest::addColumn<bool>("passes");
    const std::optional<qint64> hundred = 100 * MiB;
    // Together with the next row this fixes the margin at 32 MiB, which must be exceeded. Of 100
    // MiB, a file of 68 MiB less one byte leaves 32 MiB and one byte and passes; a file of exactly
    // 68 MiB leaves 32 MiB and is refused.
    QTest::newRow("one byte under") << 68 * MiB - 1 << hundred << true;
    QTest::newRow("exactly at the margin") << 68 * MiB << hundred << false;
    QTest::newRow("unknown capacity") << 68 * MiB << std::optional<qint64>() << true;
    // Adding the margin to this count would overflow qint64, so the check has to reach its refusal
    // without that sum.
    QTest::newRow("largest count") << std::numeric_limits<qint64>::max() << std::optional<qint64>(std::numeric_limits<qint64>::max())
                                   << false;
}

void TestReceiverRecords::freeSpace()
{
    QFETCH(qint64, bytes);
    QFETCH(std::optional<qint64>, available);
    QFETCH(bool, passes);
    bool passed = true;
    try {
        NearcastReceiver::checkFreeSpace(bytes, available);
    } catch (const NearcastError &error) {
        QCOMPARE(error, NearcastError::insufficientStorage());
        passed = false;
    }
    QCOMPARE(passed, passes);
    QVERIFY(NearcastReceiver::availableCapacity(QDir::tempPath()).has_value());
    // A folder that does not exist gives no capacity, not zero. By the "unknown capacity" row
    // above, checkFreeSpace lets such a transfer pass.
    QCOMPARE(NearcastReceiver::availableCapacity(QStringLiteral("/no/such/folder")), std::nullopt);
}

void TestReceiverRecords::timeoutRace()
{
    // The operation's value and its own error pass through; a wait that reaches the deadline
    // ends the race with the time-out.
    QCOMPARE(Nearcast::withTimeout(30s, [](Nearcast::Deadline) { return 7; }), 7);
    // The lambda needs its explicit return type: a body that only throws would be deduced as void.
    QVERIFY_THROWS_EXCEPTION(NearcastError, Nearcast::withTimeout(30s, [](Nearcast::Deadline) -> int {
                                 throw NearcastError::truncated();
                             }));
    Pair pair;
    // Nothing is buffered and the peer writes nothing, so the one missing byte is waited for until
    // the session's read limit of 500 ms runs out.
    QVERIFY_THROWS_EXCEPTION(Nearcast::TimeoutError, pair.session->readBody(1, {}));
    // A negative limit is no limit at all, not an endless one.
    ConnectionIO quiet(::dup(pair.peer));
    // The session never writes to its peer, so this read has nothing to return. The deadline has
    // passed before the read begins, and it must end with the time-out instead of waiting for
    // data.
    QVERIFY_THROWS_EXCEPTION(Nearcast::TimeoutError, Nearcast::withTimeout(-5s, [&](Nearcast::Deadline deadline) {
                                 return quiet.receiveChunk(1, deadline);
                             }));
}

void TestReceiverRecords::batchAnswersOverTime()
{
    Fixture fixture([](NearcastConfig &config) { config.acceptMode = PeerAcceptMode::prompt; });
    NearcastReceiver &receiver = *fixture.receiver;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1765533600, Qt::UTC);
    // The clock reads the local variable by reference, so moving `now` forward ages the stored
    // answers without any real waiting.
    receiver.setClock([&] { return now; });
    int asked = 0;
    bool answer = false;
    receiver.onTransferProposed = [&](IncomingTransfer, std::stop_token) -> QCoro::Task<bool> {
        ++asked;
        co_return answer;
    };
    const auto decide = [&](std::optional<QString> batch) {
        IncomingTransfer transfer;
        transfer.senderID = QStringLiteral("p");
        transfer.batchID = batch;
        bool result = false;
        // Only a coroutine can co_await, so the call is wrapped in one, and waitFor runs the event
        // loop until it finishes. The lambda is a temporary whose captures the coroutine uses
        // while it runs; keeping everything in one expression keeps it alive long enough.
        QCoro::waitFor([&]() -> QCoro::Task<> { result = co_await receiver.decideBatch(transfer); }());
        return result;
    };

    QCOMPARE(decide(QStringLiteral("B")), false);
    answer = true;
    now = now.addSecs(299);
    QCOMPARE(decide(QStringLiteral("B")), false); // the refusal is reused
    QCOMPARE(asked, 1);
    // An answer counts from when it was given, not from when it was last used. Had the reuse at
    // 299 s renewed it, it would be one second old here and the refusal would be returned again.
    now = now.addSecs(1);
    QCOMPARE(decide(QStringLiteral("B")), true); // 300 s: asked again
    QCOMPARE(asked, 2);
    QCOMPARE(receiver.batchDecisions().value(QStringLiteral("B")), (NearcastReceiver::BatchDecision{true, now}));

    // Without a batch every file is asked about and nothing is kept.
    QCOMPARE(decide(std::nullopt), true);
    QCOMPARE(decide(std::nullopt), true);
    QCOMPARE(asked, 4);
    QCOMPARE(receiver.batchDecisions().size(), 1);

    // Storing a new answer prunes the old ones.
    now = now.addSecs(400);
    // The answer for B is now 400 s old, past the 300 s for which an answer is reused, so storing
    // the one for C removes it.
    QCOMPARE(decide(QStringLiteral("C")), true);
    QCOMPARE(receiver.batchDecisions().keys(), QStringList{QStringLiteral("C")});

    receiver.stop();
    QVERIFY(receiver.batchDecisions().isEmpty());

    // Auto mode accepts without asking or keeping anything.
    NearcastConfig automatic = receiver.config();
    automatic.acceptMode = PeerAcceptMode::automatic;
    receiver.update(automatic);
    QCOMPARE(decide(QStringLiteral("D")), true);
    // Two questions for B, two without a batch and one for C make five; D added none.
    QCOMPARE(asked, 5);
    QVERIFY(receiver.batchDecisions().isEmpty());
}

void TestReceiverRecords::receiveBody_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QByteArray>("buffered");
    QTest::addColumn<QByteArray>("later"); // written by the peer after the call starts
    QTest::addColumn<bool>("ends");        // the peer ends its stream after `later`
    QTest::addColumn<QString>("failure");  // empty: saved; else the wire code
    QTest::addColumn<QByteArray>("saved");

    QTest::newRow("empty") << qint64(0) << QByteArray() << QByteArray() << false << "" << QByteArray();
    QTest::newRow("all with the head") << qint64(5) << QByteArray("hello") << QByteArray() << false << "" << QByteArray("hello");
    QTest::newRow("surplus with the head") << qint64(3) << QByteArray("hello") << QByteArray() << false << ""
                                           << QByteArray("hel");
    QTest::newRow("surplus in a read") << qint64(4) << QByteArray("he") << QByteArray("llo!") << false << ""
                                       << QByteArray("hell");
    QTest::newRow("one byte short") << qint64(6) << QByteArray("he") << QByteArray("llo") << true << "truncated"
                                    << QByteArray();
    // The same five of six bytes as in the row above, but the stream stays open. Only the read
    // limit can end this wait, so the failure is a time-out and not a truncation.
    QTest::newRow("peer goes quiet") << qint64(6) << QByteArray("he") << QByteArray("llo") << false << "timeout"
                                     << QByteArray();
}

void TestReceiverRecords::receiveBody()
{
    QFETCH(qint64, length);
    QFETCH(QByteArray, buffered);
    QFETCH(QByteArray, later);
    QFETCH(bool, ends);
    QFETCH(QString, failure);
    QFETCH(QByteArray, saved);

    QTemporaryDir dir;
    Pair pair;
    // These bytes wait in the socket when receiveBody is called. They therefore reach it through a
    // read, unlike `buffered`, which stands for what arrived together with the head.
    sendAll(pair.peer, later);
    if (ends)
        ::shutdown(pair.peer, SHUT_WR);
    const QByteArray expected = saved.isEmpty() && failure.isEmpty() ? QByteArray() : saved;
    // In the failing rows this is the digest of no bytes, but they end as truncated or timed out,
    // so a checksum mismatch is not what they test.
    const QString checksum = QString::fromLatin1(QCryptographicHash::hash(expected, QCryptographicHash::Sha256).toHex());
    QString outcome;
    try {
        const auto written = pair.session->receiveBody(length, buffered, checksum, dir.path(), QStringLiteral("f.txt"));
        QCOMPARE(written.savedAs, QStringLiteral("f.txt"));
        QCOMPARE(readFile(written.url.toLocalFile()), saved);
    } catch (const NearcastError &error) {
        // Both kinds of exception are turned into one word, so a single comparison covers every
        // row; an empty outcome means the file was saved.
        outcome = error.code();
    } catch (const Nearcast::TimeoutError &) {
        outcome = QStringLiteral("timeout");
    }
    QCOMPARE(outcome, failure);
    // Holds for success and failure alike: a finished file has left the staging folder and a
    // partial one has been removed. Hidden entries are listed too, so that a leftover with a
    // dotted name is not missed.
    QCOMPARE(QDir(dir.filePath(QStringLiteral(".incoming"))).entryList(QDir::Files | QDir::Hidden), QStringList());
    if (!failure.isEmpty())
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
}

void TestReceiverRecords::receiveBodyNeverReplaces()
{
    QTemporaryDir dir;
    QFile existing(dir.filePath(QStringLiteral("f.txt")));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("old");
    existing.close();
    Pair pair;
    // The bytes do not match this checksum, so nothing may be kept. That the next call still gets
    // f-2.txt, not f-3.txt, shows that the failed attempt left no file under that name.
    QVERIFY_THROWS_EXCEPTION(NearcastError, pair.session->receiveBody(3, "new", QStringLiteral("0000"), dir.path(),
                                                                       QStringLiteral("f.txt")));
    const auto written = pair.session->receiveBody(3, "new", std::nullopt, dir.path(), QStringLiteral("f.txt"));
    QCOMPARE(written.savedAs, QStringLiteral("f-2.txt"));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("f.txt"))), QByteArray("old"));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("f-2.txt"))), QByteArray("new"));
}

void TestReceiverRecords::readBody()
{
    Pair pair;
    QCOMPARE(pair.session->readBody(3, "abcdef"), QByteArray("abc")); // no read needed
    sendAll(pair.peer, "defgh");
    // The "def" cut off by the first call is gone; these three bytes come from the socket. With
    // "a" already there, only three of the five bytes sent are needed.
    QCOMPARE(pair.session->readBody(4, "a"), QByteArray("adef"));
    ::shutdown(pair.peer, SHUT_WR);
    // At most "gh" is left before the end of the stream, so "x" cannot grow to ten bytes. The end
    // of the stream gives a NearcastError, where silence would give a TimeoutError.
    QVERIFY_THROWS_EXCEPTION(NearcastError, pair.session->readBody(10, "x"));
}

void TestReceiverRecords::linkWithoutReceiver()
{
    const ReceiverLink link;
    QVERIFY(link.isGone());
    // The function would return 1, so the exception shows that a link without a receiver does not
    // produce a result.
    QVERIFY_THROWS_EXCEPTION(ReceiverLink::Gone, link.call<int>([](NearcastReceiver &) { return 1; }));
    // The asynchronous call must fail the same way, with Gone and not with a time-out, although
    // its deadline is still ten seconds off.
    QVERIFY_THROWS_EXCEPTION(ReceiverLink::Gone,
                             link.callAsync<bool>([](NearcastReceiver &receiver) { return receiver.decideBatch({}); },
                                                  std::chrono::steady_clock::now() + 10s));
}

// Creates a QCoreApplication without a GUI, which the event loop behind QCoro::waitFor needs. The
// moc include after it is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestReceiverRecords)
#include "tst_receiver_records.moc"
