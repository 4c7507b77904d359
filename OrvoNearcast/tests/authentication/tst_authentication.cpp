#include "OrvoNearcast/PairRequest.h"
#include "OrvoNearcast/PairingAuthenticator.h"
#include "OrvoNearcast/PairingSecret.h"

#include <QTest>

Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The bytes 0x00 to 0x1f as a device key token.
const QString tokenKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");

} // namespace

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
};

// Expected values come from openssl, not from this code:
//   printf '%s' '<message>' | openssl dgst -sha256 -mac HMAC -macopt hexkey:000102…1f -binary
//     | basenc --base64url | tr -d '='
// (-macopt 'key:<text>' for a key used as its UTF-8 bytes).
void TestAuthentication::requestMACVectors_data()
{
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
    QCOMPARE(PairingAuthenticator::requestMAC(key, method, path, timestamp, nonce, peer, length, filename), mac);
}

void TestAuthentication::pairingMACVector()
{
    // message pairpeer-BnonceB1765533600, hexkey 00…1f
    const QString expected = QStringLiteral("1pvblgiAiDnp9FkpcF89FwPVH66vn62mic9KlhyMCJI");
    QCOMPARE(PairingAuthenticator::pairingMAC(tokenKey, "peer-B", "nonceB", 1765533600.49), expected);
    const PairRequest request{"peer-B", "Desk", std::nullopt, std::nullopt, "nonceB", 1765533600.49};
    QCOMPARE(PairingAuthenticator::pairingAuthorization(tokenKey, request), "enrol " + expected);
}

void TestAuthentication::messageFieldsThatCoincide()
{
    auto mac = [](std::optional<qint64> length, std::optional<QString> name) {
        return PairingAuthenticator::requestMAC(tokenKey, "POST", "/upload", 100, "n", "p", length, name);
    };
    QCOMPARE(mac(std::nullopt, std::nullopt), mac(std::nullopt, QString()));
    QVERIFY(mac(0, std::nullopt) != mac(std::nullopt, std::nullopt));
    // The fields are joined without separators, as the wire format has it.
    QCOMPARE(mac(1, "2"), mac(12, std::nullopt));
}

void TestAuthentication::roundingOfTimeStamps_data()
{
    QTest::addColumn<double>("timestamp");
    QTest::addColumn<qint64>("rounded");
    QTest::newRow("half up") << 2.5 << qint64(3);
    QTest::newRow("half down") << -2.5 << qint64(-3);
    QTest::newRow("below half") << 1765533600.49 << qint64(1765533600);
    QTest::newRow("exponent") << 1.7655336e9 << qint64(1765533600);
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
    QCOMPARE(PairingAuthenticator::sharedKeyHeaderValue(QString::fromUtf8("ä b/~._-+%")),
             "%C3%A4%20b%2F~._-%2B%25");
}

void TestAuthentication::signedHeaderForm()
{
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1765533600500, Qt::UTC);
    const QString header = PairingAuthenticator::signRequest(tokenKey, "peer-A", "POST", "/upload", 1234,
                                                             "caf%C3%A9.orvosites", now);
    QVERIFY(header.startsWith("hmac "));
    const QStringList pieces = header.sliced(5).split(u':');
    QCOMPARE(pieces.size(), 4);
    QCOMPARE(pieces[0], "peer-A");
    QCOMPARE(pieces[1], "1765533601");
    QCOMPARE(pieces[2].size(), 43);
    QCOMPARE(pieces[3], PairingAuthenticator::requestMAC(tokenKey, "POST", "/upload", 1765533601, pieces[2],
                                                         "peer-A", 1234, "caf%C3%A9.orvosites"));
    // A fresh nonce each time.
    QVERIFY(PairingAuthenticator::signRequest(tokenKey, "peer-A", "GET", "/info", {}, {}, now)
            != PairingAuthenticator::signRequest(tokenKey, "peer-A", "GET", "/info", {}, {}, now));
}

QTEST_GUILESS_MAIN(TestAuthentication)
#include "tst_authentication.moc"
