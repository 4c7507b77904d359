// One request per connection against a real receiver: routing, authentication modes, "/info",
// broken requests and pairing.

#include "../receiver_support/ReceiverHarness.h"

#include "OrvoNearcast/NearcastReceiver/PeerInfo.h"
#include "OrvoNearcast/PairRequest.h"
#include "OrvoNearcast/PairResponse.h"
#include "OrvoNearcast/PairingAuthenticator.h"
#include "OrvoNearcast/PairingSecret.h"
#include "OrvoNearcast/HTTPParseError.h"
#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/NearcastReceiver/ReceiveSession.h"
#include "OrvoNearcast/TimeoutError.h"

#include <QCoroTimer>
#include <QMutex>
#include <QThread>

#include <stdexcept>

using namespace ReceiverHarness;

// QtTest stores the cells of a data table by metatype, so the types used as columns below are
// declared here. The optional lets a row tell "no key" from a key that is given.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(PeerAuthMode)
Q_DECLARE_METATYPE(PairingMode)

namespace {

// Returns a complete header line with its line end, so callers can join several such lines without
// adding separators.
QByteArray keyHeader(const QString &key)
{
    return "X-Nearcast-Auth: " + PairingAuthenticator::sharedKeyHeaderValue(key).toLatin1() + "\r\n";
}

// Each line in `headers` must bring its own line end, as the blank line that closes the head is
// added directly after them. Content-Length is written only for a body that is not empty, so a
// request without a body declares no length at all.
QByteArray request(const QByteArray &line, const QByteArray &headers = {}, const QByteArray &body = {})
{
    QByteArray text = line + "\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.isEmpty())
        text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

QByteArray pairHeaders(const QString &auth)
{
    return "Content-Type: application/json\r\nX-Nearcast-Auth: " + auth.toUtf8() + "\r\n";
}

// Every call draws a new token and the current time, in seconds with a fraction. Two requests for
// the same peer therefore differ, which the receiver needs in order to tell a new attempt from a
// replay.
PairRequest pairRequest(const QString &peer = QStringLiteral("peer-c"))
{
    return PairRequest{peer, QStringLiteral("Phone"), QStringLiteral("Ferrolink"), QStringLiteral("android"),
                       PairingSecret::randomToken(), double(QDateTime::currentMSecsSinceEpoch()) / 1000.0};
}

QByteArray json(const PairRequest &pair)
{
    return QJsonDocument(pair.toJson()).toJson(QJsonDocument::Compact);
}

// Lets a valid pairing request through without a question, so tests using it need no
// onPairingProposed callback.
void pairingOn(NearcastConfig &config)
{
    config.pairingMode = PairingMode::prefer;
    config.enrolsWithoutPrompting = true;
}

} // namespace

// The slots share no state; those that talk to a receiver each start their own with a Fixture.
// Most send raw bytes to its port and compare the reply with what the receiver's callbacks, log
// and stored peers say afterwards.
class TestReceiverSession : public QObject {
    Q_OBJECT
private slots:
    void routes_data();
    void routes();
    void authModes_data();
    void authModes();
    void infoBody();
    void brokenRequests_data();
    void brokenRequests();
    void oneRequestPerConnection_data();
    void oneRequestPerConnection();
    void pairing();
    void pairingRefusals_data();
    void pairingRefusals();
    void errorReplies_data();
    void errorReplies();
    void decisionStopsWhenTheWaitEnds_data();
    void decisionStopsWhenTheWaitEnds();
    void failingDecisionCallback_data();
    void failingDecisionCallback();
    void twoPairingsOfOnePeerAtOnce();
};

void TestReceiverSession::routes_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("reported");

