/*
 * Checks the sites document codec through SiteDocument's public functions: what encode writes,
 * what decode accepts or refuses, the texts of its errors and the file names it suggests. Most
 * checks either parse encoded bytes again with Qt's own JSON classes or feed handwritten JSON to
 * decode. Refusals arrive as a thrown DocumentError, which decodeFailure turns into a word that
 * can be compared. Decoding may also write log lines, so init installs a fresh capturing sink
 * before each test and the tests assert exactly which lines appear, often none.
 */
#include "FerrolinkKit/SiteDocument.h"
#include "OrvoLog/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <mutex>

using SiteDocument::DocumentError;

namespace {

// Keeps log entries in memory. The lock allows a write from another thread while a test reads, and
// both readers return copies, so a test can inspect the result while logging goes on. The mutex is
// mutable because the readers are const.
class CapturingSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        std::lock_guard lock(m_mutex);
        m_entries << entry;
    }
    QStringList messages() const
    {
        std::lock_guard lock(m_mutex);
        QStringList out;
        for (const LogEntry &e : m_entries)
            out << e.message;
        return out;
    }
    QList<LogEntry> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex;
    QList<LogEntry> m_entries;
};

// Sets only these four fields; the rest, the identifier included, stay as TransferSite constructs
// them. Tests that need another value set it afterwards.
TransferSite makeSite(const QString &name, const QString &host, const QString &user, qint64 port = 22)
{
    TransferSite site;
    site.name = name;
    site.host = host;
    site.username = user;
    site.port = port;
    return site;
}

// The kind of DocumentError that decoding throws, or a text saying it did not.
QString decodeFailure(const QByteArray &data)
{
    try {
        SiteDocument::decode(data);
    } catch (const DocumentError &error) {
        // Any kind other than UnrecognizedFormat is reported as noValidSites, so a third kind
        // would need its own branch here. Exceptions of other types are not caught and reach Qt
        // Test.
        return error.kind() == DocumentError::Kind::UnrecognizedFormat ? QStringLiteral("unrecognizedFormat")
                                                                       : QStringLiteral("noValidSites");
    }
    return QStringLiteral("decoded");
}

// The smallest record that decode keeps: a host and a username, with no identifier, name or port.
const char *const oneSite = R"({"host": "h", "username": "u"})";

QByteArray envelopeWith(const QString &members)
{
    // The braces are ordinary text and only %1 is replaced. The members are inserted by a single
    // arg() call, so percent signs inside them are not expanded again.
    return QStringLiteral("{%1}").arg(members).toUtf8();
}

} // namespace

class TestSiteDocument : public QObject {
    Q_OBJECT
private slots:
    void init();

    void writtenForm();
    void exportedByOnlyWhenGiven();
    void roundTripKeepsEveryField();
    void invalidSitesAreWrittenButDroppedOnReading();
    void emptyListIsNoValidSites();
    void bareArrayReadsLikeADocument();
    void unrecognized_data();
    void unrecognized();
    void newerVersionIsReadWithOneLine();
    void olderVersionIsReadSilently();
    void errorTexts();
    void suggestedFilename_data();
    void suggestedFilename();

private:
    // Shared with the logger, which writes to it while the tests read from it.
    std::shared_ptr<CapturingSink> m_sink;
};

void TestSiteDocument::init()
{
    // Qt Test calls init before each test function and again before each data row, so entries from
    // an earlier row cannot upset a count or an isEmpty check.
    m_sink = std::make_shared<CapturingSink>();
    Log::shared().setSinks({m_sink});
    // With the lowest threshold, an empty sink means that nothing was logged, not that a line was
    // filtered out.
    Log::shared().setMinimumLevel(LogLevel::Debug);
}

