/*
 * Checks site records, transfer errors and progress values by calling them directly, with no
 * connection opened to a server. A slot ending in _data fills a table, and Qt Test then runs the
 * slot of the same name once per row, where QFETCH reads the columns by name and type. Sites come
 * either from JSON through parse() and fromJson() or field by field through makeSite(), and the
 * results are compared as text, JSON values or optionals. The tests share no objects; the one
 * process-wide setting touched is HOME, which is set and put back within a single test.
 */
#include "FerrolinkKit/TransferError.h"
#include "FerrolinkKit/TransferProgress.h"
#include "FerrolinkKit/TransferSite.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <pwd.h>

// QTest::addColumn and QFETCH carry values by meta-type, so a type used as a column must be
// declared as one. The macro has to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(TransferError)
Q_DECLARE_METATYPE(TransferError::Kind)

namespace {

// Turns the JSON text of a table row into a value. A syntax error ends the whole run through
// qFatal, so a typing slip in a row can't pass for a record that was rightly refused. Empty text
// is a syntax error too, which matters for the order of steps in decoding().
QJsonValue parse(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad test JSON: %s", json.constData());
    // An array is passed on as an array value rather than refused here, so that the row "not an
    // object" reaches fromJson() and tests its refusal.
    return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
}

// Fields not named here keep what the default constructor gives them. The port is always stated,
// so choosing FTP does not bring in 21 by itself, and it is 64 bits wide so that rows can hold
// values outside the port range.
TransferSite makeSite(const QString &user, const QString &host, qint64 port,
                      TransferProtocolKind kind = TransferProtocolKind::Sftp)
{
    TransferSite site;
    site.username = user;
    site.host = host;
    site.port = port;
    site.transferProtocol = kind;
    return site;
}

const QString emDash = QStringLiteral("\u2014");

} // namespace

// Qt Test finds the tests by their being private slots and runs them in the order declared. A
// _data slot is not a test itself: it is called before its partner, so the two names must stay in
// step.
class TestSite : public QObject {
    Q_OBJECT
private slots:
    void enumerationsConvertOnlyExactText();

    void decoding_data();
    void decoding();
    void decodingGivesEachBlankSiteItsOwnIdentifier();
    void encodingWritesAllTenKeys();
    void creationTakesTheProtocolsDefaultPort();

    void validity_data();
    void validity();
    void displayName_data();
    void displayName();
    void connectionIdentity_data();
    void connectionIdentity();
    void summary_data();
    void summary();
    void resolvedKeyPath_data();
    void resolvedKeyPath();
    void initialPath();
    void equality();

    void errorTexts_data();
    void errorTexts();
    void errorKeepsItsCaseWhenThrown();

    void progress_data();
    void progress();
};

void TestSite::enumerationsConvertOnlyExactText()
{
    // The conversion yields something that equals the enum value on a match and tests false on a
    // miss. The near misses below differ only in letter case or by one trailing space, so neither
    // folding nor trimming may happen.
    QCOMPARE(TransferProtocolKinds::fromString(QStringLiteral("SFTP")), TransferProtocolKind::Sftp);
    QCOMPARE(TransferProtocolKinds::fromString(QStringLiteral("FTP")), TransferProtocolKind::Ftp);
    QVERIFY(!TransferProtocolKinds::fromString(QStringLiteral("sftp")));
    QVERIFY(!TransferProtocolKinds::fromString(QStringLiteral("SFTP ")));
    // List comparison makes the order part of the check, SFTP before FTP. The outer parentheses
    // keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(TransferProtocolKinds::allCases(),
             (QList<TransferProtocolKind> {TransferProtocolKind::Sftp, TransferProtocolKind::Ftp}));
    QCOMPARE(TransferProtocolKinds::defaultPort(TransferProtocolKind::Ftp), 21);
    QVERIFY(TransferProtocolKinds::isImplemented(TransferProtocolKind::Sftp));
    QVERIFY(!TransferProtocolKinds::isImplemented(TransferProtocolKind::Ftp));
    QVERIFY(!TransferProtocolKinds::supportsKeyAuth(TransferProtocolKind::Ftp));

    QCOMPARE(TransferSite::authMethodFromString(QStringLiteral("privateKey")),
             TransferSite::AuthMethod::PrivateKey);
    QVERIFY(!TransferSite::authMethodFromString(QStringLiteral("PrivateKey")));
    QVERIFY(!TransferSite::authMethodFromString(QStringLiteral("key")));
    QCOMPARE(TransferSite::displayName(TransferSite::AuthMethod::PrivateKey),
             QStringLiteral("SSH Private Key"));
    QCOMPARE(TransferSite::displayName(TransferSite::AuthMethod::Password), QStringLiteral("Password"));
    QCOMPARE(TransferSite::allAuthMethods().first(), TransferSite::AuthMethod::Password);
}

