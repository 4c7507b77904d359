// Uploads to a real receiver on 127.0.0.1, sent by curl: checks, refusals, checksums, staging,
// free names, signed requests and the user's decisions.

#include "../receiver_support/ReceiverHarness.h"

#include "OrvoNearcast/FilenameSanitizer.h"
#include "OrvoNearcast/NearcastReceiver/UploadReceipt.h"
#include "OrvoNearcast/PairingAuthenticator.h"
#include "OrvoNearcast/PairingSecret.h"

#include <QCoroTimer>
#include <QCryptographicHash>

using namespace ReceiverHarness;
using namespace std::chrono_literals;

namespace {

// Gives the digest as 64 lower-case hex digits, the form the checksum rows put in
// X-Nearcast-SHA256. An empty array has a digest too, so sha256({}) is a valid checksum for an
// empty body.
QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The curl arguments of an upload; later headers of the same name replace earlier ones, and
// "Name:" leaves a header out.
QStringList uploadArguments(const Fixture &fixture, const QString &source, const QStringList &headers)
{
    // These defaults describe a request that the receiver accepts, so a test names just the header
    // it wants to spoil. An empty "Expect" ends up as "Expect:", which stops curl from announcing
    // a large body and waiting for a 100 Continue before sending it.
    QMap<QString, QString> byName{
        {QStringLiteral("Expect"), QString()},
        {QStringLiteral("Content-Type"), QStringLiteral("text/plain")},
        {QStringLiteral("X-Nearcast-Sender-Id"), QStringLiteral("peer-a")},
        {QStringLiteral("X-Nearcast-Sender-Name"), QStringLiteral("Office%20laptop")},
        {QStringLiteral("X-Nearcast-Auth"), PairingAuthenticator::sharedKeyHeaderValue(psk)},
    };
    // The split is at the first colon, so values may contain colons themselves. Names are compared
    // with case, so an override has to be spelled exactly as the default above; "content-type: x"
    // would add a second header rather than replace the first.
    for (const QString &header : headers) {
        const qsizetype colon = header.indexOf(u':');
        byName.insert(header.left(colon), header.sliced(colon + 1).trimmed());
    }
    // With --data-binary and '@', curl posts the file's bytes unchanged. Plain --data would strip
    // line breaks, and sizes and checksums would no longer match.
    QStringList arguments{fixture.url(QStringLiteral("/upload")), QStringLiteral("--data-binary"), u'@' + source};
    // curl knows three forms: "Name: value" sends the header, "Name:" removes it, and "Name;"
    // sends it with an empty value. An empty value normally means removal; X-Nearcast-SHA256 is
    // the exception, so that "X-Nearcast-SHA256:" in a test reaches the receiver as a present but
    // empty checksum.
    for (auto it = byName.cbegin(); it != byName.cend(); ++it) {
        arguments << QStringLiteral("-H");
        arguments << (it.value().isEmpty() && it.key() != QStringLiteral("X-Nearcast-SHA256")
                          ? it.key() + u':'
                          : (it.value().isEmpty() ? it.key() + u';' : it.key() + QStringLiteral(": ") + it.value()));
    }
    return arguments;
}

// Writes the contents to a source file, posts it with curl and returns once the receiver has no
// session left. Tests can therefore look at callbacks, staging and lastError() straight after the
// call. The name goes into the header as given, so callers percent-encode it themselves.
Reply send(const Fixture &fixture, const QString &name, const QByteArray &contents, QStringList headers = {})
{
    // Prepended rather than appended, because later headers win: a caller that passes its own
    // X-Nearcast-Filename overrides the name.
    headers.prepend(QStringLiteral("X-Nearcast-Filename: ") + name);
    const Reply reply = curl(uploadArguments(fixture, fixture.source(QStringLiteral("body"), contents), headers));
    // The failure report follows the reply: the request is over once its session has ended.
    if (!fixture.idle())
        qFatal("a session did not end");
    // Reached with the receiver idle. The check above uses qFatal because QVERIFY returns without
    // a value and cannot be used in a function that returns a Reply; it ends the whole test
    // program, not just the current test.
    return reply;
}

void limitsAndPolicy(NearcastConfig &config)
{
    config.maxFileSize = 1000;
    config.accepts = AcceptPolicy::parsing(QStringLiteral("text/*,.bin"));
}

// A file that cannot be opened reads as empty, so a comparison with non-empty contents fails. For
// an empty body this proves nothing by itself, which is why upload() also compares the list of
// received names.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

} // namespace