    QTest::newRow("info") << QByteArray("GET /info HTTP/1.1") << true << 200 << false;
    QTest::newRow("info with query") << QByteArray("GET /info?probe=1 HTTP/1.1") << true << 200 << false;
    QTest::newRow("method in lower case") << QByteArray("get /info HTTP/1.1") << true << 200 << false;
    QTest::newRow("info without key") << QByteArray("GET /info HTTP/1.1") << false << 401 << false;
    // The key is checked before the path, so a peer without one gets 401 for a path that does not
    // exist, just as for one that does. With the key, the next row gets 404.
    QTest::newRow("unknown path without key") << QByteArray("GET /nowhere HTTP/1.1") << false << 401 << false;
    QTest::newRow("unknown path") << QByteArray("GET /nowhere HTTP/1.1") << true << 404 << true;
    QTest::newRow("trailing slash") << QByteArray("GET /info/ HTTP/1.1") << true << 404 << true;
    QTest::newRow("post to info") << QByteArray("POST /info HTTP/1.1") << true << 405 << true;
    QTest::newRow("post to info without key") << QByteArray("POST /info HTTP/1.1") << false << 401 << false;
    QTest::newRow("get of upload") << QByteArray("GET /upload HTTP/1.1") << true << 405 << true;
    // The pairing path is the exception to the key check, as a new device has no key yet. A wrong
    // method is therefore answered with 405 even without one.
    QTest::newRow("get of pair, no key needed") << QByteArray("GET /pair HTTP/1.1") << false << 405 << true;
    // While pairing is off, the path is answered like an unknown one, with 404, rather than as
    // forbidden.
    QTest::newRow("pair while pairing is off") << QByteArray("POST /pair HTTP/1.1") << false << 404 << true;
}

void TestReceiverSession::routes()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, withKey);
    QFETCH(int, status);
    QFETCH(bool, reported);

    Fixture fixture;
    QList<NearcastError> failures;
    fixture.receiver->onTransferFailed = [&](const NearcastError &error) { failures.append(error); };
    const quint16 port = fixture.start();
    const Reply reply = raw(port, request(line, withKey ? keyHeader(psk) : QByteArray()));
    QCOMPARE(reply.status, status);
    // The reply can arrive before the receiver has finished with the connection, so the failures
    // are counted only once it is idle.
    QVERIFY(fixture.idle());
    QCOMPARE(failures.size(), reported ? 1 : 0);
    if (status == 404)
        QCOMPARE(reply.message(), QStringLiteral("No such endpoint."));
    if (status == 401)
        QCOMPARE(reply.error(), QStringLiteral("unauthorized"));
}

void TestReceiverSession::authModes_data()
{
    QTest::addColumn<PeerAuthMode>("authMode");
    QTest::addColumn<PairingMode>("pairingMode");
    QTest::addColumn<std::optional<QString>>("configuredKey");
    QTest::addColumn<std::optional<QString>>("sentKey");
    QTest::addColumn<int>("status");

    const std::optional<QString> none;
    const std::optional<QString> key = psk;
    const std::optional<QString> builtIn = QString(NearcastProtocol::defaultPSK);
    QTest::newRow("none needs nothing") << PeerAuthMode::none() << PairingMode::off << key << none << 200;
    // The key is the right one, yet it is refused: onlyPaired overrides the mode that asks for
    // nothing, and a shared key does not make a peer paired.
    QTest::newRow("none, only paired") << PeerAuthMode::none() << PairingMode::onlyPaired << key << key << 401;
    // With pairing off, the hmac mode still takes the plain shared-key header; a signature is not
    // demanded.
    QTest::newRow("hmac mode takes the key unsigned") << PeerAuthMode::hmac() << PairingMode::off << key << key << 200;
    // Without a configured key the receiver compares with the protocol's default key. The check is
    // not dropped: the next row sends no key and gets 401.
    QTest::newRow("built-in key") << PeerAuthMode::psk() << PairingMode::off << none << builtIn << 200;
    QTest::newRow("built-in key, none sent") << PeerAuthMode::psk() << PairingMode::off << none << none << 401;
    QTest::newRow("empty key, none sent") << PeerAuthMode::psk() << PairingMode::off << std::optional<QString>(QString())
                                          << none << 200;
    QTest::newRow("unknown mode compares the key")
        << PeerAuthMode::unsupported(QStringLiteral("x")) << PairingMode::off << key << key << 200;
}