// Each row: the JSON given, whether it decodes, and the keys the decoded site writes back
// (only those listed are compared).
void TestSite::decoding_data()
{
    // Rows that must fail carry an empty third column, because decoding() leaves before it would
    // read it.
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");
    QTest::addColumn<QByteArray>("expected");

    // The identifier is left out of the expected keys: a record without one gets a new value on
    // each decoding, so no fixed text could match it.
    QTest::newRow("empty object: the blank site")
        << QByteArray("{}") << true
        << QByteArray(R"({"name":"","transferProtocol":"SFTP","host":"","port":22,"username":"",
                         "authMethod":"password","privateKeyPath":"","remotePath":"",
                         "connectionTimeout":15})");
    // The missing port is filled from the protocol in the record, so FTP gives 21 and not the 22
    // of a blank site.
    QTest::newRow("FTP without port takes 21")
        << QByteArray(R"({"transferProtocol":"FTP"})") << true
        << QByteArray(R"({"transferProtocol":"FTP","port":21})");
    QTest::newRow("FTP with its own port")
        << QByteArray(R"({"transferProtocol":"FTP","port":2121})") << true
        << QByteArray(R"({"port":2121})");
    // A null counts the same as a missing key. It must neither fail as a wrong type nor turn into
    // port 0.
    QTest::newRow("null port takes the protocol's")
        << QByteArray(R"({"port":null,"transferProtocol":"FTP"})") << true
        << QByteArray(R"({"port":21})");
    QTest::newRow("null everywhere is the blank site")
        << QByteArray(R"({"id":null,"name":null,"transferProtocol":null,"host":null,"port":null,
                         "username":null,"authMethod":null,"privateKeyPath":null,
                         "remotePath":null,"connectionTimeout":null})") << true
        << QByteArray(R"({"transferProtocol":"SFTP","port":22,"name":"","connectionTimeout":15})");
    QTest::newRow("full record")
        << QByteArray(R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","name":"Web","transferProtocol":"SFTP",
                         "host":"example.org","port":2222,"username":"deploy","authMethod":"privateKey",
                         "privateKeyPath":"~/.ssh/id_ed25519","remotePath":"/srv","connectionTimeout":30})")
        << true
        << QByteArray(R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","name":"Web","host":"example.org",
                         "port":2222,"username":"deploy","authMethod":"privateKey",
                         "privateKeyPath":"~/.ssh/id_ed25519","remotePath":"/srv","connectionTimeout":30})");
    QTest::newRow("lower-case id is written upper-case")
        << QByteArray(R"({"id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301"})") << true
        << QByteArray(R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301"})");
    // Decoding checks types, not ranges. Port 0, a time-out of -5 and a blank host are kept as
    // given; whether port and host are usable is left to isValid().
    QTest::newRow("invalid values decode without complaint")
        << QByteArray(R"({"port":0,"connectionTimeout":-5,"host":"  "})") << true
        << QByteArray(R"({"port":0,"connectionTimeout":-5,"host":"  "})");
    // This is 2^53 + 1, the first positive whole number a double can't hold. A detour through
    // double would round it to 9007199254740992.
    QTest::newRow("64-bit port stays exact")
        << QByteArray(R"({"port":9007199254740993})") << true
        << QByteArray(R"({"port":9007199254740993})");
    // A null in the expected column means that the key must be absent from what is written. So a
    // password found in a record is neither kept nor written out again.
    QTest::newRow("unknown keys are ignored and dropped")
        << QByteArray(R"({"password":"hunter2","version":3})") << true
        << QByteArray(R"({"password":null,"version":null})");

    // The failing rows start here. Enumeration texts follow the exact matching tested above: an
    // unknown one fails the whole record instead of falling back to the default, as a null does.
    QTest::newRow("lower-case protocol") << QByteArray(R"({"transferProtocol":"sftp"})") << false << QByteArray();
    QTest::newRow("unknown method") << QByteArray(R"({"authMethod":"key"})") << false << QByteArray();
    // Numbers are not converted from other types or rounded: text, a fraction, a boolean and a
    // value beyond the 64-bit limit of about 9.2e18 are all refused.
    QTest::newRow("port as text") << QByteArray(R"({"port":"22"})") << false << QByteArray();
    QTest::newRow("fractional port") << QByteArray(R"({"port":22.5})") << false << QByteArray();
    QTest::newRow("port beyond 64 bits") << QByteArray(R"({"port":1e30})") << false << QByteArray();
    QTest::newRow("time-out as boolean") << QByteArray(R"({"connectionTimeout":true})") << false << QByteArray();
    QTest::newRow("name as number") << QByteArray(R"({"name":5})") << false << QByteArray();
    QTest::newRow("host as object") << QByteArray(R"({"host":{}})") << false << QByteArray();
    QTest::newRow("protocol as number") << QByteArray(R"({"transferProtocol":1})") << false << QByteArray();
    // An identifier must be hexadecimal digits grouped 8-4-4-4-12 with hyphens and nothing around
    // them. QUuid's own parser is looser, for instance about braces, so its success alone is not
    // enough.
    QTest::newRow("id not a UUID") << QByteArray(R"({"id":"site-1"})") << false << QByteArray();
    QTest::newRow("id in braces") << QByteArray(R"({"id":"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"})") << false << QByteArray();
    QTest::newRow("id without hyphens") << QByteArray(R"({"id":"3F2504E04F8911D39A0C0305E82C3301"})") << false << QByteArray();
    // The groups here are 7 and 5 digits instead of 8 and 4, yet the text still has 36 characters.
    // A check of length and character set alone would let it through.
    QTest::newRow("id with a hyphen moved") << QByteArray(R"({"id":"3F2504E-04F89-11D3-9A0C-0305E82C3301"})") << false << QByteArray();
    QTest::newRow("id one digit short") << QByteArray(R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C330"})") << false << QByteArray();
    QTest::newRow("id with a space after") << QByteArray(R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301 "})") << false << QByteArray();
    QTest::newRow("id with a letter past F") << QByteArray(R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C330G"})") << false << QByteArray();
    // The three bytes are UTF-8 for U+FF11, which Unicode counts as a digit, so a test such as
    // QChar::isDigit would accept it. The row uses an ordinary literal because a raw one would not
    // read the \x escapes.
    QTest::newRow("id with a full-width digit") << QByteArray("{\"id\":\"3F2504E0-4F89-11D3-9A0C-0305E82C330\xEF\xBC\x91\"}") << false << QByteArray();
    // The all-zero identifier is well formed and decodes, although QUuid::isNull() is true for it.
    // A null QUuid therefore can't be taken as the sign of a failed parse.
    QTest::newRow("nil id") << QByteArray(R"({"id":"00000000-0000-0000-0000-000000000000"})") << true
        << QByteArray(R"({"id":"00000000-0000-0000-0000-000000000000"})");
    QTest::newRow("not an object") << QByteArray(R"([1,2])") << false << QByteArray();
}