// Each test builds its own Fixture, so receiver, folders and remembered decisions start afresh for
// every test and every data row. Callbacks capture locals of the test by reference; those locals
// must stay valid while the receiver can still call back.
class TestReceiverUpload : public QObject {
    Q_OBJECT
private slots:
    void upload_data();
    void upload();
    void takenNameGetsNextFreeName();
    void signedUploadSkipsDecisionOnce();
    void decisions();
    void decisionTimesOut();
    void notAccepting();
    void freeSpace_data();
    void freeSpace();
    void largeUploadStreams();
    void senderGoneBeforeReceipt();
    void receiverDestroyedDuringDecision();
    void stagingFolderUnusable();
};

// One row per outcome of a single upload. For status 200 the message column is ignored and savedAs
// is compared; for other statuses the message is compared with both the reply and lastError(),
// except for 401, where lastError() has to stay unset.
void TestReceiverUpload::upload_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("savedAs"); // empty: nothing saved

    const QByteArray hello("hello, nearby");
    const QString ok;
    QTest::newRow("shared key") << "notes.txt" << hello << QStringList{} << 200 << ok << "notes.txt";
    QTest::newRow("checksum") << "notes.txt" << hello << QStringList{"X-Nearcast-SHA256: " + sha256(hello)} << 200 << ok
                              << "notes.txt";
    QTest::newRow("checksum upper case")
        << "notes.txt" << hello << QStringList{"X-Nearcast-SHA256: " + sha256(hello).toUpper()} << 200 << ok << "notes.txt";
    // The body itself is acceptable here, so the 422 comes from comparing digests after the data
    // has arrived. upload() then checks that neither the staging folder nor the receive folder
    // keeps the discarded file.
    QTest::newRow("wrong checksum") << "notes.txt" << hello << QStringList{"X-Nearcast-SHA256: " + sha256("other")} << 422
                                    << "Checksum did not match; the file was discarded." << "";
    // A checksum header that is present but empty counts as a mismatch, not as "no checksum
    // given"; the first row, which has no such header, succeeds with the same body.
    QTest::newRow("empty checksum") << "notes.txt" << hello << QStringList{"X-Nearcast-SHA256:"} << 422
                                    << "Checksum did not match; the file was discarded." << "";
    QTest::newRow("empty body with checksum")
        << "empty.txt" << QByteArray() << QStringList{"X-Nearcast-SHA256: " + sha256({})} << 200 << ok << "empty.txt";
    QTest::newRow("at the size limit") << "full.txt" << QByteArray(1000, 'x') << QStringList{} << 200 << ok << "full.txt";
    QTest::newRow("too large") << "big.txt" << QByteArray(1001, 'x') << QStringList{} << 413
                               << "File exceeds the 1000-byte limit." << "";
    // Breaks both rules at once, 1001 bytes and a refused type. The expected 413 fixes the order
    // of the checks: size first, then type.
    QTest::newRow("too large comes before type") << "big.zip" << QByteArray(1001, 'x')
                                                 << QStringList{"Content-Type: application/zip"} << 413
                                                 << "File exceeds the 1000-byte limit." << "";
    QTest::newRow("refused type") << "a.zip" << hello << QStringList{"Content-Type: application/zip"} << 415
                                  << "Recipient does not accept application/zip." << "";
    // "Content-Type:" makes curl leave the header out altogether, so the receiver has no type to
    // name and uses the general wording.
    QTest::newRow("refused, no type") << "a.zip" << hello << QStringList{"Content-Type:"} << 415
                                      << "Recipient does not accept this file type." << "";
    QTest::newRow("extension rule") << "blob.bin" << hello << QStringList{"Content-Type: application/octet-stream"} << 200
                                    << ok << "blob.bin";
    QTest::newRow("percent-encoded name") << "my%20report.txt" << hello << QStringList{} << 200 << ok << "my report.txt";
    // The "*" stands for a name that upload() works out with FilenameSanitizer. The encoded
    // slashes decode to "../../evil.txt", and the upload is accepted under a cleaned name instead
    // of being refused.
    QTest::newRow("name leaving the folder") << "..%2F..%2Fevil.txt" << hello << QStringList{} << 200 << ok << "*";
    QTest::newRow("unusable name") << ".." << hello << QStringList{} << 400 << "Unusable filename." << "";
    // "%zz" is not a valid percent escape, so no name can be decoded and the request ends like the
    // ".." row.
    QTest::newRow("undecodable name") << "bad%zz.txt" << hello << QStringList{} << 400 << "Unusable filename." << "";
    QTest::newRow("no sender") << "notes.txt" << hello << QStringList{"X-Nearcast-Sender-Id:"} << 400
                               << "Missing X-Nearcast-Sender-Id." << "";
    // Given this header, curl sends the body in chunks and without a Content-Length, so the
    // receiver cannot know the size beforehand.
    QTest::newRow("chunked") << "notes.txt" << hello << QStringList{"Transfer-Encoding: chunked"} << 400
                             << "Chunked transfer encoding is not supported; send Content-Length." << "";
    QTest::newRow("wrong key") << "notes.txt" << hello << QStringList{"X-Nearcast-Auth: not-the-key"} << 401
                               << "Authentication failed." << "";
    QTest::newRow("no key") << "notes.txt" << hello << QStringList{"X-Nearcast-Auth:"} << 401 << "Authentication failed."
                            << "";
}

