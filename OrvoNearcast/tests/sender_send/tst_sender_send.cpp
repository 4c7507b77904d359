/*
 * Sends files through NearcastSender to peers written for the test and checks both the requests on
 * the wire and the error the caller gets. ScriptedPeer answers from a function and records the
 * requests, while EndlessPeer misbehaves on one chosen path with replies that are endless,
 * trickled or only interim. A send asks for /info first and then makes one POST to /upload per
 * file, so a test picks the stage that goes wrong by the path it spoils. The timeout tests shorten
 * the sender's limits before they send, as the defaults run from half a minute to a week.
 */
#include "../sender_support/EndlessPeer.h"
#include "../sender_support/ScriptedPeer.h"

#include "../sender_support/Tasks.h"

#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/NearcastSender/NearcastSender.h"
#include "OrvoNearcast/PairedPeerStore.h"
#include "OrvoNearcast/PairingAuthenticator.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstring>

// Lets the enum travel through a QTest data column and back out by QFETCH.
Q_DECLARE_METATYPE(EndlessPeer::Framing)

using SenderTasks::failure;
using SenderTasks::wait;

namespace {

// Keeps pairing records in memory, so the tests leave nothing in the user's settings.
class MemoryStore : public PairedPeerStore {
public:
    QList<PairedPeer> peers;
    std::optional<PairedPeer> peer(const QString &id) const override
    {
        for (const PairedPeer &p : peers)
            if (p.id == id)
                return p;
        return std::nullopt;
    }
    QList<PairedPeer> all() const override { return peers; }
    // Removing the old record first keeps one entry per id; the new one goes to the front, so
    // all() lists the latest first.
    bool upsert(const PairedPeer &p) override
    {
        remove(p.id);
        peers.prepend(p);
        return true;
    }
    bool remove(const QString &id) override
    {
        peers.removeIf([&](const PairedPeer &p) { return p.id == id; });
        return true;
    }
    void removeAll() override { peers.clear(); }
};

// The empty accepts list sets no restriction: the batch test sends a text file and files of
// unknown type to this peer and they go through.
const QByteArray infoAll = "{\"protocol\":1,\"id\":\"peer-1\",\"name\":\"Desk\",\"app\":\"Notes\",\"accepts\":[],\"platform\":\"macos\",\"acceptMode\":\"auto\"}";

// The default device name has a typographic apostrophe and a space, neither of which can stand as
// it is in the encoded sender-name header. No key is set either, so the sender falls back to the
// built-in one that the batch test expects.
NearcastConfig makeConfig(const QString &device = QStringLiteral("Ana\u2019s Linux"))
{
    NearcastConfig config(QStringLiteral("Ferrolink"), {.deviceName = device,
                                                        .peerID = QStringLiteral("self-peer"),
                                                        .destinationDirectory = QDir::tempPath()});
    // Copies of a config share this store through the pointer, so a record added to the config is
    // also there for the sender made from it.
    config.pairedPeers = std::make_shared<MemoryStore>();
    return config;
}

// The id is always "peer-1", whatever txt holds, so that pairing records under that id match. An
// auth entry from the caller is kept, otherwise it becomes "psk".
DiscoveredPeer peerAt(quint16 port, QMap<QString, QString> txt = {})
{
    txt.insert(QStringLiteral("id"), QStringLiteral("peer-1"));
    if (!txt.contains(QStringLiteral("auth")))
        txt.insert(QStringLiteral("auth"), QStringLiteral("psk"));
    return *DiscoveredPeer::fromTxt(QStringLiteral("Desk - Notes"), PeerEndpoint::hostPort(QStringLiteral("127.0.0.1"), port), txt);
}

// The well-behaved peer. Its receipt repeats the decoded filename and the size of the body that
// arrived: "my%20notes.txt" with "hello" gives "my notes.txt" and 5. The name goes into the JSON
// unescaped, so test files need names without quotes or backslashes.
ScriptedPeer::Reply receiptFor(const ScriptedPeer::Request &request)
{
    if (request.path == "/info")
        return {200, infoAll};
    const QByteArray name = QByteArray::fromPercentEncoding(request.headers.value("x-nearcast-filename"));
    return {200, "{\"accepted\":true,\"savedAs\":\"" + name + "\",\"bytes\":" + QByteArray::number(request.body.size()) + "}"};
}

// The file is closed when f goes out of scope, so its content is on disk before the sender opens
// it. The caller's directory has to live until the send is over.
QUrl writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return QUrl::fromLocalFile(f.fileName());
}

} // namespace