void TestSite::decoding()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    QFETCH(QByteArray, expected);

    // Declared outside the try block because the site is compared after it. Being optional, it
    // holds no site until fromJson() has returned one.
    std::optional<TransferSite> site;
    try {
        site = TransferSite::fromJson(parse(json));
    } catch (const TransferSite::DecodingError &error) {
        // If a row that should decode throws, the failure message shows the decoder's own
        // description. For a row that should fail, the exception is the pass, provided that the
        // description has some text.
        QVERIFY2(!decodes, qPrintable(error.description()));
        QVERIFY(!error.description().isEmpty());
        return;
    }
    // This has to come before the expected text is parsed: a failing row has none, and parse()
    // would abort the run instead of reporting one failed row.
    QVERIFY2(decodes, "decoded a record that must fail");
    const QJsonObject written = site->toJson();
    const QJsonObject wanted = parse(expected).toObject();
    // The comparison runs one way. Keys written but not listed in the row go unnoticed here; the
    // full set of keys is pinned by encodingWritesAllTenKeys().
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
        if (it->isNull())
            QVERIFY2(!written.contains(it.key()), qPrintable(it.key()));
        else
            QCOMPARE(written.value(it.key()), it.value());
    }
}

void TestSite::decodingGivesEachBlankSiteItsOwnIdentifier()
{
    // Both sites come from the same empty object, so different identifiers show that one is
    // generated per call and not taken from a shared default. The result is still invalid, since
    // host and user name are empty.
    const TransferSite a = TransferSite::fromJson(QJsonObject());
    const TransferSite b = TransferSite::fromJson(QJsonObject());
    QVERIFY(!a.id.isNull());
    QVERIFY(a.id != b.id);
    QVERIFY(!a.isValid());
}