void TestReceiverSession::authModes()
{
    QFETCH(PeerAuthMode, authMode);
    QFETCH(PairingMode, pairingMode);
    QFETCH(std::optional<QString>, configuredKey);
    QFETCH(std::optional<QString>, sentKey);
    QFETCH(int, status);

    Fixture fixture([&](NearcastConfig &config) {
        config.authMode = authMode;
        config.pairingMode = pairingMode;
        config.psk = configuredKey;
    });
    const quint16 port = fixture.start();
    // An absent sentKey leaves the header out altogether, which is not the same as sending one
    // made from an empty key.
    QCOMPARE(raw(port, request("GET /info HTTP/1.1", sentKey ? keyHeader(*sentKey) : QByteArray())).status, status);
}

void TestReceiverSession::infoBody()
{
    Fixture fixture([](NearcastConfig &config) {
        config.accepts = AcceptPolicy::anything();
        config.appVersion.reset();
    });
    const quint16 port = fixture.start();
    const Reply reply = raw(port, request("GET /info HTTP/1.1", keyHeader(psk)));
    QCOMPARE(reply.status, 200);
    // The body is read back and compared with a record built from the receiver's current
    // configuration, so a field added to only one side of the conversion shows up here.
    QCOMPARE(PeerInfo::fromJson(reply.body), PeerInfo(fixture.receiver->config()));
    // Compares raw bytes, so it also fixes the spelling that a reader of the parsed value would
    // not notice: compact JSON, with the slash not escaped.
    QVERIFY(reply.body.contains("\"accepts\":[\"*/*\"]"));
    const QJsonObject body = reply.json();
    QCOMPARE(body.value(QLatin1StringView("platform")).toString(), QStringLiteral("macos"));
    QCOMPARE(body.value(QLatin1StringView("acceptMode")).toString(), QStringLiteral("auto"));
    QCOMPARE(body.value(QLatin1StringView("id")).toString(), selfID);
    // Optional values that are not set must be missing from the body, not present as null.
    // appVersion was reset above for this purpose.
    for (const char *absent : {"appVersion", "maxFileSize", "maxBatchFiles"})
        QVERIFY2(!body.contains(QLatin1StringView(absent)), absent);
}

void TestReceiverSession::brokenRequests_data()
{
    QTest::addColumn<QByteArray>("bytes"); // sent, then the sending side is closed
    QTest::addColumn<int>("status");       // 0: no reply at all
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("reported");

    // A connection that ends before its first byte is taken as a probe: it gets no reply and is
    // not reported as a failed transfer.
    QTest::newRow("probe: nothing sent") << QByteArray() << 0 << QString() << false;
    // One byte or more makes it a real request that broke off. It is answered and reported, unlike
    // the malformed heads below, which are only answered.
    QTest::newRow("closed inside the head") << QByteArray("GET /in") << 400
                                            << "Connection closed before the request completed." << true;
    QTest::newRow("malformed") << QByteArray("NONSENSE\r\n\r\n") << 400 << "Malformed HTTP request." << false;
    // The head has no closing blank line, so only its size can lead to this message; a short head
    // cut off in the same way gets the message of "closed inside the head".
    QTest::newRow("head too large") << QByteArray("GET /info HTTP/1.1\r\nX: " + QByteArray(20000, 'a')) << 400
                                    << "Malformed HTTP request." << false;
    // Complete, but with one line longer than a head may be: refused however it arrives.
    QTest::newRow("header line too long, head complete")
        << QByteArray("GET /info HTTP/1.1\r\n" + keyHeader(psk) + "X: " + QByteArray(17000, 'a') + "\r\n\r\n") << 400
        << "Malformed HTTP request." << false;
    // An upload that is valid but for a second length: nothing of it may be saved.
    QTest::newRow("two lengths")
        << QByteArray("POST /upload HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 509\r\n"
                      "X-Nearcast-Filename: cut.txt\r\nX-Nearcast-Sender-Id: p\r\n"
                      + keyHeader(psk) + "Content-Length: 5\r\n\r\nhello")
        << 400 << "Malformed HTTP request." << false;
}