void TestSiteDocument::writtenForm()
{
    TransferSite site = makeSite(QStringLiteral("Web"), QStringLiteral("example.org"), QStringLiteral("deploy"));
    site.remotePath = QStringLiteral("/var/www");
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const QByteArray bytes = SiteDocument::encode({site});
    const QString text = QString::fromUtf8(bytes);

    // Pretty-printed, keys sorted: the envelope's and each site's.
    auto position = [&](const char *key) { return text.indexOf(QStringLiteral("\"%1\"").arg(QLatin1String(key))); };
    QVERIFY(text.contains(QLatin1Char('\n')));
    // The key is searched for with both its quotes, so "sites" does not match the end of the
    // format value and "name" does not match inside "username". A missing key gives -1, which
    // could pass as a left-hand side; the keys() comparison below catches that for the envelope.
    QVERIFY(position("exportedAt") < position("format"));
    QVERIFY(position("format") < position("sites"));
    QVERIFY(position("sites") < position("version"));
    const char *siteKeys[] = {"authMethod", "connectionTimeout", "host", "id", "name", "port",
                              "privateKeyPath", "remotePath", "transferProtocol", "username"};
    // Nine comparisons of neighbours prove the order of ten keys. If the very first key were
    // missing, its -1 would still pass here, but the count of ten at the end of the test would
    // fail.
    for (size_t i = 1; i < std::size(siteKeys); ++i)
        QVERIFY2(position(siteKeys[i - 1]) < position(siteKeys[i]), siteKeys[i]);

    const QJsonObject envelope = QJsonDocument::fromJson(bytes).object();
    QCOMPARE(envelope.keys(), QStringList({QStringLiteral("exportedAt"), QStringLiteral("format"),
                                           QStringLiteral("sites"), QStringLiteral("version")}));
    QCOMPARE(envelope.value(QStringLiteral("format")).toString(), QStringLiteral("com.halvane.ferrolink.sites"));
    QCOMPARE(envelope.value(QStringLiteral("version")).toInteger(), 1);
    const QString exportedAt = envelope.value(QStringLiteral("exportedAt")).toString();
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")).match(exportedAt).hasMatch(),
             qPrintable(exportedAt));
    const QDateTime when = QDateTime::fromString(exportedAt, Qt::ISODate);
    // The written time has whole seconds, so the lower bound must lose its milliseconds too.
    // Encoding at 12:00:05.700 gives before = 12:00:04.700, rounded down to 12:00:04.000, and the
    // written 12:00:05 lies between that and now.
    QVERIFY(when >= before.addMSecs(-before.time().msec()) && when <= QDateTime::currentDateTimeUtc());
    QCOMPARE(envelope.value(QStringLiteral("sites")).toArray().first().toObject().keys().size(), 10);
}

void TestSiteDocument::exportedByOnlyWhenGiven()
{
    const TransferSite site = makeSite(QStringLiteral("a"), QStringLiteral("h"), QStringLiteral("u"));
    QVERIFY(!QJsonDocument::fromJson(SiteDocument::encode({site})).object().contains(QStringLiteral("exportedBy")));
    const QJsonObject with = QJsonDocument::fromJson(SiteDocument::encode({site}, QStringLiteral("Other App"))).object();
    QCOMPARE(with.value(QStringLiteral("exportedBy")).toString(), QStringLiteral("Other App"));
    // A document that names its exporter reads the same.
    QCOMPARE(SiteDocument::decode(SiteDocument::encode({site}, QStringLiteral("Other App"))), QList<TransferSite>{site});
}

void TestSiteDocument::roundTripKeepsEveryField()
{
    // The fields set from here on are given distinctive values, so that one lost on the way would
    // show up as a difference. The name also mixes non-ASCII letters with a slash.
    TransferSite site = makeSite(QStringLiteral("Ünïcode / name"), QStringLiteral("sftp.example.org"),
                                 QStringLiteral("me"), 2222);
    site.transferProtocol = TransferProtocolKind::Ftp;
    site.authMethod = TransferSite::AuthMethod::PrivateKey;
    site.privateKeyPath = QStringLiteral("~/.ssh/id_ed25519");
    site.remotePath = QStringLiteral("/srv/files");
    site.connectionTimeout = 42;
    const QList<TransferSite> decoded = SiteDocument::decode(SiteDocument::encode({site}));
    QCOMPARE(decoded.size(), 1);
    QVERIFY(decoded.first() == site);
    QCOMPARE(decoded.first().id, site.id);
    QVERIFY(m_sink->messages().isEmpty());
}