void TestSite::encodingWritesAllTenKeys()
{
    const TransferSite blank = TransferSite::fromJson(QJsonObject());
    const QJsonObject object = blank.toJson();
    // QJsonObject returns its keys sorted, so the expected list is alphabetical whatever order
    // toJson() inserts them in. A key added to the record must be placed here accordingly.
    QCOMPARE(object.keys(),
             (QStringList {"authMethod", "connectionTimeout", "host", "id", "name", "port",
                           "privateKeyPath", "remotePath", "transferProtocol", "username"}));
    // Empty texts are written as empty strings, neither left out nor written as null, both of
    // which would compare unequal.
    for (const char *key : {"name", "host", "username", "privateKeyPath", "remotePath"})
        QCOMPARE(object.value(QLatin1String(key)), QJsonValue(QString()));
    // QJsonValue reports a whole number as a double as well, so this only tells a number from text
    // or null.
    QVERIFY(object.value("port").isDouble());
    QVERIFY(object.value("connectionTimeout").isDouble());
    static const QRegularExpression canonical(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    QVERIFY(canonical.match(object.value("id").toString()).hasMatch());

    // What is written reads back as the same site, through the JSON text too.
    TransferSite site = makeSite(QStringLiteral("ünïcødé"), QStringLiteral("host\n"), 65535,
                                 TransferProtocolKind::Ftp);
    // The record is deliberately awkward: non-ASCII letters, a line break in the host, the highest
    // port and a negative time-out. Writing and reading must keep such values unchanged, not tidy
    // them.
    site.authMethod = TransferSite::AuthMethod::PrivateKey;
    site.connectionTimeout = -1;
    const QByteArray text = QJsonDocument(site.toJson()).toJson();
    QCOMPARE(TransferSite::fromJson(QJsonDocument::fromJson(text).object()), site);
}

void TestSite::creationTakesTheProtocolsDefaultPort()
{
    const QUuid id = QUuid::createUuid();
    // The empty optional in the port's place asks for the protocol's port. A given number wins
    // over it, as 990 does below even though the protocol is FTP.
    TransferSite ftp(id, QString(), TransferProtocolKind::Ftp, QStringLiteral("h"), std::nullopt,
                     QStringLiteral("u"), TransferSite::AuthMethod::Password, QString(), QString(), 15);
    QCOMPARE(ftp.port, 21);
    QCOMPARE(ftp.id, id);
    TransferSite explicitPort(id, QString(), TransferProtocolKind::Ftp, QStringLiteral("h"), 990,
                              QStringLiteral("u"), TransferSite::AuthMethod::Password, QString(),
                              QString(), 15);
    QCOMPARE(explicitPort.port, 990);

    // A site constructed without arguments has the same defaults as one decoded from an empty
    // object; the decoding rows above repeat these values, so change both together.
    const TransferSite blank;
    QCOMPARE(blank.transferProtocol, TransferProtocolKind::Sftp);
    QCOMPARE(blank.port, 22);
    QCOMPARE(blank.authMethod, TransferSite::AuthMethod::Password);
    QCOMPARE(blank.connectionTimeout, 15);
    QVERIFY(!blank.id.isNull());
}

void TestSite::validity_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<qint64>("port");
    QTest::addColumn<bool>("valid");

    QTest::newRow("plain") << "u" << "h" << qint64(22) << true;
    QTest::newRow("empty host") << "u" << "" << qint64(22) << false;
    QTest::newRow("host of spaces and tabs") << "u" << " \t " << qint64(22) << false;
    QTest::newRow("host of no-break and ideographic spaces") << "u" << "\u00A0\u3000" << qint64(22) << false;
    // Spaces, tabs, U+00A0 and U+3000 count as blank, but a line break does not.
    // QString::trimmed() would strip the line break too, so swapping it in would turn this row
    // around.
    QTest::newRow("host of a line break is not blank") << "u" << "\n" << qint64(22) << true;
    QTest::newRow("blank user") << "  " << "h" << qint64(22) << false;
    // The valid range is 1 to 65535, tested at both ends and one step outside each. The 64-bit
    // column lets -1 and 65536 arrive as they are, where a 16-bit type would wrap them to 65535
    // and 0.
    QTest::newRow("port 0") << "u" << "h" << qint64(0) << false;
    QTest::newRow("port -1") << "u" << "h" << qint64(-1) << false;
    QTest::newRow("port 65536") << "u" << "h" << qint64(65536) << false;
    QTest::newRow("port 1") << "u" << "h" << qint64(1) << true;
    QTest::newRow("port 65535") << "u" << "h" << qint64(65535) << true;
}

void TestSite::validity()
{
    QFETCH(QString, user);
    QFETCH(QString, host);
    QFETCH(qint64, port);
    QFETCH(bool, valid);
    QCOMPARE(makeSite(user, host, port).isValid(), valid);
    // Protocol, name, paths and time-out play no part.
    TransferSite ftp = makeSite(user, host, port, TransferProtocolKind::Ftp);
    // A zero time-out and the other protocol are set together, and the verdict must be the same as
    // for the plain site.
    ftp.connectionTimeout = 0;
    QCOMPARE(ftp.isValid(), valid);
}