// Runs one row: a single upload against a fresh receiver, then a comparison of everything that the
// outcome touches, namely the reply, the folders, the two callbacks and lastError().
void TestReceiverUpload::upload()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, headers);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(QString, savedAs);

    Fixture fixture(limitsAndPolicy);
    QList<ReceivedFile> files;
    QList<NearcastError> failures;
    // The callbacks are set before start(), so no request can arrive while they are missing.
    fixture.receiver->onFileReceived = [&](const ReceivedFile &file) { files.append(file); };
    fixture.receiver->onTransferFailed = [&](const NearcastError &error) { failures.append(error); };
    QVERIFY(fixture.start() != 0);

    const Reply reply = send(fixture, name, body, headers);
    QCOMPARE(reply.status, status);
    QVERIFY(fixture.idle());
    // Holds for refused and accepted uploads alike: a finished file has left the staging folder,
    // and a failed one has been removed from it.
    QVERIFY2(fixture.staged().isEmpty(), qPrintable(fixture.staged().join(u' ')));

    if (status != 200) {
        QCOMPARE(reply.message(), message);
        QVERIFY(fixture.received().isEmpty());
        QVERIFY(files.isEmpty());
        // Failed authentication is answered but not reported: a stranger with a wrong key must not
        // cause a failure message for the user. The other refusals in the table give exactly one
        // report with the same text as the reply.
        if (status == 401) {
            QVERIFY(failures.isEmpty());
            QCOMPARE(fixture.receiver->lastError(), std::nullopt);
        } else {
            QCOMPARE(failures.size(), 1);
            QCOMPARE(fixture.receiver->lastError(), message);
        }
        return;
    }

    // QFETCH made a local copy, so replacing the placeholder leaves the table row as it is. The
    // slash check that follows also covers the computed name.
    if (savedAs == u'*')
        savedAs = FilenameSanitizer::sanitizePercentEncoded(name);
    QVERIFY(!savedAs.contains(u'/'));
    // The receipt has to agree with the disk and with the callback: one name and one byte count
    // are compared in all three places.
    const std::optional<UploadReceipt> receipt = UploadReceipt::fromJson(reply.body);
    QVERIFY(receipt);
    QCOMPARE(*receipt, (UploadReceipt{true, savedAs, body.size()}));
    QCOMPARE(fixture.received(), QStringList{savedAs});
    QCOMPARE(readFile(fixture.fileIn(savedAs)), body);
    QCOMPARE(files.size(), 1);
    QCOMPARE(files[0].url, QUrl::fromLocalFile(fixture.fileIn(savedAs)));
    QCOMPARE(files[0].savedAs, savedAs);
    QCOMPARE(files[0].byteCount, body.size());
    QCOMPARE(files[0].senderID, QStringLiteral("peer-a"));
    // The header carried "Office%20laptop"; the receiver hands on the decoded name.
    QCOMPARE(files[0].senderName, QStringLiteral("Office laptop"));
    QVERIFY(failures.isEmpty());
    // Nothing escaped the receive folder.
    QCOMPARE(QDir(fixture.m_dir.path()).entryList({QStringLiteral("evil*")}), QStringList());
}

