/*
 * Checks how Nearcast requests are signed and how the receiving side accepts or refuses them by
 * signature, shared key or pairing secret. The first slots compare MACs, rounding, encoding and
 * header form with expected values. The later ones build a request head, pass it to checkRequest
 * or checkPairRequest with a fixed clock, and expect a result or a NearcastError. Within the
 * replay slots a ReplayCache carries the nonce from one call to the next, so the accepted request
 * has to come first. Slots that need a peer store keep it in an ini file of their own in a shared
 * temporary directory.
 */
#include "OrvoNearcast/HTTPMessage.h"
#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/PairRequest.h"
#include "OrvoNearcast/PairingAuthenticator.h"
#include "OrvoNearcast/PairingSecret.h"
#include "OrvoNearcast/PeerAuthMode.h"
#include "OrvoNearcast/ReplayCache.h"
#include "OrvoNearcast/UserDefaultsPairedPeerStore.h"

#include <QTemporaryDir>
#include <QTest>

// Registers the optionals as meta-types, which addColumn and QFETCH rely on for column types.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The bytes 0x00 to 0x1f as a device key token.
const QString tokenKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");

// The receiving side's clock in these tests: whole seconds, so window edges are exact.
const QDateTime now = QDateTime::fromSecsSinceEpoch(1765533600, Qt::UTC);
// Must stay equal to the seconds in now: stamps are offset from this number but judged against
// now.
const double nowSeconds = 1765533600;

// Goes through the real parser, so the checks see the same structure a received request gives. The
// input must form a valid head; Q_ASSERT catches a mistake in debug builds.
HTTPRequestHead parsedHead(const QString &method, const QString &path, const QList<QPair<QString, QString>> &headers)
{
    QString text = method + u' ' + path + QStringLiteral(" HTTP/1.1\r\n");
    for (const auto &[name, value] : headers)
        text += name + QStringLiteral(": ") + value + QStringLiteral("\r\n");
    // Each header line ends with its own CRLF; the one added here is the blank line that closes
    // the head.
    const auto parsed = HTTPMessage::parseRequestHead((text + QStringLiteral("\r\n")).toUtf8());
    Q_ASSERT(parsed);
    return parsed->head;
}

// A signed-request header whose time stamp piece is written as given.
QString signature(const QString &key, const QString &peer, const QString &method, const QString &path,
                  const QString &stamp, const QString &nonce, std::optional<qint64> length = {},
                  std::optional<QString> filename = {})
{
    // The MAC gets the number and the header gets the text as written, which lets a row try
    // notations such as 1.7655336e9. Text that is no number becomes 0 here, so the row with "soon"
    // is signed as 0.
    const double value = stamp.toDouble();
    // One arg() call with four values replaces the places in a single pass; chained calls could
    // take a percent sequence inside a value for a place marker.
    return QStringLiteral("hmac %1:%2:%3:%4")
        .arg(peer, stamp, nonce, PairingAuthenticator::requestMAC(key, method, path, value, nonce, peer, length, filename));
}

// The receiver's settings for one row. A psk left at nullopt means the authenticator falls back to
// its default key, which the row "default key" sends.
struct Setup {
    PairingMode pairingMode = PairingMode::off;
    PeerAuthMode authMode = PeerAuthMode::psk();
    std::optional<QString> psk;
};

} // namespace

// The macro specialises a template of Qt's, so it has to stand at global scope, after the unnamed
// namespace is closed.
Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(HTTPRequestHead)

class TestAuthentication : public QObject {
    Q_OBJECT
private slots:
    void requestMACVectors_data();
    void requestMACVectors();
    void pairingMACVector();
    void messageFieldsThatCoincide();
    void roundingOfTimeStamps_data();
    void roundingOfTimeStamps();
    void constantTimeEquals();
    void sharedKeyEncoding();
    void signedHeaderForm();