void TestSiteDocument::invalidSitesAreWrittenButDroppedOnReading()
{
    const TransferSite first = makeSite(QStringLiteral("one"), QStringLiteral("h1"), QStringLiteral("u"));
    const TransferSite noHost = makeSite(QStringLiteral("two"), QString(), QStringLiteral("u"));
    const TransferSite blankHost = makeSite(QStringLiteral("three"), QStringLiteral("  \t"), QStringLiteral("u"));
    const TransferSite unnamed = makeSite(QString(), QStringLiteral("h4"), QStringLiteral("u"));
    // Encoding filters nothing, so all four records are in the file. Decoding drops the empty host
    // and the host made of blanks and a tab, keeps the unnamed site, and preserves the order of
    // the rest: 4 written, 2 skipped, 2 returned.
    const QByteArray bytes = SiteDocument::encode({first, noHost, blankHost, unnamed});
    QCOMPARE(QJsonDocument::fromJson(bytes).object().value(QStringLiteral("sites")).toArray().size(), 4);

    const QList<TransferSite> decoded = SiteDocument::decode(bytes);
    QCOMPARE(decoded, (QList<TransferSite>{first, unnamed}));
    const auto entries = m_sink->entries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0].level, LogLevel::Info);
    QCOMPARE(entries[0].category, QStringLiteral("transmit"));
    QCOMPARE(entries[0].message, QStringLiteral("Skipped 2 incomplete site(s) while importing."));
}

void TestSiteDocument::emptyListIsNoValidSites()
{
    QCOMPARE(decodeFailure(SiteDocument::encode({})), QStringLiteral("noValidSites"));
    // A missing username makes a site unusable just as a missing host does.
    const TransferSite invalid = makeSite(QStringLiteral("x"), QStringLiteral("h"), QString());
    QCOMPARE(decodeFailure(SiteDocument::encode({invalid})), QStringLiteral("noValidSites"));
    // Nothing is logged when nothing is left: the error says it all.
    QVERIFY(m_sink->messages().isEmpty());
}

void TestSiteDocument::bareArrayReadsLikeADocument()
{
    const TransferSite a = makeSite(QStringLiteral("a"), QStringLiteral("h1"), QStringLiteral("u"));
    const TransferSite b = makeSite(QStringLiteral("b"), QStringLiteral("h2"), QStringLiteral("u"), 2200);
    // An array of site records without an envelope, so it carries no format, version or date.
    // Decoding has to tell the two shapes apart by the outermost JSON value.
    const QByteArray siteFile = QJsonDocument(QJsonArray{a.toJson(), b.toJson()}).toJson(QJsonDocument::Indented);
    QCOMPARE(SiteDocument::decode(siteFile), SiteDocument::decode(SiteDocument::encode({a, b})));
    QCOMPARE(SiteDocument::decode(siteFile), (QList<TransferSite>{a, b}));
    // An escaped slash, as other JSON writers put it, reads the same.
    QCOMPARE(SiteDocument::decode(R"([{"host": "h", "username": "u", "remotePath": "\/srv\/x"}])").first().remotePath,
             QStringLiteral("/srv/x"));
    // An empty array is a recognised shape with nothing in it, so it gets the other error than
    // empty input does in the unrecognized rows.
    QCOMPARE(decodeFailure("[]"), QStringLiteral("noValidSites"));
}