void TestReceiverSession::brokenRequests()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(bool, reported);

    Fixture fixture;
    QList<NearcastError> failures;
    fixture.receiver->onTransferFailed = [&](const NearcastError &error) { failures.append(error); };
    const quint16 port = fixture.start();
    const QByteArray answer = aside([port, bytes] {
        const int fd = connectTo(port);
        sendAll(fd, bytes);
        ::shutdown(fd, SHUT_WR);
        const QByteArray all = readToEnd(fd);
        ::close(fd);
        return all;
    });
    QVERIFY(fixture.idle());
    QCOMPARE(failures.size(), reported ? 1 : 0);
    QVERIFY(fixture.received().isEmpty());
    if (status == 0) {
        // With no reply expected, the check ends here, as there is no status line to parse.
        QVERIFY(answer.isEmpty());
        return;
    }
    const Reply reply = parseReply(answer);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.message(), message);
}

void TestReceiverSession::oneRequestPerConnection_data()
{
    QTest::addColumn<QByteArray>("bytes"); // sent at once
    QTest::addColumn<QByteArray>("answer"); // in the one reply's body
    const QByteArray info = request("GET /info HTTP/1.1", keyHeader(psk));
    // The requests are sent in one piece, so the second and third are already on their way when
    // the first is answered.
    QTest::newRow("three \"/info\" requests") << info + info + info << QByteArray("\"id\":\"peer-self\"");
    QTest::newRow("\"/info\" behind an upload")
        << request("POST /upload HTTP/1.1",
                   "Content-Type: text/plain\r\nX-Nearcast-Filename: first.txt\r\nX-Nearcast-Sender-Id: p\r\n" + keyHeader(psk),
                   "hello")
               + info
        << QByteArray("\"savedAs\":\"first.txt\"");
}

void TestReceiverSession::oneRequestPerConnection()
{
    // A peer that sends further requests behind its first one on the same connection gets the
    // first one's answer, which says the connection closes, and the end of the connection;
    // the receiver's log says why the rest went unanswered.
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, answer);
    LogLines log;
    Fixture fixture;
    const quint16 port = fixture.start();
    const QByteArray all = aside([port, bytes] {
        const int fd = connectTo(port);
        sendAll(fd, bytes);
        const QByteArray got = readToEnd(fd);
        ::close(fd);
        return got;
    });
    // The bytes are read up to the end of the stream, so this counts all replies on the
    // connection, not just the first. It also means the receiver has closed its side.
    QCOMPARE(all.count("HTTP/1.1 "), 1);
    QVERIFY2(all.startsWith("HTTP/1.1 200 OK\r\n") && all.contains("\r\nConnection: close\r\n") && all.contains(answer),
             all.constData());
    QVERIFY(fixture.idle());
    const QStringList lines = log.matching(QStringLiteral("one request per connection"));
    // One line for each connection, not for each request: the row with three requests leaves two
    // unanswered and still logs once.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QStringLiteral("127.0.0.1")), qPrintable(lines.first()));
}