    void checks_data();
    void checks();
    void replayedSignature();
    void nonceOutlivesAStampAhead();
    void restampedReplay_data();
    void restampedReplay();
    void pairRequests();

private:
    // Deleted with its content when the test object goes, so no stored peers outlast the run.
    QTemporaryDir m_dir;
};

// Expected values come from openssl, not from this code:
//   printf '%s' '<message>' | openssl dgst -sha256 -mac HMAC -macopt hexkey:000102…1f -binary
//     | basenc --base64url | tr -d '='
// (-macopt 'key:<text>' for a key used as its UTF-8 bytes).
void TestAuthentication::requestMACVectors_data()
{
    // The columns up to filename are the arguments of requestMAC in order. The stamp enters the
    // message as a whole second: 1765533600.5 goes up to 1765533601, -0.5 goes to -1, and
    // 1765533600.4 goes down to 1765533600. A missing length or name adds nothing, while a length
    // of 0 adds the digit 0.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("timestamp");
    QTest::addColumn<QString>("nonce");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<std::optional<qint64>>("length");
    QTest::addColumn<std::optional<QString>>("filename");
    QTest::addColumn<QString>("mac");

    // message POST/upload1765533601n0ncepeer-A1234caf%C3%A9.orvosites, hexkey 00…1f
    QTest::newRow("upload with percent-encoded name")
        << tokenKey << "POST" << "/upload" << 1765533600.5 << "n0nce" << "peer-A" << std::optional<qint64>(1234)
        << std::optional<QString>("caf%C3%A9.orvosites") << "B2EaiewIEEQZ1tUhU3Tjy40twOaRpSRMzFz07FLilGI";
    // the same, method given in lower case: the message upper-cases it
    QTest::newRow("lower-case method")
        << tokenKey << "post" << "/upload" << 1765533600.5 << "n0nce" << "peer-A" << std::optional<qint64>(1234)
        << std::optional<QString>("caf%C3%A9.orvosites") << "B2EaiewIEEQZ1tUhU3Tjy40twOaRpSRMzFz07FLilGI";
    // message GET/info-1noncepeer, key:'not base64!'
    QTest::newRow("key that is not base64url, negative half")
        << "not base64!" << "GET" << "/info" << -0.5 << "nonce" << "peer" << std::optional<qint64>()
        << std::optional<QString>() << "Hqt4sctbVyH7l7XLMX9HCIN8L56xumVoVFpIP2KbbdM";
    // message POST/upload1765533600n0ncepeer-A0, hexkey 00…1f
    QTest::newRow("zero length, no name")
        << tokenKey << "POST" << "/upload" << 1765533600.4 << "n0nce" << "peer-A" << std::optional<qint64>(0)
        << std::optional<QString>() << "eAuCEucsGeVGQfFqq1z9zi81WftV-LHnkT_NeQ7yb50";
}

void TestAuthentication::requestMACVectors()
{
    QFETCH(QString, key);
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(double, timestamp);
    QFETCH(QString, nonce);
    QFETCH(QString, peer);
    QFETCH(std::optional<qint64>, length);
    QFETCH(std::optional<QString>, filename);
    QFETCH(QString, mac);
    // The whole text is compared, so a change in field order, rounding, key decoding or base64url
    // form shows up here. Such a change would also break signatures between devices that do not
    // share it.
    QCOMPARE(PairingAuthenticator::requestMAC(key, method, path, timestamp, nonce, peer, length, filename), mac);
}

void TestAuthentication::pairingMACVector()
{
    // message pairpeer-BnonceB1765533600, hexkey 00…1f
    const QString expected = QStringLiteral("1pvblgiAiDnp9FkpcF89FwPVH66vn62mic9KlhyMCJI");
    // The fraction .49 rounds down, which gives the second 1765533600 in the message above.
    QCOMPARE(PairingAuthenticator::pairingMAC(tokenKey, "peer-B", "nonceB", 1765533600.49), expected);
    // The name Desk and the two absent fields are not in the signed message, so the expected MAC
    // stays the same. The authorization is the scheme word, a space and that MAC.
    const PairRequest request{"peer-B", "Desk", std::nullopt, std::nullopt, "nonceB", 1765533600.49};
    QCOMPARE(PairingAuthenticator::pairingAuthorization(tokenKey, request), "enrol " + expected);
}