void TestSite::displayName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("expected");

    // Tab, space and no-break space are cut from both ends of a name, the same set that counts as
    // blank in the validity rows.
    QTest::newRow("trimmed name") << " \tProd\u00A0" << "h" << "Prod";
    // A name that is blank after trimming gives way to the host, which is returned with its
    // spaces.
    QTest::newRow("blank name: host untrimmed") << "   " << " example.org " << " example.org ";
    QTest::newRow("blank name and host") << "   " << "" << "New Site";
    // The host is tested for being empty without trimming, so two spaces are shown as they are and
    // "New Site" appears only when nothing at all is there.
    QTest::newRow("host of spaces is not empty") << "" << "  " << "  ";
    QTest::newRow("name with a line break stays") << "\nA" << "h" << "\nA";
}

void TestSite::displayName()
{
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(QString, expected);
    TransferSite site = makeSite(QStringLiteral("u"), host, 22);
    site.name = name;
    QCOMPARE(site.displayName(), expected);
}

void TestSite::connectionIdentity_data()
{
    QTest::addColumn<TransferSite>("site");
    QTest::addColumn<QString>("expected");

    // User and host are trimmed and lower-cased before being joined, while the protocol stays in
    // capitals. Two records that differ only in such spelling thus get the same identity.
    QTest::newRow("trimmed and lower-cased")
        << makeSite(QStringLiteral(" \tAlice "), QStringLiteral("Example.ORG\u00A0"), 22)
        << "SFTP://alice@example.org:22";
    QTest::newRow("unicode lower-casing")
        << makeSite(QStringLiteral("ÄNNE"), QStringLiteral("ÖRT.example"), 2222)
        << "SFTP://änne@ört.example:2222";
    // Full mappings: a dotted capital I lowers to two code points, not to a plain "i".
    QTest::newRow("full lower-casing")
        << makeSite(QStringLiteral("\u0130LKER"), QStringLiteral("STRA\u1E9EE.example"), 22)
        << "SFTP://i\u0307lker@stra\u00DFe.example:22";
    QTest::newRow("ftp") << makeSite(QStringLiteral("u"), QStringLiteral("h"), 21, TransferProtocolKind::Ftp)
                         << "FTP://u@h:21";
    // An identity is built for an invalid site as well: empty parts stay empty between the
    // separators and port 0 is written out.
    QTest::newRow("empty") << makeSite(QString(), QString(), 0) << "SFTP://@:0";
}

void TestSite::connectionIdentity()
{
    QFETCH(TransferSite, site);
    QFETCH(QString, expected);
    QCOMPARE(site.connectionIdentity(), expected);

    // The account, not the record: name, id, paths, method and time-out do not count.
    TransferSite other = site;
    other.id = QUuid::createUuid();
    other.name = QStringLiteral("Another");
    other.remotePath = QStringLiteral("/x");
    other.privateKeyPath = QStringLiteral("/k");
    other.authMethod = TransferSite::AuthMethod::PrivateKey;
    other.connectionTimeout = 99;
    QCOMPARE(other.connectionIdentity(), expected);
    // The port does count. One step up from the site's own value is enough to make the identity
    // differ.
    other.port = site.port + 1;
    QVERIFY(other.connectionIdentity() != expected);
    other = site;
    // The copy is reset first, so that the protocol is the sole difference; the port is not
    // adjusted to the new protocol.
    other.transferProtocol = site.transferProtocol == TransferProtocolKind::Sftp
        ? TransferProtocolKind::Ftp : TransferProtocolKind::Sftp;
    QVERIFY(other.connectionIdentity() != expected);
}

void TestSite::summary_data()
{
    QTest::addColumn<TransferSite>("site");
    QTest::addColumn<QByteArray>("expected");

    // Expected texts are given as UTF-8 bytes, which makes them independent of how the compiler
    // reads the source. C2 B7 is the middle dot, and unlike in the identity the letter case is
    // kept.
    QTest::newRow("plain") << makeSite(QStringLiteral("Bob"), QStringLiteral("Host"), 22)
                           << QByteArray("Bob@Host:22 \xC2\xB7 SFTP");
    // An empty user or host is replaced by an em dash, E2 80 94 in UTF-8, so with both missing the
    // text still has its full shape.
    QTest::newRow("empty user and host")
        << makeSite(QString(), QString(), 21, TransferProtocolKind::Ftp)
        << QByteArray("\xE2\x80\x94@\xE2\x80\x94:21 \xC2\xB7 FTP");
    QTest::newRow("user of spaces is shown as is")
        << makeSite(QStringLiteral("  "), QStringLiteral(" h "), 2)
        << QByteArray("  @ h :2 \xC2\xB7 SFTP");
}

void TestSite::summary()
{
    QFETCH(TransferSite, site);
    QFETCH(QByteArray, expected);
    QCOMPARE(site.summary().toUtf8(), expected);
}