void TestSiteDocument::unrecognized_data()
{
    QTest::addColumn<QByteArray>("data");
    const QString site = QString::fromLatin1(oneSite);
    const QString format = QStringLiteral(R"("format": "com.halvane.ferrolink.sites")");
    const QString version = QStringLiteral(R"("version": 1)");
    const QString date = QStringLiteral(R"("exportedAt": "2025-03-01T09:30:00Z")");
    const QString sites = QStringLiteral(R"("sites": [%1])").arg(site);
    // Each row built with this lambda starts from the valid members above and omits or replaces
    // one of them, so a refusal can be traced to that single difference.
    auto envelope = [](QStringList members) { return envelopeWith(members.join(QLatin1Char(','))); };

    QTest::newRow("not JSON") << QByteArray("this is not json");
    // The closing brace is among the last five bytes, so what remains is no longer complete JSON.
    QTest::newRow("truncated") << SiteDocument::encode({makeSite("a", "h", "u")}).chopped(5);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("number") << QByteArray("3");
    QTest::newRow("other object") << QByteArray(R"({"hello": "world"})");
    QTest::newRow("format in other case")
        << envelope({QStringLiteral(R"("format": "com.halvane.Ferrolink.sites")"), version, date, sites});
    QTest::newRow("other format") << envelope({QStringLiteral(R"("format": "org.example.sites")"), version, date, sites});
    QTest::newRow("no format") << envelope({version, date, sites});
    QTest::newRow("no version") << envelope({format, date, sites});
    QTest::newRow("version as text") << envelope({format, QStringLiteral(R"("version": "1")"), date, sites});
    QTest::newRow("no date") << envelope({format, version, sites});
    QTest::newRow("no sites") << envelope({format, version, date});
    // Only whole seconds with a zone are accepted. The fraction, the missing zone and the missing
    // time in these three rows are each refused, although general ISO 8601 parsers take such
    // texts.
    QTest::newRow("fractional seconds")
        << envelope({format, version, QStringLiteral(R"("exportedAt": "2025-03-01T09:30:00.250Z")"), sites});
    QTest::newRow("date without zone")
        << envelope({format, version, QStringLiteral(R"("exportedAt": "2025-03-01T09:30:00")"), sites});
    QTest::newRow("date only") << envelope({format, version, QStringLiteral(R"("exportedAt": "2025-03-01")"), sites});
    QTest::newRow("lower-case protocol")
        << envelope({format, version, date, QStringLiteral(R"("sites": [{"host": "h", "username": "u", "transferProtocol": "sftp"}])")});
    QTest::newRow("port as text")
        << envelope({format, version, date, QStringLiteral(R"("sites": [{"host": "h", "username": "u", "port": "22"}])")});
    // A record that cannot be decoded condemns the whole document, even beside a good one. That
    // differs from a well-formed record lacking a host or username, which is merely skipped.
    QTest::newRow("one bad site among good ones")
        << envelope({format, version, date, QStringLiteral(R"("sites": [%1, {"authMethod": "key"}])").arg(site)});
    QTest::newRow("bare array with a bad site") << QStringLiteral(R"([%1, {"id": "not-a-uuid"}])").arg(site).toUtf8();
    QTest::newRow("bare array of numbers") << QByteArray("[1, 2]");
}

void TestSiteDocument::unrecognized()
{
    QFETCH(QByteArray, data);
    QCOMPARE(decodeFailure(data), QStringLiteral("unrecognizedFormat"));
    QVERIFY(m_sink->messages().isEmpty());
}

void TestSiteDocument::newerVersionIsReadWithOneLine()
{
    // A higher version is no reason to refuse. The same input also shows that a numeric zone
    // offset, a null exporter and unknown members in the envelope or in a site are tolerated, with
    // one log line for the whole document.
    const QByteArray data = envelopeWith(QStringLiteral(
        R"("format": "com.halvane.ferrolink.sites", "version": 2, "exportedAt": "2025-03-01T10:30:00+01:00",
           "exportedBy": null, "futureField": {"x": 1}, "sites": [{"host": "h", "username": "u", "colour": "red"}])"));
    const QList<TransferSite> sites = SiteDocument::decode(data);
    QCOMPARE(sites.size(), 1);
    QCOMPARE(sites.first().host, QStringLiteral("h"));
    const auto entries = m_sink->entries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0].level, LogLevel::Info);
    QCOMPARE(entries[0].category, QStringLiteral("transmit"));
    QCOMPARE(entries[0].message, QStringLiteral("Importing a v2 sites file on a v1 reader; unknown fields ignored."));
}

void TestSiteDocument::olderVersionIsReadSilently()
{
    // Version 0 takes the same path as the current one but without the notice, so only versions
    // above the reader's own are announced.
    const QByteArray data = envelopeWith(QStringLiteral(
        R"("format": "com.halvane.ferrolink.sites", "version": 0, "exportedAt": "2025-03-01T09:30:00Z", "sites": [%1])")
                                             .arg(QLatin1String(oneSite)));
    QCOMPARE(SiteDocument::decode(data).size(), 1);
    QVERIFY(m_sink->messages().isEmpty());
}