void TestAuthentication::messageFieldsThatCoincide()
{
    // Fixes all other fields, so a difference between two results comes from length or name alone.
    auto mac = [](std::optional<qint64> length, std::optional<QString> name) {
        return PairingAuthenticator::requestMAC(tokenKey, "POST", "/upload", 100, "n", "p", length, name);
    };
    // An empty name adds no characters and so equals no name. A zero length does add a digit and
    // gives another MAC.
    QCOMPARE(mac(std::nullopt, std::nullopt), mac(std::nullopt, QString()));
    QVERIFY(mac(0, std::nullopt) != mac(std::nullopt, std::nullopt));
    // The fields are joined without separators, as the wire format has it.
    QCOMPARE(mac(1, "2"), mac(12, std::nullopt));
}

void TestAuthentication::roundingOfTimeStamps_data()
{
    QTest::addColumn<double>("timestamp");
    QTest::addColumn<qint64>("rounded");
    // Halves go away from zero on both sides, so 2.5 becomes 3 and -2.5 becomes -3.
    QTest::newRow("half up") << 2.5 << qint64(3);
    QTest::newRow("half down") << -2.5 << qint64(-3);
    QTest::newRow("below half") << 1765533600.49 << qint64(1765533600);
    QTest::newRow("exponent") << 1.7655336e9 << qint64(1765533600);
    // Converting NaN or a double outside the range of qint64 is undefined in C++, so such stamps
    // get fixed results: 0 for NaN and the nearer limit for the rest. 1e19 lies above the maximum
    // of about 9.22e18.
    QTest::newRow("nan is pinned") << qQNaN() << qint64(0);
    QTest::newRow("infinity is pinned") << qInf() << std::numeric_limits<qint64>::max();
    QTest::newRow("negative infinity is pinned") << -qInf() << std::numeric_limits<qint64>::min();
    QTest::newRow("beyond 64 bits is pinned") << 1e19 << std::numeric_limits<qint64>::max();
}

void TestAuthentication::roundingOfTimeStamps()
{
    QFETCH(double, timestamp);
    QFETCH(qint64, rounded);
    QCOMPARE(PairingAuthenticator::roundedTimestamp(timestamp), rounded);
}

// Checks the results, not the timing: equal texts, a text one character shorter, a difference in
// case, and an empty text on one side or both.
void TestAuthentication::constantTimeEquals()
{
    QVERIFY(PairingAuthenticator::constantTimeEquals("mura-quixotic-bramble", "mura-quixotic-bramble"));
    QVERIFY(PairingAuthenticator::constantTimeEquals("", ""));
    QVERIFY(!PairingAuthenticator::constantTimeEquals("mura-quixotic-bramble", "mura-quixotic-brambl"));
    QVERIFY(!PairingAuthenticator::constantTimeEquals("a", "A"));
    QVERIFY(!PairingAuthenticator::constantTimeEquals("", "x"));
}

void TestAuthentication::sharedKeyEncoding()
{
    QCOMPARE(PairingAuthenticator::sharedKeyHeaderValue("mura-quixotic-bramble"), "mura-quixotic-bramble");
    // The encoding works on UTF-8 bytes, so ä gives the two escapes %C3%A4. The percent sign
    // itself becomes %25, as otherwise decoding would take it for the start of an escape. The
    // marks ~ . _ - stay as they are.
    QCOMPARE(PairingAuthenticator::sharedKeyHeaderValue(QString::fromUtf8("ä b/~._-+%")),
             "%C3%A4%20b%2F~._-%2B%25");
}