// A name already in the folder is never overwritten. With notes.txt present, the first upload
// becomes notes-2.txt and the second, finding both taken, notes-3.txt. Counting starts at 2
// because the unnumbered file is the first.
void TestReceiverUpload::takenNameGetsNextFreeName()
{
    Fixture fixture;
    QList<ReceivedFile> files;
    fixture.receiver->onFileReceived = [&](const ReceivedFile &file) { files.append(file); };
    fixture.start();
    QDir().mkpath(fixture.folder());
    QFile existing(fixture.fileIn(QStringLiteral("notes.txt")));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("keep me");
    existing.close();

    QCOMPARE(send(fixture, QStringLiteral("notes.txt"), "first").status, 200);
    const Reply second = send(fixture, QStringLiteral("notes.txt"), "second");
    QCOMPARE(second.status, 200);
    // The sender learns the new name from its receipt; it asked for notes.txt both times.
    QCOMPARE(UploadReceipt::fromJson(second.body)->savedAs, QStringLiteral("notes-3.txt"));

    QCOMPARE(readFile(fixture.fileIn(QStringLiteral("notes.txt"))), QByteArray("keep me"));
    QCOMPARE(readFile(fixture.fileIn(QStringLiteral("notes-2.txt"))), QByteArray("first"));
    QCOMPARE(readFile(fixture.fileIn(QStringLiteral("notes-3.txt"))), QByteArray("second"));
    QCOMPARE(files.size(), 2);
    QVERIFY(files[0].wasRenamed());
    QCOMPARE(files[0].requestedName, QStringLiteral("notes.txt"));
    QCOMPARE(files[0].savedAs, QStringLiteral("notes-2.txt"));
}

// A valid signature from a paired peer stands in for the user's consent, once. The handler refuses
// everything, so a 200 can come about just by skipping it, and the counter shows which requests
// reached it.
void TestReceiverUpload::signedUploadSkipsDecisionOnce()
{
    const QString deviceKey = PairingSecret::randomToken();
    Fixture fixture([&](NearcastConfig &config) {
        // Prompt mode makes the receiver ask about ordinary uploads. The paired peer's key is
        // stored under the id "peer-b", the same id that the requests below sign with and send.
        config.acceptMode = PeerAcceptMode::prompt;
        config.pairedPeers->upsert(PairedPeer{QStringLiteral("peer-b"), deviceKey, QStringLiteral("Tablet"), std::nullopt,
                                              QDateTime::currentDateTimeUtc()});
    });
    int asked = 0;
    fixture.receiver->onTransferProposed = [&](IncomingTransfer, std::stop_token) -> QCoro::Task<bool> {
        ++asked;
        co_return false;
    };
    fixture.start();

    const QByteArray body("signed contents");
    const QString encodedName = QStringLiteral("holiday%20plan.txt");
    // The signature covers the peer, method, path, body size, file name and time. The name is
    // signed in its encoded form, "holiday%20plan.txt", exactly as it stands in the header;
    // signing the decoded name would give a different signature.
    const QString auth = PairingAuthenticator::signRequest(deviceKey, QStringLiteral("peer-b"), QStringLiteral("POST"),
                                                           QStringLiteral("/upload"), body.size(), encodedName,
                                                           QDateTime::currentDateTimeUtc());
    const QStringList headers{QStringLiteral("X-Nearcast-Auth: ") + auth, QStringLiteral("X-Nearcast-Sender-Id: peer-b")};
    const Reply first = send(fixture, encodedName, body, headers);
    QCOMPARE(first.status, 200);
    QCOMPARE(asked, 0);
    QCOMPARE(readFile(fixture.fileIn(QStringLiteral("holiday plan.txt"))), body);

    // The same signature again is a replay.
    QCOMPARE(send(fixture, encodedName, body, headers).status, 401);
    // A signature over other contents fails too, and uses up no nonce of its own.
    const QString forged = PairingAuthenticator::signRequest(deviceKey, QStringLiteral("peer-b"), QStringLiteral("POST"),
                                                             QStringLiteral("/upload"), body.size() + 1, encodedName,
                                                             QDateTime::currentDateTimeUtc());
    QCOMPARE(send(fixture, encodedName, body, {QStringLiteral("X-Nearcast-Auth: ") + forged}).status, 401);
    // An unsigned request of the same peer is asked about, and here refused.
    QCOMPARE(send(fixture, encodedName, body, {QStringLiteral("X-Nearcast-Sender-Id: peer-b")}).status, 403);
    // One question for four requests: the signed one skipped it, both 401 replies were given
    // before it, and the unsigned one, which carries the shared key, was asked about.
    QCOMPARE(asked, 1);
    QCOMPARE(fixture.received(), QStringList{QStringLiteral("holiday plan.txt")});
}