void TestReceiverSession::pairing()
{
    Fixture fixture(pairingOn);
    QList<PairedPeer> paired;
    fixture.receiver->onPeerPaired = [&](const PairedPeer &peer) { paired.append(peer); };
    const quint16 port = fixture.start();
    const QString secret = fixture.receiver->enrolSecret();
    QCOMPARE(secret.size(), 43);

    const PairRequest pair = pairRequest();
    // The header is computed over the same PairRequest that is sent as the body. Changing one
    // without the other makes the receiver answer 401.
    const QByteArray pairing =
        request("POST /pair HTTP/1.1", pairHeaders(PairingAuthenticator::pairingAuthorization(secret, pair)), json(pair));
    const Reply reply = raw(port, pairing);
    QCOMPARE(reply.status, 200);
    const std::optional<PairResponse> response = PairResponse::fromJson(reply.body);
    QVERIFY(response);
    QCOMPARE(response->id, selfID);
    QCOMPARE(response->name, QStringLiteral("Studio"));
    QCOMPARE(paired.size(), 1);
    const std::optional<PairedPeer> stored = fixture.config->pairedPeers->peer(QStringLiteral("peer-c"));
    QVERIFY(stored);
    // Both sides must end up with the same device key: the peer takes it from the response, the
    // receiver from its store. Requests are signed with it later on.
    QCOMPARE(stored->deviceKey, response->deviceKey);
    QCOMPARE(stored->name, QStringLiteral("Phone"));
    QCOMPARE(qint64(response->pairedAt * 1000), stored->pairedAt.toMSecsSinceEpoch());
    QCOMPARE(paired[0], *stored);

    // The same request again is a replay; a fresh one for the paired peer is a conflict, but
    // only with the right MAC.
    QCOMPARE(raw(port, pairing).status, 401);
    // A new token keeps this from being taken for a replay, so it gets as far as the check for an
    // existing pairing and ends as a conflict.
    const PairRequest again = pairRequest();
    QCOMPARE(raw(port, request("POST /pair HTTP/1.1", pairHeaders(PairingAuthenticator::pairingAuthorization(secret, again)),
                               json(again)))
                 .status,
             409);
    // Signed with a random secret instead of the receiver's. The answer is 401 and not 409,
    // because the MAC is checked first, and so a peer without the secret does not learn that
    // peer-c is paired.
    const PairRequest wrong = pairRequest();
    QCOMPARE(raw(port, request("POST /pair HTTP/1.1",
                               pairHeaders(PairingAuthenticator::pairingAuthorization(PairingSecret::randomToken(), wrong)),
                               json(wrong)))
                 .status,
             401);

    // The device key now signs requests.
    const QString auth = PairingAuthenticator::signRequest(response->deviceKey, QStringLiteral("peer-c"),
                                                           QStringLiteral("GET"), QStringLiteral("/info"), std::nullopt,
                                                           std::nullopt, QDateTime::currentDateTimeUtc());
    // The signature was made for GET and "/info" with peer-c's device key, so method, path and key
    // must all fit this request. A change to the request line needs the same change in the call
    // above.
    QCOMPARE(raw(port, request("GET /info HTTP/1.1", "X-Nearcast-Auth: " + auth.toUtf8() + "\r\n")).status, 200);
}

void TestReceiverSession::pairingRefusals_data()
{
    QTest::addColumn<bool>("enrols");
    QTest::addColumn<QByteArray>("body"); // empty: a good request
    QTest::addColumn<QString>("scheme");  // the first word of the header
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    // Prompting is required, but this test sets no onPairingProposed callback. A question that
    // nobody can be asked counts as declined, not as accepted.
    QTest::newRow("nobody to ask") << false << QByteArray() << "enrol" << 403 << "The recipient declined this transfer.";
    QTest::newRow("capital scheme") << true << QByteArray() << "Enrol" << 401 << "Authentication failed.";
    // The header's MAC belongs to a different request, yet the answer is 400 and not 401: the body
    // is parsed before the MAC is compared, as the MAC covers values taken from it.
    QTest::newRow("no nonce") << true << QByteArray("{\"peerId\":\"p\",\"name\":\"n\",\"ts\":1}") << "enrol" << 400
                              << "Malformed pairing request.";
    QTest::newRow("not json") << true << QByteArray("{") << "enrol" << 400 << "Malformed pairing request.";
    // Refused for its declared length, before its content matters; as a body it would have given
    // the message of the row above.
    QTest::newRow("too long") << true << QByteArray(65536, ' ') << "enrol" << 400
                              << "Missing or implausible Content-Length for /pair.";
}