void TestAuthentication::signedHeaderForm()
{
    // Half a second past the whole second, so the header must show 1765533601. This local hides
    // the constant of the same name.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1765533600500, Qt::UTC);
    const QString header = PairingAuthenticator::signRequest(tokenKey, "peer-A", "POST", "/upload", 1234,
                                                             "caf%C3%A9.orvosites", now);
    QVERIFY(header.startsWith("hmac "));
    // The first five characters are the scheme word and its space. The count of four relies on a
    // peer id without a colon, since the colon separates the pieces.
    const QStringList pieces = header.sliced(5).split(u':');
    QCOMPARE(pieces.size(), 4);
    QCOMPARE(pieces[0], "peer-A");
    QCOMPARE(pieces[1], "1765533601");
    // 32 bytes take 43 characters in unpadded base64url: 256 bits at 6 bits each, rounded up.
    QCOMPARE(pieces[2].size(), 43);
    // The nonce differs from run to run, so the MAC is worked out again from the header's own
    // pieces. Passing the whole second gives the same MAC as 1765533600.5, because the message
    // holds the rounded value.
    QCOMPARE(pieces[3], PairingAuthenticator::requestMAC(tokenKey, "POST", "/upload", 1765533601, pieces[2],
                                                         "peer-A", 1234, "caf%C3%A9.orvosites"));
    // A fresh nonce each time.
    QVERIFY(PairingAuthenticator::signRequest(tokenKey, "peer-A", "GET", "/info", {}, {}, now)
            != PairingAuthenticator::signRequest(tokenKey, "peer-A", "GET", "/info", {}, {}, now));
}