void TestSiteDocument::errorTexts()
{
    const DocumentError unrecognized(DocumentError::Kind::UnrecognizedFormat);
    const DocumentError noSites(DocumentError::Kind::NoValidSites);
    QCOMPARE(unrecognized.description(), QStringLiteral("This isn\u2019t a Ferrolink sites file."));
    QCOMPARE(unrecognized.recoverySuggestion(),
             QStringLiteral("Choose a file exported from Ferrolink (.orvosites), or the app\u2019s own Sites.json."));
    QCOMPARE(noSites.description(), QStringLiteral("This file contains no usable sites."));
    QCOMPARE(noSites.recoverySuggestion(), QStringLiteral("A site needs at least a host name and a username."));
    QVERIFY(unrecognized == DocumentError(DocumentError::Kind::UnrecognizedFormat));
    QVERIFY(!(unrecognized == noSites));
    // Equal values must have equal hashes, while unequal ones need not differ in general; this
    // pins down that the two kinds do.
    QVERIFY(qHash(unrecognized) != qHash(noSites));
}

void TestSiteDocument::suggestedFilename_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("expected");
    QTest::newRow("one site") << QStringList{QStringLiteral("Web server")} << QStringLiteral("Web server.orvosites");
    QTest::newRow("unsafe characters") << QStringList{QStringLiteral("a/b:c")} << QStringLiteral("a-b-c.orvosites");
    // Every forbidden character becomes its own dash and runs are not merged: nine characters
    // between x and y give nine dashes.
    QTest::newRow("all nine, two in a row")
        << QStringList{QStringLiteral("x/\\:*?\"<>|y")} << QStringLiteral("x---------y.orvosites");
    QTest::newRow("trimming keeps the dash") << QStringList{QStringLiteral(" / ")} << QStringLiteral("-.orvosites");
    QTest::newRow("line breaks trimmed") << QStringList{QStringLiteral("\n name \t")} << QStringLiteral("name.orvosites");
    // A name of blanks falls back to the host; the host is used as stored.
    // The display name trims blanks only; a name of line breaks sanitises to nothing.
    QTest::newRow("only line breaks") << QStringList{QStringLiteral("\n\r\n")} << QStringLiteral("Site.orvosites");
    // Blanks count as no name, so the host stands in, and its dots survive because they are not
    // among the replaced characters.
    QTest::newRow("blank name uses host") << QStringList{QStringLiteral("   ")} << QStringLiteral("example.org.orvosites");
    // Only a list of exactly one site is named after that site; none or several get the fixed
    // name.
    QTest::newRow("none") << QStringList{} << QStringLiteral("Ferrolink Sites.orvosites");
    QTest::newRow("two") << QStringList{QStringLiteral("a"), QStringLiteral("b")}
                         << QStringLiteral("Ferrolink Sites.orvosites");
}

void TestSiteDocument::suggestedFilename()
{
    QFETCH(QStringList, names);
    QFETCH(QString, expected);
    QList<TransferSite> sites;
    for (const QString &name : names)
        sites << makeSite(name, QStringLiteral("example.org"), QStringLiteral("u"));
    QCOMPARE(SiteDocument::suggestedFilename(sites), expected);

    // These two do not depend on the row. They call the sanitising step directly, where there is
    // no host to fall back on and an empty result becomes "Site".
    QCOMPARE(SiteDocument::sanitizedFileName(QStringLiteral(" \n\t ")), QStringLiteral("Site"));
    QCOMPARE(SiteDocument::sanitizedFileName(QString()), QStringLiteral("Site"));
}

// Generates a main() with a QCoreApplication, so no display is needed. The moc output included
// after it is required because the class with Q_OBJECT is defined in this source file, and Qt Test
// finds the test slots through that meta-object.
QTEST_GUILESS_MAIN(TestSiteDocument)
#include "tst_sitedocument.moc"