void TestReceiverSession::pairingRefusals()
{
    QFETCH(bool, enrols);
    QFETCH(QByteArray, body);
    QFETCH(QString, scheme);
    QFETCH(int, status);
    QFETCH(QString, message);

    Fixture fixture([&](NearcastConfig &config) {
        config.pairingMode = PairingMode::prefer;
        config.enrolsWithoutPrompting = enrols;
    });
    const quint16 port = fixture.start();
    const PairRequest pair = pairRequest();
    QString auth = PairingAuthenticator::pairingAuthorization(fixture.receiver->enrolSecret(), pair);
    // Replaces the five letters of "enrol" and leaves the MAC as it is, so the "Enrol" row fails
    // for its spelling alone. For the other rows this changes nothing.
    auth.replace(0, 5, scheme);
    const Reply reply = raw(port, request("POST /pair HTTP/1.1", pairHeaders(auth), body.isEmpty() ? json(pair) : body));
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.message(), message);
    // Whatever the reason for the refusal, no peer may have been stored along the way.
    QVERIFY(fixture.config->pairedPeers->all().isEmpty());
}

void TestReceiverSession::errorReplies_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("status"); // 0: no reply at all
    QTest::addColumn<QString>("message");
    QTest::newRow("peer sent nothing") << "probe" << 0 << "";
    // A broken connection has no status to answer with, and nobody to read it.
    QTest::newRow("connection broke") << "transport" << 0 << "";
    QTest::newRow("refusal") << "declined" << 403 << "The recipient declined this transfer.";
    QTest::newRow("malformed head") << "parse" << 400 << "Malformed HTTP request.";
    // This is the limit for reading the request, which is answered with 400. A decision that takes
    // too long is a different case and gives an upload 408, as decisionStopsWhenTheWaitEnds
    // checks.
    QTest::newRow("read limit") << "timeout" << 400 << "Timed out waiting for the request.";
    QTest::newRow("receiver gone") << "gone" << 503 << "The recipient is not accepting files right now.";
    QTest::newRow("anything else") << "other" << 500 << "disk on fire";
}