void TestAuthentication::checks_data()
{
    QTest::addColumn<HTTPRequestHead>("head");
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("acceptedFrom"); // "-": refused, "": accepted without a peer

    // The cast matters: QString::number on a double keeps six significant digits by default and
    // would give 1.76553e+09.
    const QString stamp = QString::number(qint64(nowSeconds));
    const QString auth = QStringLiteral("X-Nearcast-Auth");
    const QString encodedName = QStringLiteral("Team%20Sites%20%C3%BC.orvosites");
    // Builds a correctly signed GET, so that a row can depart from it in one piece. The nonces
    // differ from row to row, although checks() also starts each row with an empty cache.
    auto signedInfo = [&](const QString &stampText, const QString &nonce, const QString &peer = "peer-A",
                          const QString &key = tokenKey) {
        return parsedHead("GET", "/info", {{auth, signature(key, peer, "GET", "/info", stampText, nonce)}});
    };
    const Setup pskSetup;
    const Setup onlyPaired{PairingMode::onlyPaired, PeerAuthMode::psk(), {}};
    const Setup noAuth{PairingMode::off, PeerAuthMode::none(), {}};
    const Setup customKey{PairingMode::off, PeerAuthMode::psk(), QString::fromUtf8("cl\xc3\xa9 de partage")};
    const Setup emptyKey{PairingMode::off, PeerAuthMode::psk(), QString()};

    // Signed requests.
    QTest::newRow("signed upload, name signed as sent")
        << parsedHead("POST", "/upload",
                      {{auth, signature(tokenKey, "peer-A", "POST", "/upload", stamp, "n1", 5000, encodedName)},
                       {"Content-Length", "5000"}, {"X-Nearcast-Filename", encodedName}})
        << pskSetup << "peer-A";
    // The MAC covers the file name as the header carries it. Here the decoded name is signed but
    // the encoded one is sent, so the two messages differ.
    QTest::newRow("decoded name does not verify")
        << parsedHead("POST", "/upload",
                      {{auth, signature(tokenKey, "peer-A", "POST", "/upload", stamp, "n2", 5000,
                                        QString::fromUtf8("Team Sites \xc3\xbc.orvosites"))},
                       {"Content-Length", "5000"}, {"X-Nearcast-Filename", encodedName}})
        << pskSetup << "-";
    QTest::newRow("signed, pairing required") << signedInfo(stamp, "n3") << onlyPaired << "peer-A";
    // Fixed notation with one decimal keeps the half second that the default format would drop.
    QTest::newRow("fraction within window") << signedInfo(QString::number(nowSeconds + 10.5, 'f', 1), "n4")
                                            << pskSetup << "peer-A";
    QTest::newRow("exponent notation") << signedInfo("1.7655336e9", "n5") << pskSetup << "peer-A";
    // The window is 300 s to either side and includes its edges.
    QTest::newRow("exactly 300 s behind") << signedInfo(QString::number(qint64(nowSeconds) - 300), "n6")
                                          << pskSetup << "peer-A";
    QTest::newRow("exactly 300 s ahead") << signedInfo(QString::number(qint64(nowSeconds) + 300), "n7")
                                         << pskSetup << "peer-A";
    // The skew is measured on the stamp before rounding: 300.001 s would round to the accepted 300
    // s but is refused. Three decimals carry the extra millisecond into the header.
    QTest::newRow("300.001 s ahead") << signedInfo(QString::number(nowSeconds + 300.001, 'f', 3), "n8")
                                     << pskSetup << "-";
    // The helper signs these stamps as well, so a wrong MAC is not what the rows aim at. NaN
    // compares false with every number, so a window test that refuses when the difference is above
    // 300 would let it pass.
    QTest::newRow("nan") << signedInfo("nan", "n9") << pskSetup << "-";
    QTest::newRow("inf") << signedInfo("inf", "n10") << pskSetup << "-";
    QTest::newRow("-inf") << signedInfo("-inf", "n11") << pskSetup << "-";
    QTest::newRow("overflowing exponent") << signedInfo("1e400", "n12") << pskSetup << "-";
    QTest::newRow("not a number") << signedInfo("soon", "n13") << pskSetup << "-";
    // The MAC fits the key, but the store has no peer-X, and without a stored peer there is no key
    // to verify with.
    QTest::newRow("unknown peer, correct MAC") << signedInfo(stamp, "n14", "peer-X") << pskSetup << "-";
    // The stored key does not decode as base64url, so its UTF-8 bytes serve as the key on both
    // sides.
    QTest::newRow("key that is not base64url")
        << signedInfo(stamp, "n15", "peer-P", "plain key!") << pskSetup << "peer-P";
    QTest::newRow("three pieces")
        << parsedHead("GET", "/info", {{auth, "hmac peer-A:" + stamp + ":n16"}}) << pskSetup << "-";
    // The extra text counts as part of the MAC piece instead of being cut off, so the comparison
    // fails.
    QTest::newRow("fifth piece stays in the MAC")
        << parsedHead("GET", "/info", {{auth, signature(tokenKey, "peer-A", "GET", "/info", stamp, "n17") + ":x"}})
        << pskSetup << "-";
    // The header equals the configured key, but its lower-case scheme word picks the signature
    // check, and a failure there is final.
    QTest::newRow("failed signature never falls back to the key")
        << parsedHead("GET", "/info", {{auth, "hmac mura-quixotic-bramble"}})
        << Setup{PairingMode::off, PeerAuthMode::psk(), QStringLiteral("hmac mura-quixotic-bramble")} << "-";
    // The signature is valid for /info; the path is part of the message, so it does not fit
    // /upload.
    QTest::newRow("signature for another path")
        << parsedHead("GET", "/upload", {{auth, signature(tokenKey, "peer-A", "GET", "/info", stamp, "n18")}})
        << pskSetup << "-";

    // Shared key and no authentication.
    QTest::newRow("default key") << parsedHead("GET", "/info", {{auth, "mura-quixotic-bramble"}}) << pskSetup << "";
    QTest::newRow("wrong key") << parsedHead("GET", "/info", {{auth, "guess"}}) << pskSetup << "-";
    QTest::newRow("no header") << parsedHead("GET", "/info", {}) << pskSetup << "-";
    // The scheme word is matched with its case, so this value is no signature and is compared as a
    // whole with the key.
    QTest::newRow("upper-case HMAC is a key")
        << parsedHead("GET", "/info", {{auth, "HMAC x"}})
        << Setup{PairingMode::off, PeerAuthMode::psk(), QStringLiteral("HMAC x")} << "";
    QTest::newRow("encoded key with spaces and accents")
        << parsedHead("GET", "/info", {{auth, PairingAuthenticator::sharedKeyHeaderValue(*customKey.psk)}})
        << customKey << "";
    QTest::newRow("broken escape compares as empty") << parsedHead("GET", "/info", {{auth, "%zz"}}) << pskSetup << "-";
    QTest::newRow("broken escape against an empty key") << parsedHead("GET", "/info", {{auth, "%zz"}}) << emptyKey << "";
    QTest::newRow("no header against an empty key") << parsedHead("GET", "/info", {}) << emptyKey << "";
    QTest::newRow("pairing required, no header") << parsedHead("GET", "/info", {}) << onlyPaired << "-";
    // When pairing is required the shared key does not count, even if it is the right one.
    QTest::newRow("pairing required, correct key")
        << parsedHead("GET", "/info", {{auth, "mura-quixotic-bramble"}}) << onlyPaired << "-";
    QTest::newRow("no authentication") << parsedHead("GET", "/info", {}) << noAuth << "";
    // A device that is not paired yet has no key to sign with, so checkRequest lets /pair through;
    // its authorization is verified by checkPairRequest, which pairRequests() covers.
    QTest::newRow("/pair passes here") << parsedHead("POST", "/pair", {}) << onlyPaired << "";
}