class TestSenderSend : public QObject {
    Q_OBJECT
private slots:
    // Not even /info is asked for when there is nothing to send.
    void emptyListSendsNothing()
    {
        ScriptedPeer peer;
        NearcastSender sender(makeConfig());
        QCOMPARE(wait(sender.send(QList<QUrl>{}, peerAt(peer.port()))).size(), 0);
        QCOMPARE(peer.requests.size(), 0);
    }

    // Both rows spoil one TXT entry: an unknown auth mode, or a protocol version newer than this
    // sender speaks.
    void incompatiblePeersFailBeforeTheNetwork_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        QTest::newRow("auth token") << "auth" << "token"
                                    << "This peer requires an authentication mode this app does not support (token).";
        QTest::newRow("v2") << "v" << "2" << "Speaks Nearcast v2 \u2014 update this app.";
    }
    // The TXT record alone rules these peers out, so the request count must stay at zero.
    void incompatiblePeersFailBeforeTheNetwork()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, message);
        ScriptedPeer peer;
        NearcastSender sender(makeConfig());
        QTemporaryDir dir;
        const auto error = failure(sender.send({writeFile(dir, "a.txt", "a")}, peerAt(peer.port(), {{key, value}})));
        QVERIFY(error);
        QCOMPARE(error->message(), message);
        QCOMPARE(peer.requests.size(), 0);
    }

    void batchCarriesTheProtocolHeaders()
    {
        ScriptedPeer peer;
        peer.script = receiptFor;
        NearcastSender sender(makeConfig());
        QTemporaryDir dir;
        // 300000 bytes, enough that the body can't be expected to arrive in one piece; the
        // comparison further down shows that it is put together whole and in order.
        const QByteArray second(300000, 'x');
        // The three names each test something: a space that must be encoded, no extension at all,
        // and punctuation that must stay as it is. The last file is empty as well, so zero-length
        // uploads are covered too.
        const QList<QUrl> files = {writeFile(dir, "my notes.txt", "hello"), writeFile(dir, "README", second),
                                   writeFile(dir, "Plain-name_1.~x", QByteArray())};
        const QList<UploadReceipt> receipts = wait(sender.send(files, peerAt(peer.port())));
        QCOMPARE(receipts.size(), 3);
        QCOMPARE(receipts[0], (UploadReceipt{true, "my notes.txt", 5}));
        QCOMPARE(receipts[1].bytes, second.size());

        // One /info for the whole batch, then one upload per file.
        QCOMPARE(peer.requests.size(), 4);
        const ScriptedPeer::Request &info = peer.requests[0];
        QCOMPARE(info.method, "GET");
        QCOMPARE(info.path, "/info");
        QCOMPARE(info.headers.value("x-nearcast-auth"), "mura-quixotic-bramble");

        const QByteArray batch = peer.requests[1].headers.value("x-nearcast-batch");
        // A UUID without braces: 32 hex digits and 4 hyphens make 36 characters, in upper case.
        QCOMPARE(batch.size(), 36);
        QCOMPARE(batch, batch.toUpper());
        // Request 0 is /info, so i is both the position in the list and the batch index, which
        // counts from 1.
        for (int i = 1; i <= 3; ++i) {
            const ScriptedPeer::Request &r = peer.requests[i];
            QCOMPARE(r.method, "POST");
            QCOMPARE(r.path, "/upload");
            QCOMPARE(r.headers.value("x-nearcast-batch"), batch);
            QCOMPARE(r.headers.value("x-nearcast-batch-index"), QByteArray::number(i));
            QCOMPARE(r.headers.value("x-nearcast-batch-count"), "3");
            QCOMPARE(r.headers.value("x-nearcast-sender-id"), "self-peer");
            QCOMPARE(r.headers.value("x-nearcast-sender-name"), "Ana%E2%80%99s%20Linux");
            QCOMPARE(r.headers.value("x-nearcast-auth"), "mura-quixotic-bramble");
            // The digest is taken over the body as it arrived, so a difference between the bytes
            // hashed and the bytes sent would show here.
            QCOMPARE(r.headers.value("x-nearcast-sha256"),
                     QCryptographicHash::hash(r.body, QCryptographicHash::Sha256).toHex());
            QCOMPARE(r.headers.value("content-length"), QByteArray::number(r.body.size()));
        }
        QCOMPARE(peer.requests[1].headers.value("x-nearcast-filename"), "my%20notes.txt");
        QCOMPARE(peer.requests[1].headers.value("content-type"), "text/plain");
        QCOMPARE(peer.requests[1].body, "hello");
        // README has no extension to go by, so it gets the general type.
        QCOMPARE(peer.requests[2].headers.value("content-type"), "application/octet-stream");
        QCOMPARE(peer.requests[2].body, second);
        // Hyphen, underscore, dot and tilde are unreserved in URLs, so percent-encoding leaves
        // this name unchanged.
        QCOMPARE(peer.requests[3].headers.value("x-nearcast-filename"), "Plain-name_1.~x");
        // Even an empty file carries a checksum, the SHA-256 of zero bytes; the header is not
        // dropped for lack of content.
        QCOMPARE(peer.requests[3].headers.value("x-nearcast-sha256"),
                 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }

    // What the sender puts in the auth header depends on its own config, first with a key of its
    // own and then with authentication switched off.
    void authHeaderFollowsOwnMode()
    {
        ScriptedPeer peer;
        peer.script = receiptFor;
        QTemporaryDir dir;
        const QUrl file = writeFile(dir, "a.txt", "a");

        NearcastConfig keyed = makeConfig();
        keyed.psk = QStringLiteral("s\u00e9same ouvre/toi");
        NearcastSender withKey(keyed);
        wait(withKey.send(QList<QUrl>{file}, peerAt(peer.port())));
        // The key is percent-encoded as UTF-8, because a header can't carry it raw: the accented e
        // becomes %C3%A9, the space %20 and the slash %2F.
        QCOMPARE(peer.requests.last().headers.value("x-nearcast-auth"), "s%C3%A9same%20ouvre%2Ftoi");

        NearcastConfig open = makeConfig();
        open.authMode = PeerAuthMode::none();
        NearcastSender withoutKey(open);
        // Drops the requests of the keyed sender, so the count and the loop below cover only the
        // second one.
        peer.requests.clear();
        // The peer asks for a key, yet a sender whose own mode is none sends no auth header,
        // neither to /info nor with the upload.
        wait(withoutKey.send(QList<QUrl>{file}, peerAt(peer.port(), {{"auth", "psk"}})));
        QCOMPARE(peer.requests.size(), 2);
        for (const auto &r : peer.requests)
            QVERIFY(!r.headers.contains("x-nearcast-auth"));
    }

    // Takes the header of a signed upload apart, computes the signature again from its parts and
    // compares the two.
    void pairedPeerSignsWithTheEncodedName()
    {
        ScriptedPeer peer;
        peer.script = receiptFor;
        NearcastConfig config = makeConfig();
        config.pairedPeers->upsert(PairedPeer{"peer-1", "c2VjcmV0LWtleS1ieXRlcw", "Desk", std::nullopt,
                                              QDateTime::currentDateTimeUtc()});
        NearcastSender sender(config);
        QTemporaryDir dir;
        wait(sender.send({writeFile(dir, "two words.txt", "abc")}, peerAt(peer.port(), {{"auth", "hmac"}})));
        const ScriptedPeer::Request &upload = peer.requests.last();
        // mid(5) cuts off "hmac " and the rest splits at the colons into four parts: the sender's
        // id, a number, a string and the signature. The number and the string differ from request
        // to request, so they are read back from the header instead of being expected.
        const QList<QByteArray> parts = upload.headers.value("x-nearcast-auth").mid(5).split(':');
        QVERIFY(upload.headers.value("x-nearcast-auth").startsWith("hmac self-peer:"));
        QCOMPARE(parts.size(), 4);
        // The length is 3 for "abc", and the name goes in as "two%20words.txt". Signing the plain
        // name instead would give a different result.
        const QString expected = PairingAuthenticator::requestMAC("c2VjcmV0LWtleS1ieXRlcw", "POST", "/upload",
                                                                  parts[1].toDouble(), QString::fromLatin1(parts[2]),
                                                                  "self-peer", 3, QStringLiteral("two%20words.txt"));
        QCOMPARE(QString::fromLatin1(parts[3]), expected);
        // A peer that only offers pairing, but with no record kept, gets the shared key.
        const auto other = DiscoveredPeer::fromTxt("Other - X", PeerEndpoint::hostPort("127.0.0.1", peer.port()),
                                                   {{"id", "other"}, {"auth", "psk"}, {"pair", "hmac"}});
        QVERIFY(other && other->supportsPairing());
        QVERIFY(!sender.pairedPeer(*other));
        // A record is used only if the peer offers pairing as well. The same "peer-1" gets its
        // record with pair=hmac, but not in the next line, where it offers the shared key alone.
        QVERIFY(sender.pairedPeer(peerAt(peer.port(), {{"auth", "psk"}, {"pair", "hmac"}})));
        QVERIFY(!sender.pairedPeer(peerAt(peer.port(), {{"auth", "psk"}})));
    }

    // Types are checked file by file, right before each upload, so a batch can stop halfway with
    // its earlier files already delivered.
    void refusedTypeStopsBeforeItsRequest()
    {
        ScriptedPeer peer;
        peer.script = [](const ScriptedPeer::Request &r) -> ScriptedPeer::Reply {
            if (r.path == "/info")
                return {200, "{\"protocol\":1,\"id\":\"peer-1\",\"name\":\"Desk\",\"app\":\"Notes\",\"accepts\":[\"text/*\",\"bogus\"]}"};
            return receiptFor(r);
        };
        NearcastSender sender(makeConfig());
        QTemporaryDir dir;
        const auto error = failure(sender.send({writeFile(dir, "a.txt", "a"), writeFile(dir, "b.zip", "zz")},
                                               peerAt(peer.port())));
        // The type comes from the name, as the two bytes in b.zip are no archive.
        QCOMPARE(error, NearcastError::unsupportedType(QStringLiteral("application/zip")));
        QCOMPARE(peer.requests.size(), 2); // "/info" and the first file
    }

    // Each row replaces the reply on one path and names the error it must turn into. A status of 0
    // means that the failure lies in reading the reply and not in its status.
    void replies_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // Only 200 counts as success: a 201 is an error even with a perfect receipt in its body.
        // As that body holds no error fields, the code is made from the status and the message is
        // its standard phrase.
        QTest::newRow("201 with a receipt") << QByteArray("/upload") << 201
                                            << QByteArray("{\"accepted\":true,\"savedAs\":\"a.txt\",\"bytes\":1}") << 201
                                            << "http_201" << "Created";
        QTest::newRow("401 error body") << QByteArray("/upload") << 401
                                        << QByteArray("{\"error\":\"unauthorized\",\"message\":\"Authentication failed.\"}")
                                        << 401 << "unauthorized" << "Authentication failed.";
        QTest::newRow("413 error body") << QByteArray("/upload") << 413
                                        << QByteArray("{\"error\":\"too_large\",\"message\":\"File exceeds the 1-byte limit.\"}")
                                        << 413 << "too_large" << "File exceeds the 1-byte limit.";
        // A body that is not JSON gives the same fallback, "http_" plus the number and the
        // standard phrase; the peer's "nope" is not shown.
        QTest::newRow("404 plain") << QByteArray("/info") << 404 << QByteArray("nope") << 404 << "http_404" << "Not Found";
        QTest::newRow("302 not followed") << QByteArray("/info") << 302 << QByteArray() << 302 << "http_302" << "Found";
        // Valid JSON that lacks the receipt's fields is refused just like broken JSON.
        QTest::newRow("upload junk") << QByteArray("/upload") << 200 << QByteArray("{}") << 0 << "malformed_response"
                                     << "Could not read the peer's upload receipt.";
        // The version is a string here where a number is expected, and it is not converted.
        QTest::newRow("info junk") << QByteArray("/info") << 200 << QByteArray("{\"protocol\":\"1\"}") << 0
                                   << "malformed_response" << "Could not read the peer's /info response.";
        // HTTP's statuses end at 599; a peer's number beyond that is no answer.
        QTest::newRow("status beyond HTTP's") << QByteArray("/info") << 999
                                              << QByteArray("{\"error\":\"odd\",\"message\":\"Odd.\"}") << 0
                                              << "malformed_response" << "No HTTP response.";
    }
    void replies()
    {
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, expectedStatus);
        QFETCH(QString, code);
        QFETCH(QString, message);
        ScriptedPeer peer;
        // Only the path under test gets the row's reply. Other requests are answered properly, so
        // a row for /upload first gets past /info.
        peer.script = [&](const ScriptedPeer::Request &r) -> ScriptedPeer::Reply {
            if (r.path == path)
                return {status, body};
            return receiptFor(r);
        };
        NearcastSender sender(makeConfig());
        QTemporaryDir dir;
        const auto error = failure(sender.send({writeFile(dir, "a.txt", "a")}, peerAt(peer.port())));
        QVERIFY(error);
        QCOMPARE(error->httpStatus(), expectedStatus);
        QCOMPARE(error->code(), code);
        QCOMPARE(error->message(), message);
    }

    // Files that can't be read fail with a text that names them, whether they are missing or are
    // no file at all.
    void unreadableFile()
    {
        ScriptedPeer peer;
        peer.script = receiptFor;
        NearcastSender sender(makeConfig());
        QTemporaryDir dir;
        const auto error = failure(sender.send({QUrl::fromLocalFile(dir.filePath("gone.txt"))}, peerAt(peer.port())));
        QCOMPARE(error, NearcastError::transportFailure(
                            "Can't read gone.txt. If it came from a file picker, the app may have lost permission to open it."));
        // The directory's name is random, so only the start of the message can be compared.
        const auto folder = failure(sender.send({QUrl::fromLocalFile(dir.path())}, peerAt(peer.port())));
        QVERIFY(folder);
        QVERIFY(folder->message().startsWith("Can't read "));
    }

    // A peer that keeps silent and one that isn't there must look the same to the user.
    void unavailablePeer_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::newRow("no answer in time") << true;
        QTest::newRow("refused") << false;
    }
    void unavailablePeer()
    {
        QFETCH(bool, listening);
        ScriptedPeer peer;
        // The third field makes the peer hold back its reply: it takes the request and stays
        // quiet.
        peer.script = [](const ScriptedPeer::Request &) { return ScriptedPeer::Reply{200, {}, true}; };
        quint16 port = peer.port();
        // Listening first makes the system pick a free port. The server closes at the end of this
        // block, which leaves a port number where connections are refused.
        if (!listening) {
            QTcpServer closed;
            closed.listen(QHostAddress::LocalHost);
            port = closed.serverPort();
        }
        NearcastSender sender(makeConfig());
        // Cuts the 90-second default down to 300 ms, so the silent row ends quickly.
        sender.setRequestTimeout(std::chrono::milliseconds(300));
        QTemporaryDir dir;
        const auto error = failure(sender.send({writeFile(dir, "a.txt", "a")}, peerAt(port)));
        QCOMPARE(error, NearcastError::transportFailure("The peer became unavailable during the transfer."));
    }

    // The peer never answers and the limits are at their defaults, so within the test's time only
    // the stop request at 100 ms can end this call. The error is of the transport kind, but its
    // text must not blame the peer.
    void stopAbortsWithTheCancellationText()
    {
        ScriptedPeer peer;
        peer.script = [](const ScriptedPeer::Request &) { return ScriptedPeer::Reply{200, {}, true}; };
        NearcastSender sender(makeConfig());
        std::stop_source stop;
        QTimer::singleShot(100, [&] { stop.request_stop(); });
        const auto error = failure(sender.fetchInfo(ResolvedAddress{"127.0.0.1", peer.port()}, std::nullopt, stop.get_token()));
        QVERIFY(error);
        QCOMPARE(error->errorCase(), NearcastError::Case::transportFailure);
        QVERIFY(error->message() != "The peer became unavailable during the transfer.");
    }

    // Progress feeds a bar that must not jump back, so within a file the byte count has to rise
    // strictly from one report to the next.
    void progressOnlyGrows()
    {
        ScriptedPeer peer;
        peer.script = receiptFor;
        NearcastSender sender(makeConfig());
        QTemporaryDir dir;
        // 4 MiB and 7 bytes, large enough to be sent in several steps.
        const QByteArray big(4 * 1024 * 1024 + 7, 'p');
        QList<SendProgress> reports;
        wait(sender.send({writeFile(dir, "big.bin", big), writeFile(dir, "small.txt", "s")}, peerAt(peer.port()),
                         [&](const SendProgress &p) { reports.append(p); }));
        QVERIFY(!reports.isEmpty());
        // Starting at -1 lets a first report of 0 bytes pass the strict comparison.
        qint64 last = -1;
        int index = 1;
        for (const SendProgress &p : reports) {
            QVERIFY(p.fileIndex >= index);
            // The count starts over with the next file. The check above it allows the index to
            // stay or rise, but not to return to an earlier file.
            if (p.fileIndex != index) {
                index = p.fileIndex;
                last = -1;
            }
            QVERIFY(p.bytesSent > last);
            last = p.bytesSent;
            QCOMPARE(p.fileCount, 2);
        }
        QCOMPARE(reports.first().filename, QStringLiteral("big.bin"));
        QCOMPARE(reports.first().byteCount, big.size());
        QCOMPARE(reports.last().fileIndex, 2);
        // The last report must reach the full size of the last file, which is the single byte "s";
        // otherwise a bar would stop short of its end.
        QCOMPARE(reports.last().bytesSent, 1);
        QCOMPARE(SendProgress({1, 1, "x", 5, 0}).fraction(), 0.0);
    }

    // The switch has to be set before the send. Without it the header is missing altogether, not
    // present with no value.
    void checksumCanBeLeftOut()
    {
        ScriptedPeer peer;
        peer.script = receiptFor;
        NearcastSender sender(makeConfig());
        sender.includeChecksum = false;
        QTemporaryDir dir;
        wait(sender.send({writeFile(dir, "a.txt", "a")}, peerAt(peer.port())));
        QVERIFY(!peer.requests.last().headers.contains("x-nearcast-sha256"));
        // A file that can't be opened gives no digest, rather than the digest of no data.
        QVERIFY(!NearcastSender::sha256Hex(QUrl::fromLocalFile(dir.filePath("missing"))));
    }

    // A checksum of half a file would look valid, so a read error has to show as a missing result.
    void checksumOfAReadThatFails()
    {
        // A device that fails after 3 MiB: there is no digest, not one of the first 3 MiB.
        class Failing final : public QIODevice {
        public:
            qint64 served = 0;
            // A sequential device has no known size, so the hash must read until the device itself
            // says stop.
            bool isSequential() const override { return true; }

        protected:
            qint64 readData(char *data, qint64 max) override
            {
                // -1 means an error to QIODevice, unlike a short or empty read. The failure comes
                // only once the full 3 MiB (3145728 bytes) have been handed out.
                if (served >= 3 * 1024 * 1024)
                    return -1;
                // Trims the last read so that served ends exactly on the limit and never beyond
                // it.
                const qint64 n = qMin<qint64>(max, 3 * 1024 * 1024 - served);
                std::memset(data, 'f', size_t(n));
                served += n;
                return n;
            }
            qint64 writeData(const char *, qint64) override { return -1; }
        };
        Failing failing;
        QVERIFY(failing.open(QIODevice::ReadOnly));
        QCOMPARE(NearcastSender::sha256Hex(failing), std::nullopt);
        // Shows that the data was read to the point of failure, so the missing digest comes from
        // the error and not from giving up early.
        QCOMPARE(failing.served, 3 * 1024 * 1024);

        // The same bytes from a device that ends normally do give a digest; only the read error
        // makes the difference.
        QBuffer whole;
        whole.setData(QByteArray(3 * 1024 * 1024, 'f'));
        QVERIFY(whole.open(QIODevice::ReadOnly));
        QCOMPARE(NearcastSender::sha256Hex(whole),
                 QString::fromLatin1(QCryptographicHash::hash(QByteArray(3 * 1024 * 1024, 'f'), QCryptographicHash::Sha256).toHex()));
    }

    // The default of the overall limit is 7 days in milliseconds, 604800000, so that a long upload
    // isn't cut off. Both defaults are checked before they are replaced.
    void overallLimitEndsAReplyThatNeverComes()
    {
        // Idle limit far away; the whole request's limit ends it.
        ScriptedPeer peer;
        peer.script = [](const ScriptedPeer::Request &) { return ScriptedPeer::Reply{200, {}, true}; };
        NearcastSender sender(makeConfig());
        QCOMPARE(sender.requestTimeout(), std::chrono::milliseconds(90000));
        QCOMPARE(sender.overallTimeout(), std::chrono::milliseconds(7 * 24 * 3600 * 1000LL));
        // With 60 seconds for the idle limit and 300 ms for the whole, only the second can end
        // this request within the test's time.
        sender.setRequestTimeout(std::chrono::seconds(60));
        sender.setOverallTimeout(std::chrono::milliseconds(300));
        QTemporaryDir dir;
        QCOMPARE(failure(sender.send({writeFile(dir, "a.txt", "a")}, peerAt(peer.port()))),
                 NearcastError::transportFailure("The peer became unavailable during the transfer."));
    }

    // The rows cross the ways a reply can lack an end with the places where one is read: the info,
    // the receipt and the body of an error. Each is a path of its own on which the cap could be
    // forgotten.
    void endlessRepliesFailThePeer_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<EndlessPeer::Framing>("framing");
        QTest::newRow("info, huge length declared") << QByteArray("/info") << 200 << EndlessPeer::Framing::declaredHuge;
        QTest::newRow("info, until closed") << QByteArray("/info") << 200 << EndlessPeer::Framing::closeDelimited;
        QTest::newRow("info, chunked") << QByteArray("/info") << 200 << EndlessPeer::Framing::chunked;
        QTest::newRow("receipt, chunked") << QByteArray("/upload") << 200 << EndlessPeer::Framing::chunked;
        QTest::newRow("error body, until closed") << QByteArray("/upload") << 500 << EndlessPeer::Framing::closeDelimited;
        QTest::newRow("error body, huge length declared") << QByteArray("/info") << 401 << EndlessPeer::Framing::declaredHuge;
        // A head without end is as much too large as a body: many lines, or one.
        QTest::newRow("info, header lines without end") << QByteArray("/info") << 200 << EndlessPeer::Framing::endlessHeaders;
        QTest::newRow("info, one header line without end") << QByteArray("/info") << 200
                                                           << EndlessPeer::Framing::endlessHeaderLine;
        QTest::newRow("info, status line without end") << QByteArray("/info") << 200
                                                       << EndlessPeer::Framing::endlessStatusLine;
        QTest::newRow("receipt, header lines without end") << QByteArray("/upload") << 200
                                                           << EndlessPeer::Framing::endlessHeaders;
        QTest::newRow("error reply, one header line without end") << QByteArray("/upload") << 500
                                                                  << EndlessPeer::Framing::endlessHeaderLine;
    }
    // The peer is endless on the row's path only and answers /info normally when the upload is the
    // target. The error is the same for success and error statuses, so a 401 or 500 isn't reported
    // as such when its body can't be read to the end.
    void endlessRepliesFailThePeer()
    {
        // A reply without end is read only up to a small cap; then the request fails. What the
        // peer got into the connection is the cap plus the sockets' buffers, far below what it
        // was ready to send.
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(EndlessPeer::Framing, framing);
        EndlessPeer peer(path, status, framing, infoAll);
        NearcastSender sender(makeConfig());
        QTemporaryDir dir;
        const auto error = failure(sender.send({writeFile(dir, "a.txt", "a")}, peerAt(peer.port())));
        QCOMPARE(error, NearcastError::malformedResponse("The peer's reply was too large."));
        // Exactly one request: a reply that is too large must not lead to another try.
        QCOMPARE(peer.endlessRequests.load(), 1);
        // The bound is loose on purpose, a quarter of what the peer would have written, as the
        // size of the socket buffers differs between systems.
        QVERIFY2(peer.bodyBytesWritten < EndlessPeer::safetyLimit / 4,
                 qPrintable(QString::number(peer.bodyBytesWritten.load())));
    }

    void trickledRepliesEndInTime_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("info") << QByteArray("/info");
        QTest::newRow("receipt") << QByteArray("/upload");
    }
    void trickledRepliesEndInTime()
    {
        // A byte every 100 ms: the idle limit never passes, and the whole reply would take a
        // hundred seconds. A small reply has a limit of its own.
        QFETCH(QByteArray, path);
        EndlessPeer peer(path, 200, EndlessPeer::Framing::trickled, infoAll);
        NearcastSender sender(makeConfig());
        // The defaults, 30 seconds for a reply and 60 more for a person's decision, are checked
        // before both are cut to fractions of a second.
        QCOMPARE(sender.replyTimeout(), std::chrono::milliseconds(30000));
        QCOMPARE(sender.decisionAllowance(), std::chrono::milliseconds(60000));
        sender.setReplyTimeout(std::chrono::milliseconds(600));
        sender.setDecisionAllowance(std::chrono::milliseconds(400));
        QTemporaryDir dir;
        QCOMPARE(failure(sender.send({writeFile(dir, "a.txt", "a")}, peerAt(peer.port()))),
                 NearcastError::transportFailure("The peer became unavailable during the transfer."));
        QCOMPARE(peer.endlessRequests.load(), 1);
        // The peer notices the closed connection a little after the sender has reported its error,
        // hence the wait. It also proves that the connection is dropped and not left to trickle
        // on.
        QTRY_COMPARE(peer.closedBySender.load(), 1);
        // At one byte per 100 ms, 1000 bytes are the full hundred seconds, so staying below that
        // means the reply was cut short.
        QVERIFY2(peer.bodyBytesWritten < 1000, qPrintable(QString::number(peer.bodyBytesWritten.load())));
    }

    // Heads is the number of interim replies sent in a row. One and three must end alike, so that
    // repeating them does not pass for an answer.
    void interimRepliesAloneAreNoAnswer_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("heads");
        QTest::newRow("info, one 100") << QByteArray("/info") << 100 << 1;
        QTest::newRow("info, three 100") << QByteArray("/info") << 100 << 3;
        QTest::newRow("info, 103") << QByteArray("/info") << 103 << 2;
        QTest::newRow("receipt, one 100") << QByteArray("/upload") << 100 << 1;
    }
    void interimRepliesAloneAreNoAnswer()
    {
        // "100 Continue" and its kind only say that an answer is coming; a peer that sends
        // nothing else has not answered, and its status phrase is no message for the user.
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(int, heads);
        EndlessPeer peer(path, status, EndlessPeer::Framing::interimOnly, infoAll);
        // Must be set before the send, as the peer needs the number when the request arrives.
        peer.interimHeads = heads;
        NearcastSender sender(makeConfig());
        QTemporaryDir dir;
        QCOMPARE(failure(sender.send({writeFile(dir, "a.txt", "a")}, peerAt(peer.port()))),
                 NearcastError::malformedResponse("No HTTP response."));
        // The request is not repeated after the interim replies.
        QCOMPARE(peer.endlessRequests.load(), 1);
    }

    // The counterpart to the endless replies: the cap must not hit an honest peer.
    void replyJustUnderTheCapIsRead()
    {
        // An answer near the cap is still an answer: a receipt padded with spaces to 1 MiB less
        // the head.
        ScriptedPeer peer;
        peer.script = [](const ScriptedPeer::Request &r) -> ScriptedPeer::Reply {
            if (r.path == "/info")
                return {200, infoAll};
            const QByteArray receipt = "{\"accepted\":true,\"savedAs\":\"a.txt\",\"bytes\":1}";
            // The body is exactly 1000000 bytes, which leaves 48576 of the 1048576 in a MiB for
            // the head. Spaces after a JSON value are allowed, so the receipt still parses.
            return {200, receipt + QByteArray(1000 * 1000 - receipt.size(), ' ')};
        };
        NearcastSender sender(makeConfig());
        QTemporaryDir dir;
        // Passing one URL instead of a list gives one receipt instead of a list of them.
        QCOMPARE(wait(sender.send(writeFile(dir, "a.txt", "a"), peerAt(peer.port()))),
                 (UploadReceipt{true, "a.txt", 1}));
    }

    // The type follows from the extension, whatever its case. A name without one, an unknown one,
    // or a leading dot as in ".profile", which starts the name and not an extension, gives the
    // general binary type.
    void mimeTypes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");
        QTest::newRow("txt") << "a.txt" << "text/plain";
        QTest::newRow("png") << "photo.PNG" << "image/png";
        QTest::newRow("none") << "README" << "application/octet-stream";
        QTest::newRow("unknown") << "a.qqqzzz" << "application/octet-stream";
        QTest::newRow("dot file") << ".profile" << "application/octet-stream";
    }
    void mimeTypes()
    {
        QFETCH(QString, name);
        QFETCH(QString, mime);
        // These paths need not exist: the name alone decides, and no content is looked at.
        QCOMPARE(NearcastSender::mimeType(QUrl::fromLocalFile("/tmp/" + name)), mime);
    }
};

// The sender's coroutines and the peers on the loopback need an event loop but no window, so this
// runs without a display.
QTEST_GUILESS_MAIN(TestSenderSend)
#include "tst_sender_send.moc"