void TestSite::resolvedKeyPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    // The home of root differs between systems, so it is looked up, with /root as the fallback.
    // getpwnam() may reuse its result on the next call, hence the path is copied into a string at
    // once.
    const passwd *root = getpwnam("root");
    const QString rootHome = root ? QString::fromLocal8Bit(root->pw_dir) : QStringLiteral("/root");

    QTest::newRow("empty") << "" << "";
    // The expected home must match the one that resolvedKeyPath() puts into HOME. Its space shows
    // that the path is neither split nor quoted.
    QTest::newRow("home") << "~/.ssh/id_ed25519" << "/tmp/ferro home/.ssh/id_ed25519";
    QTest::newRow("tilde alone") << "~" << "/tmp/ferro home";
    QTest::newRow("named user") << "~root/.ssh/id_rsa" << rootHome + "/.ssh/id_rsa";
    // The row relies on the machine having no account of this name. A user that can't be found
    // leaves the path untouched instead of giving an error or an empty text.
    QTest::newRow("unknown user stays") << "~nosuchuser-ferro/k" << "~nosuchuser-ferro/k";
    // A tilde is expanded only as the very first character. Here it comes later, and in the next
    // row a leading space, which is not trimmed, stands before it.
    QTest::newRow("absolute") << "/keys/~id" << "/keys/~id";
    QTest::newRow("not trimmed") << " ~/k" << " ~/k";
    QTest::newRow("blanks stay blanks") << "   " << "   ";
}

void TestSite::resolvedKeyPath()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    // HOME belongs to the whole process, so its value is kept before the test's own is set. The
    // path must be resolved while the replacement is in force.
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", "/tmp/ferro home");
    TransferSite site;
    site.privateKeyPath = path;
    const QString resolved = site.resolvedKeyPath();
    // HOME is put back before the comparison, because a failing QCOMPARE returns from the function
    // at once and would leave the replacement to the tests that follow.
    qputenv("HOME", savedHome);
    QCOMPARE(resolved, expected);
}

void TestSite::initialPath()
{
    TransferSite site;
    // No start folder is reported as an empty optional, not as an empty string. A path made only
    // of spaces, tabs or no-break spaces counts as none too.
    QCOMPARE(site.initialPath(), std::nullopt);
    site.remotePath = QStringLiteral(" \t\u00A0");
    QCOMPARE(site.initialPath(), std::nullopt);
    site.remotePath = QStringLiteral("\t/srv/www ");
    QCOMPARE(site.initialPath(), QStringLiteral("/srv/www"));
    site.remotePath = QStringLiteral("\n");
    // As with hosts and names, a line break is neither blank nor trimmed, so it comes back as a
    // path.
    QCOMPARE(site.initialPath(), QStringLiteral("\n"));
}

void TestSite::equality()
{
    const TransferSite site = makeSite(QStringLiteral("u"), QStringLiteral("h"), 22);
    TransferSite copy = site;
    QVERIFY(copy == site);
    // One differing field is enough for two sites to be unequal, here a time-out of 16 against the
    // default 15.
    copy.connectionTimeout = 16;
    QVERIFY(copy != site);

    // Canonically equivalent texts are the same text: é precomposed and decomposed.
    copy = site;
    copy.name = QStringLiteral("Caf\u00E9");
    TransferSite decomposed = site;
    // Here the accent is a separate code point, so the name has five code points against four. A
    // plain QString comparison would call them different; the sites are equal only if the texts
    // are normalised first.
    decomposed.name = QStringLiteral("Cafe\u0301");
    QVERIFY(copy == decomposed);
    // Equality still respects letter case, unlike connectionIdentity().
    decomposed.name = QStringLiteral("cafe\u0301");
    QVERIFY(copy != decomposed);
}