void TestAuthentication::checks()
{
    QFETCH(HTTPRequestHead, head);
    QFETCH(Setup, setup);
    QFETCH(QString, acceptedFrom);
    // Runs once for each row on the same file, hence upsert for both peers. peer-A has a base64url
    // key and peer-P one that is plain text.
    UserDefaultsPairedPeerStore store(m_dir.filePath("checks.ini"), "peers");
    store.upsert(PairedPeer{"peer-A", tokenKey, "Desk", {}, now});
    store.upsert(PairedPeer{"peer-P", "plain key!", "Laptop", {}, now});
    ReplayCache cache;
    try {
        const auto peer = PairingAuthenticator::checkRequest(head, store, setup.pairingMode, setup.authMode, setup.psk,
                                                             cache, now);
        // A refusal leaves through the exception, so a row marked "-" that gets this far has
        // failed. Acceptance without a peer is turned into an empty id below.
        QVERIFY2(acceptedFrom != "-", "accepted a request that must be refused");
        QCOMPARE(peer ? peer->id : QString(), acceptedFrom);
    } catch (const NearcastError &error) {
        // Refusals give the same error whatever the reason, so a caller cannot tell an unknown
        // peer from a wrong MAC.
        QCOMPARE(error, NearcastError::unauthorized());
        QCOMPARE(acceptedFrom, QStringLiteral("-"));
    }
}

void TestAuthentication::replayedSignature()
{
    UserDefaultsPairedPeerStore store(m_dir.filePath("replay.ini"), "peers");
    store.upsert(PairedPeer{"peer-A", tokenKey, "Desk", {}, now});
    ReplayCache cache;
    const QDateTime sent = now.addSecs(-20);
    const HTTPRequestHead head = parsedHead(
        "GET", "/info", {{"X-Nearcast-Auth", PairingAuthenticator::signRequest(tokenKey, "peer-A", "GET", "/info", {}, {}, sent)}});
    QCOMPARE(PairingAuthenticator::checkRequest(head, store, PairingMode::prefer, PeerAuthMode::psk(), {}, cache, now)->id,
             QStringLiteral("peer-A"));
    // The stamp is 220 s old by now and still inside the window, so it is the remembered nonce
    // that causes the refusal.
    QVERIFY_THROWS_EXCEPTION(NearcastError, PairingAuthenticator::checkRequest(head, store, PairingMode::prefer,
                                                                              PeerAuthMode::psk(), {}, cache,
                                                                              now.addSecs(200)));
}