void TestReceiverSession::errorReplies()
{
    QFETCH(QString, failure);
    QFETCH(int, status);
    QFETCH(QString, message);
    // The table names each failure by a word and this map supplies the exception for it. Every
    // word in the table needs an entry here, since value() returns a null exception_ptr for an
    // unknown key.
    const QHash<QString, std::exception_ptr> failures{
        {"probe", std::make_exception_ptr(ReceiveSession::ProbeConnection{})},
        {"transport", std::make_exception_ptr(NearcastError::transportFailure(QStringLiteral("Connection reset by peer")))},
        {"declined", std::make_exception_ptr(NearcastError::declined())},
        {"parse", std::make_exception_ptr(HTTPParseError(HTTPParseError::Kind::malformedHeader))},
        {"timeout", std::make_exception_ptr(Nearcast::TimeoutError())},
        {"gone", std::make_exception_ptr(ReceiverLink::Gone())},
        {"other", std::make_exception_ptr(std::runtime_error("disk on fire"))},
    };
    // Takes a stored exception, so every kind can be tested without a connection. An empty
    // optional means that the connection is closed without an answer.
    const std::optional<HTTPResponse> reply = ReceiveSession::errorReply(failures.value(failure));
    if (status == 0) {
        QVERIFY2(!reply, reply ? reply->serialized().constData() : "");
        return;
    }
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    QVERIFY(reply->serialized().startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '));
    // Wrapped as a Reply so that the message is read from the body in the same way as for replies
    // that came over a socket.
    const Reply answer{status, reply->body};
    QCOMPARE(answer.message(), message);
}

namespace {

QByteArray uploadRequest()
{
    return request("POST /upload HTTP/1.1",
                   keyHeader(psk) + "Content-Type: text/plain\r\nX-Nearcast-Filename: a.txt\r\nX-Nearcast-Sender-Id: p\r\n",
                   "hello");
}

// A default argument is evaluated anew on each call, so two calls with the same secret give two
// requests for peer-c with different tokens, neither a replay of the other.
QByteArray pairingRequest(const QString &secret, const PairRequest &pair = pairRequest())
{
    return request("POST /pair HTTP/1.1", pairHeaders(PairingAuthenticator::pairingAuthorization(secret, pair)), json(pair));
}

// Makes both uploads and pairings depend on an answer from the application, so each test that uses
// it sets the two callbacks it needs or the one it exercises.
void askingMode(NearcastConfig &config)
{
    config.acceptMode = PeerAcceptMode::prompt;
    config.pairingMode = PairingMode::prefer;
    config.enrolsWithoutPrompting = false;
}

} // namespace

void TestReceiverSession::decisionStopsWhenTheWaitEnds_data()
{
    QTest::addColumn<bool>("pairs");
    QTest::addColumn<int>("status");
    // The same silence is answered in two ways: an upload gets 408, while a pairing is treated as
    // declined and gets 403.
    QTest::newRow("upload") << false << 408;
    QTest::newRow("pairing") << true << 403;
}

void TestReceiverSession::decisionStopsWhenTheWaitEnds()
{
    QFETCH(bool, pairs);
    QFETCH(int, status);
    Fixture fixture(askingMode);
    // The prompt stays open until its token says the asker has gone; it then closes, on the
    // main thread where it lives.
    int asked = 0;
    bool closed = false;
    bool closedOnMainThread = false;
    // The coroutine reaches its captures through this lambda object, so the lambda is a named
    // local that outlives the prompt. The token is taken by value and so lives in the coroutine
    // itself.
    const auto prompt = [&](std::stop_token token) -> QCoro::Task<bool> {
        ++asked;
        // A stop callback runs on the thread that requests the stop. Recording that thread shows
        // whether the receiver ends the prompt from the main thread, where a real one could close
        // its window.
        const std::stop_callback onStop(token, [&] {
            closedOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        });
        // Waits for about ten seconds at most, far beyond the decision limit of 300 ms, but not
        // for ever: if the token is never stopped, `closed` stays false and the test fails instead
        // of hanging. Each sleep hands control back to the event loop.
        for (int i = 0; i < 1000 && !token.stop_requested(); ++i)
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        closed = token.stop_requested();
        co_return true; // too late to count
    };
    fixture.receiver->onTransferProposed = [&](IncomingTransfer, std::stop_token token) { return prompt(token); };
    fixture.receiver->onPairingProposed = [&](PairRequest, std::stop_token token) { return prompt(token); };
    // The decision limit is much the shorter one, so it is what ends the wait, not the read limit.
    const quint16 port = fixture.start(ReceiverTimeLimits{.read = std::chrono::seconds(5),
                                                          .decision = std::chrono::milliseconds(300)});
    const Reply reply = raw(port, pairs ? pairingRequest(fixture.receiver->enrolSecret()) : uploadRequest());
    QCOMPARE(reply.status, status);
    // The prompt looks at its token only between sleeps of 10 ms, so the reply may be here before
    // `closed` is set.
    QTRY_VERIFY_WITH_TIMEOUT(closed, 5000);
    QCOMPARE(asked, 1);
    QVERIFY(closedOnMainThread);
    QVERIFY(fixture.idle());
    // The prompt returned true after the limit had passed. That late answer must neither save the
    // file nor store the peer.
    QVERIFY(fixture.received().isEmpty());
    QVERIFY(fixture.config->pairedPeers->all().isEmpty());
}

void TestReceiverSession::failingDecisionCallback_data()
{
    QTest::addColumn<bool>("pairs");
    QTest::newRow("upload") << false;
    QTest::newRow("pairing") << true;
}

void TestReceiverSession::failingDecisionCallback()
{
    QFETCH(bool, pairs);
    LogLines log;
    Fixture fixture(askingMode);
    QList<NearcastError> failures;
    fixture.receiver->onTransferFailed = [&](const NearcastError &error) { failures.append(error); };
    // The application's own fault, not the user's silence: neither 408 nor 403.
    fixture.receiver->onTransferProposed = [](IncomingTransfer, std::stop_token) -> QCoro::Task<bool> {
        throw std::runtime_error("prompt broke");
        // Never reached, but the co_return is what makes this lambda a coroutine. The exception is
        // then kept in the task and thrown where the receiver awaits it, instead of leaving the
        // call itself. The same holds for the pairing callback below.
        co_return true;
    };
    fixture.receiver->onPairingProposed = [](PairRequest, std::stop_token) -> QCoro::Task<bool> {
        throw std::runtime_error("prompt broke");
        co_return true;
    };
    const quint16 port = fixture.start();
    const Reply reply = raw(port, pairs ? pairingRequest(fixture.receiver->enrolSecret()) : uploadRequest());
    QCOMPARE(reply.status, 500);
    QCOMPARE(reply.error(), QStringLiteral("internal_error"));
    QVERIFY(fixture.idle());
    // Unlike a refusal by the user, this fault is reported to the application, exactly once and as
    // an internal failure.
    QCOMPARE(failures.size(), 1);
    QCOMPARE(failures[0].errorCase(), NearcastError::Case::internalFailure);
    // The log keeps the text of the application's own exception, so the cause can be found there.
    QCOMPARE(log.matching(QStringLiteral("prompt broke")).size(), 1);
    QVERIFY(fixture.received().isEmpty());
    QVERIFY(fixture.config->pairedPeers->all().isEmpty());
}

void TestReceiverSession::twoPairingsOfOnePeerAtOnce()
{
    Fixture fixture(askingMode);
    // Both requests are answered only once both wait, so both have passed the check for an
    // existing pairing: the first to store its peer pairs, the other is a conflict.
    int asked = 0;
    fixture.receiver->onPairingProposed = [&](PairRequest, std::stop_token) -> QCoro::Task<bool> {
        // The first call waits in the loop until the second raises the count to 2; then both go
        // on. If the second never comes, the loop gives up after about ten seconds and the checks
        // below fail.
        ++asked;
        for (int i = 0; i < 1000 && asked < 2; ++i)
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        co_return true;
    };
    QList<PairedPeer> paired;
    fixture.receiver->onPeerPaired = [&](const PairedPeer &peer) { paired.append(peer); };
    // The decision limit of 20 s is longer than the ten seconds or so that a prompt may wait, so
    // no request is refused for being slow and the conflict alone decides the outcome.
    const quint16 port = fixture.start(ReceiverTimeLimits{.read = std::chrono::seconds(10),
                                                          .decision = std::chrono::seconds(20)});
    const QString secret = fixture.receiver->enrolSecret();
    // Both requests name the default peer-c under the same secret but carry different tokens, so
    // the second can fail only over the peer, not as a replay.
    const QByteArray first = pairingRequest(secret);
    const QByteArray second = pairingRequest(secret);
    // Each client blocks until its reply comes, and neither reply comes before both requests wait.
    // They therefore need threads of their own; sent one after the other, they would never meet.
    auto one = std::async(std::launch::async, [&] {
        const int fd = connectTo(port);
        sendAll(fd, first);
        const Reply reply = parseReply(readToEnd(fd));
        ::close(fd);
        return reply;
    });
    auto other = std::async(std::launch::async, [&] {
        const int fd = connectTo(port);
        sendAll(fd, second);
        const Reply reply = parseReply(readToEnd(fd));
        ::close(fd);
        return reply;
    });
    QList<int> statuses{await(one).status, await(other).status};
    // Either request may be the first to store its peer, so the statuses are sorted and only the
    // pair of results is compared.
    std::sort(statuses.begin(), statuses.end());
    QCOMPARE(statuses, (QList<int>{200, 409}));
    QCOMPARE(asked, 2);
    QCOMPARE(paired.size(), 1);
    // The request that lost must not have replaced the stored key: the one peer in the store is
    // the one that was announced to the application.
    QCOMPARE(fixture.config->pairedPeers->all(), QList<PairedPeer>{paired[0]});
}

// Provides the QCoreApplication whose thread the prompt test compares with, and whose event loop
// drives the receiver and the QCoro timers.
QTEST_GUILESS_MAIN(TestReceiverSession)
#include "tst_receiver_session.moc"