void TestSite::errorTexts_data()
{
    QTest::addColumn<TransferError>("error");
    QTest::addColumn<TransferError::Kind>("kind");
    QTest::addColumn<QByteArray>("description");
    QTest::addColumn<QByteArray>("suggestion"); // empty: none

    // Held as a QByteArray so that the + in the rows below joins text; string literals alone can't
    // be added.
    const QByteArray dash = "\xE2\x80\x94";
    QTest::newRow("invalidSite")
        << TransferError::invalidSite("host and username are required") << TransferError::Kind::InvalidSite
        << QByteArray("This site isn't configured yet: host and username are required.") << QByteArray();
    // The payload is inserted as it is and the sentence adds its own full stop, so "done." comes
    // out as "done..".
    QTest::newRow("invalidSite keeps its own full stop")
        << TransferError::invalidSite("done.") << TransferError::Kind::InvalidSite
        << QByteArray("This site isn't configured yet: done..") << QByteArray();
    QTest::newRow("protocolNotImplemented FTP")
        << TransferError::protocolNotImplemented(TransferProtocolKind::Ftp)
        << TransferError::Kind::ProtocolNotImplemented
        << "FTP isn't supported yet " + dash + " this build speaks SFTP only."
        << QByteArray("Use SFTP on port 22 for now.");
    // The wording follows the payload without judging it, so even SFTP is reported as unsupported
    // when the error is made with it.
    QTest::newRow("protocolNotImplemented SFTP")
        << TransferError::protocolNotImplemented(TransferProtocolKind::Sftp)
        << TransferError::Kind::ProtocolNotImplemented
        << "SFTP isn't supported yet " + dash + " this build speaks SFTP only."
        << QByteArray("Use SFTP on port 22 for now.");
    // An IPv6 address gets no brackets: host "::1" and port 2222 are simply joined by a colon.
    QTest::newRow("connectionFailed IPv6")
        << TransferError::connectionFailed("::1", 2222, "timed out after 15s")
        << TransferError::Kind::ConnectionFailed
        << "Couldn't reach ::1:2222 " + dash + " timed out after 15s"
        << QByteArray("Check the hostname and port, and that you can reach the server from this network.");
    // Empty parts do not shorten this message: the colon, the dash and the space after it stay.
    // The remote error below does drop its detail when empty.
    QTest::newRow("connectionFailed empty payload")
        << TransferError::connectionFailed("", 0, "") << TransferError::Kind::ConnectionFailed
        << "Couldn't reach :0 " + dash + " "
        << QByteArray("Check the hostname and port, and that you can reach the server from this network.");
    QTest::newRow("authenticationFailed")
        << TransferError::authenticationFailed("no password supplied")
        << TransferError::Kind::AuthenticationFailed
        << "Authentication failed " + dash + " no password supplied"
        << QByteArray("Check the username and password. If the server requires a key, switch the site to SSH Private Key.");
    QTest::newRow("keyFileUnreadable")
        << TransferError::keyFileUnreadable("/home/u/.ssh/id", "No such file")
        << TransferError::Kind::KeyFileUnreadable
        << "Couldn't read the private key at /home/u/.ssh/id " + dash + " No such file" << QByteArray();
    QTest::newRow("unsupportedKeyType unchanged")
        << TransferError::unsupportedKeyType("ecdsa-sha2-nistp256 keys can't be read")
        << TransferError::Kind::UnsupportedKeyType
        << QByteArray("ecdsa-sha2-nistp256 keys can't be read")
        << QByteArray("Convert the key to ed25519 or RSA, or use password authentication.");
    QTest::newRow("sessionFailed")
        << TransferError::sessionFailed("subsystem request failed") << TransferError::Kind::SessionFailed
        << "SFTP session failed " + dash + " subsystem request failed" << QByteArray();
    QTest::newRow("remote with detail")
        << TransferError::remote("SSH_FX_NO_SUCH_FILE", "/x", "No such file")
        << TransferError::Kind::Remote
        << "SSH_FX_NO_SUCH_FILE " + dash + " /x (No such file)" << QByteArray();
    QTest::newRow("remote without detail: no parenthesis, no trailing space")
        << TransferError::remote("SSH_FX_FAILURE", "/x", "") << TransferError::Kind::Remote
        << "SSH_FX_FAILURE " + dash + " /x" << QByteArray();
    // Only a detail of zero length drops the parentheses; two spaces are still shown inside them.
    QTest::newRow("remote detail of spaces is not empty")
        << TransferError::remote("SSH_FX_FAILURE", "/x", "  ") << TransferError::Kind::Remote
        << "SSH_FX_FAILURE " + dash + " /x (  )" << QByteArray();
    // The path is shown decoded, with a space and a # in it. Turned into URL text, these would
    // appear as percent escapes.
    QTest::newRow("localFileNotFound: the whole path")
        << TransferError::localFileNotFound(QUrl::fromLocalFile("/tmp/my dir/a#b.txt"))
        << TransferError::Kind::LocalFileNotFound
        << QByteArray("Local file not found: /tmp/my dir/a#b.txt") << QByteArray();
    // Just the file name appears here, in contrast to the whole path in the row before. The ö goes
    // in as one code point and is expected as its two UTF-8 bytes.
    QTest::newRow("localWriteFailed: the last component")
        << TransferError::localWriteFailed(QUrl::fromLocalFile("/tmp/my dir/n\u00F6tes.txt"), "disk full")
        << TransferError::Kind::LocalWriteFailed
        << "Couldn't write n\xC3\xB6tes.txt " + dash + " disk full" << QByteArray();
    QTest::newRow("underlying unchanged")
        << TransferError::underlying("Couldn't read a.txt: denied") << TransferError::Kind::Underlying
        << QByteArray("Couldn't read a.txt: denied") << QByteArray();
    QTest::newRow("notConnected") << TransferError::notConnected() << TransferError::Kind::NotConnected
                                  << QByteArray("Not connected. Connect to the site first.") << QByteArray();
    QTest::newRow("cancelled") << TransferError::cancelled() << TransferError::Kind::Cancelled
                               << QByteArray("Transfer cancelled.") << QByteArray();
}