// Follows the user's answer through the receiver in prompt mode: what the proposal contains, how a
// refusal is reported, and how long an answer lasts. The steps build on each other, since the
// receiver remembers batch B1 from the first upload.
void TestReceiverUpload::decisions()
{
    Fixture fixture([](NearcastConfig &config) { config.acceptMode = PeerAcceptMode::prompt; });
    QList<IncomingTransfer> proposals;
    QList<NearcastError> failures;
    bool answer = false;
    // The transfer is taken by value because the coroutine suspends: a by-value parameter lives in
    // the coroutine's own frame until it finishes. "answer" is read after the pause, so it is the
    // value at that moment that counts.
    fixture.receiver->onTransferProposed = [&](IncomingTransfer transfer, std::stop_token) -> QCoro::Task<bool> {
        proposals.append(transfer);
        co_await QCoro::sleepFor(20ms); // answers later, as a user would
        co_return answer;
    };
    fixture.receiver->onTransferFailed = [&](const NearcastError &error) { failures.append(error); };
    fixture.start();

    const Reply declined = send(fixture, QStringLiteral("a.txt"), "aaa",
                                  {QStringLiteral("X-Nearcast-Batch: B1"), QStringLiteral("X-Nearcast-Batch-Index: 1"),
                                   QStringLiteral("X-Nearcast-Batch-Count: 3")});
    QCOMPARE(declined.status, 403);
    QCOMPARE(declined.error(), QStringLiteral("declined"));
    QCOMPARE(fixture.receiver->lastError(), QStringLiteral("The recipient declined this transfer."));
    QCOMPARE(failures, QList<NearcastError>{NearcastError::declined()});
    QCOMPARE(proposals.size(), 1);
    // The numbers at the end are the 3 bytes of "aaa", then index 1 and count 3 from the batch
    // headers. The summary speaks of 3 files although just one has been sent so far, as it uses
    // the announced count.
    QCOMPARE(proposals[0], (IncomingTransfer{QStringLiteral("B1"), QStringLiteral("peer-a"), QStringLiteral("Office laptop"),
                                             QStringLiteral("a.txt"), QStringLiteral("text/plain"), 3, 1, 3}));
    QCOMPARE(proposals[0].summary(), QStringLiteral("Office laptop wants to send 3 files."));

    // The refusal holds for the rest of the batch without asking again.
    answer = true;
    // The answer is now true, so a new question would have let this file in. The 403 and the
    // unchanged number of proposals show that the stored refusal of B1 decided it.
    QCOMPARE(send(fixture, QStringLiteral("b.txt"), "bbb", {QStringLiteral("X-Nearcast-Batch: B1")}).status, 403);
    QCOMPARE(proposals.size(), 1);
    // Another batch is asked about; malformed index and count reach the proposal as none.
    const Reply accepted = send(fixture, QStringLiteral("c.txt"), "ccc",
                                  {QStringLiteral("X-Nearcast-Batch: B2"), QStringLiteral("X-Nearcast-Batch-Index: 2a"),
                                   QStringLiteral("X-Nearcast-Batch-Count: three")});
    // "2a" and "three" do not make the upload fail. A number with trailing letters is dropped
    // whole, not read as 2.
    QCOMPARE(accepted.status, 200);
    QCOMPARE(proposals.size(), 2);
    QCOMPARE(proposals[1].batchIndex, std::nullopt);
    QCOMPARE(proposals[1].batchCount, std::nullopt);
    QCOMPARE(fixture.received(), QStringList{QStringLiteral("c.txt")});

    // Prompt mode without anybody to ask refuses.
    fixture.receiver->onTransferProposed = nullptr;
    // No batch header is sent, so no earlier answer can apply, and the refusal comes from the
    // missing handler alone.
    QCOMPARE(send(fixture, QStringLiteral("d.txt"), "ddd").status, 403);
}