void TestAuthentication::nonceOutlivesAStampAhead()
{
    // A request stamped 300 s ahead of the receiver stays inside the window for 600 s of the
    // receiver's clock; its nonce must be remembered for all of that time.
    UserDefaultsPairedPeerStore store(m_dir.filePath("ahead.ini"), "peers");
    store.upsert(PairedPeer{"peer-A", tokenKey, "Desk", {}, now});
    ReplayCache cache;
    const HTTPRequestHead head = parsedHead(
        "GET", "/info",
        {{"X-Nearcast-Auth", signature(tokenKey, "peer-A", "GET", "/info", QString::number(qint64(nowSeconds) + 300), "ahead")}});
    auto check = [&](const QDateTime &at) {
        PairingAuthenticator::checkRequest(head, store, PairingMode::off, PeerAuthMode::psk(), {}, cache, at);
    };
    // The stamp lies on the edge of the window, so this call succeeds and records the nonce.
    check(now);
    // Milliseconds after the first arrival. A nonce kept for just 300 s from arrival would be gone
    // at 300500, and at 600000 the stamp is exactly 300 s behind, the last moment at which it is
    // still in the window.
    for (qint64 later : {300000, 300500, 599000, 600000}) {
        // Fill the cache with other traffic so that its clean-up runs at that moment.
        cache.checkAndInsert(QStringLiteral("other-%1").arg(later), now.addMSecs(later));
        QVERIFY_THROWS_EXCEPTION(NearcastError, check(now.addMSecs(later)));
    }
}

void TestAuthentication::restampedReplay_data()
{
    // A stamp that rounds to the same second carries the same MAC, so a copy may be sent again
    // with a later stamp, which keeps it inside the window for up to half a second longer.
    QTest::addColumn<bool>("pairing");
    QTest::addColumn<double>("replayStamp");
    QTest::addColumn<qint64>("replayAfterMSecs");
    // At 300.3 s the original stamp is too old, but the new one is 300.3 - 0.4 = 299.9 s behind
    // and passes the window. In the next row 300.49 - 0.499 gives 299.991 s.
    QTest::newRow("signed, +0.4 s at 300.3 s") << false << nowSeconds + 0.4 << qint64(300300);
    QTest::newRow("signed, +0.499 s at 300.49 s") << false << nowSeconds + 0.499 << qint64(300490);
    QTest::newRow("pair, +0.4 s at 300.3 s") << true << nowSeconds + 0.4 << qint64(300300);
}

void TestAuthentication::restampedReplay()
{
    QFETCH(bool, pairing);
    QFETCH(double, replayStamp);
    QFETCH(qint64, replayAfterMSecs);
    const QDateTime replayAt = now.addMSecs(replayAfterMSecs);
    // Makes sure the row tests what it claims: outside the window the request would be refused for
    // its age and the nonce would not matter.
    QVERIFY(PairingAuthenticator::isWithinClockSkew(replayStamp, replayAt));
    ReplayCache cache;
    if (pairing) {
        const QString secret = PairingSecret::randomToken();
        PairRequest request{"peer-C", "Phone", std::nullopt, "ios", "pair-nonce", nowSeconds};
        // Built once and used for both calls. The MAC covers the rounded second, so it still fits
        // after ts moves by 0.4 s below.
        const HTTPRequestHead head =
            parsedHead("POST", "/pair", {{"X-Nearcast-Auth", PairingAuthenticator::pairingAuthorization(secret, request)}});
        // Has to succeed first, as this call puts the nonce into the cache.
        PairingAuthenticator::checkPairRequest(head, request, secret, cache, now);
        request.ts = replayStamp;
        QVERIFY_THROWS_EXCEPTION(NearcastError,
                                 PairingAuthenticator::checkPairRequest(head, request, secret, cache, replayAt));
        return;
    }
    UserDefaultsPairedPeerStore store(m_dir.filePath("restamped.ini"), "peers");
    store.upsert(PairedPeer{"peer-A", tokenKey, "Desk", {}, now});
    // The nonce is the same in both calls and both stamps round to nowSeconds, so the two headers
    // differ in the stamp's text but not in the MAC.
    auto check = [&](const QString &stamp, const QDateTime &at) {
        const HTTPRequestHead head =
            parsedHead("GET", "/info", {{"X-Nearcast-Auth", signature(tokenKey, "peer-A", "GET", "/info", stamp, "once")}});
        PairingAuthenticator::checkRequest(head, store, PairingMode::off, PeerAuthMode::psk(), {}, cache, at);
    };
    check(QString::number(qint64(nowSeconds)), now);
    // Three decimals are needed to send .499; with fewer the stamp would round to .5 or more, and
    // the signed second would change.
    QVERIFY_THROWS_EXCEPTION(NearcastError, check(QString::number(replayStamp, 'f', 3), replayAt));
}