void TestSite::errorTexts()
{
    QFETCH(TransferError, error);
    QFETCH(TransferError::Kind, kind);
    QFETCH(QByteArray, description);
    QFETCH(QByteArray, suggestion);
    QCOMPARE(error.kind(), kind);
    QCOMPARE(error.description().toUtf8(), description);
    // what() must give the same text as description(), encoded in UTF-8, so code that knows only
    // std::exception reports the same words.
    QCOMPARE(QByteArray(error.what()), description);
    // An empty column demands an empty optional; a suggestion present but without text would fail.
    // In the other branch a missing suggestion becomes an empty text, so the row fails with a
    // comparison instead of throwing.
    if (suggestion.isEmpty())
        QCOMPARE(error.recoverySuggestion(), std::nullopt);
    else
        QCOMPARE(error.recoverySuggestion().value_or(QString()).toUtf8(), suggestion);
}

void TestSite::errorKeepsItsCaseWhenThrown()
{
    try {
        throw TransferError::remote("SSH_FX_PERMISSION_DENIED", "/etc/shadow", "denied");
    } catch (const std::exception &thrown) {
        // The error is caught by reference to its base, which keeps the whole object. Catching by
        // value would slice it, and this cast could not recover the kind and the payload.
        const auto *error = dynamic_cast<const TransferError *>(&thrown);
        QVERIFY(error);
        QCOMPARE(error->kind(), TransferError::Kind::Remote);
        QCOMPARE(error->code(), QStringLiteral("SSH_FX_PERMISSION_DENIED"));
        QCOMPARE(error->path(), QStringLiteral("/etc/shadow"));
        QCOMPARE(error->detail(), QStringLiteral("denied"));
    }
    const TransferError failed = TransferError::connectionFailed("h", 22, "d");
    // A copy must carry the payload and its own usable what() text, since exceptions may be copied
    // while being thrown or stored.
    const TransferError copy = failed;
    QCOMPARE(copy.host(), QStringLiteral("h"));
    QCOMPARE(copy.port(), 22);
    QCOMPARE(QByteArray(copy.what()), failed.description().toUtf8());
}

void TestSite::progress_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<bool>("complete");

    QTest::newRow("50 of 200") << qint64(50) << qint64(200) << 0.25 << false;
    // 300 / 200 would be 1.5; the fraction is held at 1.0, and having passed the total counts as
    // complete.
    QTest::newRow("300 of 200 clamps") << qint64(300) << qint64(200) << 1.0 << true;
    // A total of zero or less means that the size is not known: the fraction stays 0 and the
    // transfer is not complete, whatever has been moved. That includes 0 of 0, which must not
    // become a division by zero.
    QTest::newRow("unknown total") << qint64(700) << qint64(0) << 0.0 << false;
    QTest::newRow("negative total") << qint64(5) << qint64(-1) << 0.0 << false;
    QTest::newRow("-5 of 10 clamps") << qint64(-5) << qint64(10) << 0.0 << false;
    QTest::newRow("0 of 0") << qint64(0) << qint64(0) << 0.0 << false;
    QTest::newRow("10 of 10") << qint64(10) << qint64(10) << 1.0 << true;
    // The true quotient is about 1.1e-19, not exactly 0, which is why the test below allows a
    // small margin.
    QTest::newRow("huge") << qint64(1) << std::numeric_limits<qint64>::max() << 0.0 << false;
}

void TestSite::progress()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(double, fraction);
    QFETCH(bool, complete);
    const TransferProgress value {QStringLiteral("a.bin"), done, total};
    // QCOMPARE compares doubles by relative difference, which is no use against 0, where any tiny
    // value would fail. So zero is checked with an absolute bound, which also fails for NaN.
    if (fraction == 0.0)
        QVERIFY(value.fraction() >= 0.0 && value.fraction() < 1e-12);
    else
        QCOMPARE(value.fraction(), fraction);
    QCOMPARE(value.isComplete(), complete);
    TransferProgress other = value;
    QVERIFY(other == value);
    // The file name takes part in equality: with the same byte counts, a different name makes the
    // values unequal.
    other.fileName = QStringLiteral("b.bin");
    QVERIFY(other != value);
}

// Creates a QCoreApplication, so the tests run without a display. The .moc include has to follow
// the class, because Q_OBJECT is used in a source file and not in a header.
QTEST_GUILESS_MAIN(TestSite)
#include "tst_site.moc"