// The handler needs 800 ms but the receiver waits 200 ms, so the sender gets its 408 while the
// question is still open. The question is not forgotten: its answer arrives later and is stored
// for batch L.
void TestReceiverUpload::decisionTimesOut()
{
    Fixture fixture([](NearcastConfig &config) { config.acceptMode = PeerAcceptMode::prompt; });
    fixture.receiver->onTransferProposed = [](IncomingTransfer, std::stop_token) -> QCoro::Task<bool> {
        co_await QCoro::sleepFor(800ms);
        co_return true;
    };
    fixture.start(ReceiverTimeLimits{.read = 5s, .decision = 200ms});

    const Reply reply = send(fixture, QStringLiteral("late.txt"), "late", {QStringLiteral("X-Nearcast-Batch: L")});
    QCOMPARE(reply.status, 408);
    QCOMPARE(reply.message(), QStringLiteral("The recipient did not respond in time."));
    QVERIFY(fixture.idle());
    QVERIFY(fixture.received().isEmpty());
    QVERIFY(fixture.staged().isEmpty());
    // The late answer still counts for the rest of its batch.
    QTRY_VERIFY_WITH_TIMEOUT(fixture.receiver->batchDecisions().contains(QStringLiteral("L")), 5000);
    // Asking again would take 800 ms and end in another 408. A 200 is therefore possible only with
    // the stored answer.
    QCOMPARE(send(fixture, QStringLiteral("late.txt"), "late", {QStringLiteral("X-Nearcast-Batch: L")}).status, 200);
}

void TestReceiverUpload::notAccepting()
{
    Fixture fixture;
    fixture.start();
    // Switched off after start(): the receiver still listens and answers, so the sender gets a
    // clear 503 rather than a refused connection.
    fixture.receiver->isAccepting = false;
    const Reply reply = send(fixture, QStringLiteral("a.txt"), "a");
    QCOMPARE(reply.status, 503);
    QCOMPARE(reply.error(), QStringLiteral("not_accepting"));
    QVERIFY(fixture.received().isEmpty());
}

// The lengths are text because they are pasted into a hand-written request header.
void TestReceiverUpload::freeSpace_data()
{
    QTest::addColumn<QByteArray>("length");
    // No volume here has these; the body is never read, so none is sent.
    QTest::newRow("2^62 bytes") << QByteArray("4611686018427387904");
    // This is 7 below the largest signed 64-bit value, 9223372036854775807. Adding a reserve of
    // more than 7 bytes to it would overflow, so the row checks that the space test still refuses
    // instead of wrapping to a negative number.
    QTest::newRow("within the margin of the largest count") << QByteArray("9223372036854775800");
}

void TestReceiverUpload::freeSpace()
{
    QFETCH(QByteArray, length);
    Fixture fixture;
    const quint16 port = fixture.start();
    // Written by hand because curl derives Content-Length from a real file. The request is
    // otherwise complete and carries the right key, so the missing space is what it fails on, and
    // the reply comes without a single body byte having been sent.
    const Reply reply = raw(port, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " + length
                                      + "\r\nX-Nearcast-Filename: huge.txt\r\nX-Nearcast-Sender-Id: p\r\nX-Nearcast-Auth: "
                                      + PairingAuthenticator::sharedKeyHeaderValue(psk).toLatin1() + "\r\n\r\n");
    QCOMPARE(reply.status, 507);
    QCOMPARE(reply.message(), QStringLiteral("Not enough free space on the recipient."));
    QVERIFY(fixture.received().isEmpty());
}

void TestReceiverUpload::largeUploadStreams()
{
    Fixture fixture;
    fixture.start();
    // 20 MiB plus 17 bytes, so the last block is a short one for any usual buffer size. The array
    // may start uninitialized because the loop fills every byte.
    QByteArray body(20 * 1024 * 1024 + 17, Qt::Uninitialized);
    // The bytes vary with their position, so lost or shifted data shows up: index 0 gives 0, and
    // index 1 gives 7919 >> 3 = 989, kept as 221 in one byte. The pattern repeats every 2048
    // bytes.
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char((i * 7919) >> 3);
    const Reply reply = send(fixture, QStringLiteral("big.bin"), body, {"X-Nearcast-SHA256: " + sha256(body)});
    QCOMPARE(reply.status, 200);
    QCOMPARE(UploadReceipt::fromJson(reply.body)->bytes, body.size());
    QVERIFY(readFile(fixture.fileIn(QStringLiteral("big.bin"))) == body);
    QVERIFY(fixture.staged().isEmpty());
}