void TestAuthentication::pairRequests()
{
    const QString secret = PairingSecret::randomToken();
    ReplayCache cache;
    // 12.25 s behind the receiver, well inside the window, and with a fraction that both sides
    // have to round alike.
    const PairRequest request{"peer-C", "Phone", std::nullopt, "ios", PairingSecret::randomToken(), nowSeconds - 12.25};
    const HTTPRequestHead head =
        parsedHead("POST", "/pair", {{"X-Nearcast-Auth", PairingAuthenticator::pairingAuthorization(secret, request)}});
    PairingAuthenticator::checkPairRequest(head, request, secret, cache, now);
    // The same request again: its nonce is known.
    QVERIFY_THROWS_EXCEPTION(NearcastError, PairingAuthenticator::checkPairRequest(head, request, secret, cache, now));

    // Each call gets an empty cache, so a nonce already seen cannot be the reason for a refusal.
    // Acceptance gives false, and so does a NearcastError of another kind.
    auto refused = [&](const HTTPRequestHead &h, const PairRequest &r, const QString &s) {
        ReplayCache fresh;
        try {
            PairingAuthenticator::checkPairRequest(h, r, s, fresh, now);
        } catch (const NearcastError &error) {
            return error == NearcastError::unauthorized();
        }
        return false;
    };
    // The correct MAC for this request, so the next rows fail on the form of the header: a capital
    // letter in the scheme word, then no scheme word.
    const QString mac = PairingAuthenticator::pairingMAC(secret, request.peerId, request.nonce, request.ts);
    QVERIFY(refused(parsedHead("POST", "/pair", {}), request, secret));
    QVERIFY(refused(parsedHead("POST", "/pair", {{"X-Nearcast-Auth", "Enrol " + mac}}), request, secret));
    QVERIFY(refused(parsedHead("POST", "/pair", {{"X-Nearcast-Auth", mac}}), request, secret));
    // Header and request belong together, but the receiver holds a different secret.
    QVERIFY(refused(head, request, PairingSecret::randomToken()));
    PairRequest stale = request;
    // One second past the window. The request is signed again after the change, so its age is the
    // one thing wrong with it.
    stale.ts = nowSeconds - 301;
    QVERIFY(refused(parsedHead("POST", "/pair", {{"X-Nearcast-Auth", PairingAuthenticator::pairingAuthorization(secret, stale)}}),
                    stale, secret));
    PairRequest notANumber = request;
    // Signed anew as well, with NaN pinned to 0 in the message, so the refusal has to come from
    // the stamp itself.
    notANumber.ts = qQNaN();
    QVERIFY(refused(parsedHead("POST", "/pair", {{"X-Nearcast-Auth", PairingAuthenticator::pairingAuthorization(secret, notANumber)}}),
                    notANumber, secret));
}

// Runs with a QCoreApplication and no GUI. The include below supplies the meta-object code for the
// class declared in this .cpp.
QTEST_GUILESS_MAIN(TestAuthentication)
#include "tst_authentication.moc"