// An upload counts as received once its body is complete, whether or not the sender is there to
// read the receipt. The client sends all 4 announced bytes and closes at once.
void TestReceiverUpload::senderGoneBeforeReceipt()
{
    Fixture fixture;
    QList<ReceivedFile> files;
    fixture.receiver->onFileReceived = [&](const ReceivedFile &file) { files.append(file); };
    const quint16 port = fixture.start();
    aside([port] {
        const int fd = connectTo(port);
        sendAll(fd, "POST /upload HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
                    "X-Nearcast-Filename: gone.txt\r\nX-Nearcast-Sender-Id: p\r\nX-Nearcast-Auth: "
                        + PairingAuthenticator::sharedKeyHeaderValue(psk).toLatin1() + "\r\n\r\nbody");
        ::close(fd);
        return true;
    });
    // There is no reply to wait for, so the callback is what shows the end of the transfer.
    QTRY_COMPARE_WITH_TIMEOUT(files.size(), 1, 10000);
    QVERIFY(fixture.idle());
    QCOMPARE(readFile(fixture.fileIn(QStringLiteral("gone.txt"))), QByteArray("body"));
}

// Destroys the receiver while a session waits for the user's answer. That must end the connection
// promptly, leave no files behind, and stay harmless when the answer arrives afterwards.
void TestReceiverUpload::receiverDestroyedDuringDecision()
{
    Fixture fixture([](NearcastConfig &config) { config.acceptMode = PeerAcceptMode::prompt; });
    bool asked = false;
    bool answered = false;
    fixture.receiver->onTransferProposed = [&asked, &answered](IncomingTransfer, std::stop_token) -> QCoro::Task<bool> {
        asked = true;
        co_await QCoro::sleepFor(500ms); // answers only after the receiver has gone
        answered = true;
        co_return true;
    };
    fixture.start();
    QProcess peer;
    QSignalSpy finished(&peer, &QProcess::finished);
    // curl runs beside the test here, because send() returns only after a reply and none can come
    // before the decision. Its own limit of 30 s is well above the waits below, so it cannot be
    // what ends the connection in time.
    peer.start(QStringLiteral("curl"),
               QStringList{QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("30")}
                   + uploadArguments(fixture, fixture.source(QStringLiteral("x"), "waiting"),
                                     {QStringLiteral("X-Nearcast-Filename: wait.txt")}));
    // The receiver may be destroyed only once the question is open; earlier, the test would miss
    // the state it is about.
    QTRY_VERIFY_WITH_TIMEOUT(asked, 10000);
    QCOMPARE(fixture.receiver->activeConnections(), qint64(1));

    // Destruction ends the session that waits for this thread instead of waiting for it.
    fixture.receiver.reset();
    QVERIFY(finished.wait(10000));
    QVERIFY(fixture.received().isEmpty());
    QVERIFY(fixture.staged().isEmpty());
    // The late "accept" finds no receiver and is dropped: nothing is received or staged.
    QTRY_VERIFY_WITH_TIMEOUT(answered, 10000);
    // Lets anything that the late answer has queued for this thread run before the folders are
    // checked again.
    QCoreApplication::processEvents();
    QVERIFY(fixture.received().isEmpty());
    QVERIFY(fixture.staged().isEmpty());
}

// Makes the staging folder impossible to create: a plain file already has its name. The upload has
// to end with a 500 and leave no partial file.
void TestReceiverUpload::stagingFolderUnusable()
{
    Fixture fixture;
    QList<NearcastError> failures;
    fixture.receiver->onTransferFailed = [&](const NearcastError &error) { failures.append(error); };
    fixture.start();
    QFile blocker(fixture.fileIn(QStringLiteral(".incoming"))); // a file where the staging folder goes
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const Reply reply = send(fixture, QStringLiteral("a.txt"), "contents");
    QCOMPARE(reply.status, 500);
    QCOMPARE(reply.error(), QStringLiteral("internal_error"));
    QVERIFY(!reply.message().isEmpty());
    QVERIFY(failures.isEmpty()); // file-system errors are answered, not reported
    // The blocker is the sole entry, so nothing of a.txt was written to the receive folder by
    // another way.
    QCOMPARE(fixture.received(), QStringList{QStringLiteral(".incoming")});
}

// Gives the tests an event loop without a display; timers, coroutines and QTRY checks need the
// loop.
QTEST_GUILESS_MAIN(TestReceiverUpload)
#include "tst_receiver_upload.moc"
