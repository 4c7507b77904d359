#include "FerrolinkKit/PublicURLMapper.h"
#include "FerrolinkKit/PublicURLRule.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {

// Ends in an open query value, so an expected listing address is this text plus the encoded folder
// below the index root, as in kIndex + "2024".
const QString kIndex = QStringLiteral("https://dl.example.com/public/index.php?choose=yes&directory=");

// The initialisers fill hosts, publicBase, webRoots, directoryIndexBase and directoryIndexRoot in
// that order; three of them are plain strings, so swapping two would still compile. The web roots
// are nested with the shorter one first, so a mapper that took them in list order would leave
// "www/" in the addresses.
PublicURLRule exampleRule()
{
    return PublicURLRule{{QStringLiteral("files.example.com")},
                         QStringLiteral("https://pub.example.com"),
                         {QStringLiteral("/srv"), QStringLiteral("/srv/www")},
                         kIndex,
                         QStringLiteral("/public")};
}

// FullyEncoded keeps escapes such as %20 visible, where QUrl's default form would show a blank and
// hide an encoding mistake.
QString text(const std::optional<QUrl> &url)
{
    return url ? url->toString(QUrl::FullyEncoded) : QStringLiteral("<none>");
}

} // namespace

class TestPublicUrl : public QObject {
    Q_OBJECT

private slots:
    void mapping_data();
    void mapping();
    void firstRuleForHostDecides();
    void webRootsAreCanonicalised_data();
    void webRootsAreCanonicalised();
    void directoryIndexRootSlash();
    void unreadableAddressGivesNone_data();
    void unreadableAddressGivesNone();
    void encodePath_data();
    void encodePath();
    void installLink_data();
    void installLink();
    void defaultRulesAreUsable();
    void jsonRoundTrip();
    void jsonIsStrict_data();
    void jsonIsStrict();
};

void TestPublicUrl::mapping_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("expected");

    const QString host = QStringLiteral("files.example.com");
    // Both roots fit; removing the longer "/srv/www" leaves "docs/Read me.txt", while "/srv" would
    // have left "www/docs/Read me.txt".
    QTest::newRow("file below the longer root") << "/srv/www/docs/Read me.txt" << host << false
                                                << "https://pub.example.com/docs/Read%20me.txt";
    // Two prefixes come off in turn: "/srv/www" leaves "/public/2024", then the index root
    // "/public" leaves "2024".
    QTest::newRow("folder below index root") << "/srv/www/public/2024" << host << true << kIndex + "2024";
    // A folder can be shared just through the listing page, so one that is not below "/public"
    // gets no address, although a file in it would.
    QTest::newRow("folder outside index root") << "/srv/www/docs" << host << true << "<none>";
    // Without a matching web root the whole path is appended to the public base instead of being
    // refused.
    QTest::newRow("file under no web root") << "/home/x/a.txt" << host << false
                                            << "https://pub.example.com/home/x/a.txt";
    // A .plist whose first folder below the web root is "snapvale" comes back wrapped in an
    // install link around its ordinary public address.
    QTest::newRow("manifest gives install link")
        << "/srv/www/snapvale/App.plist" << host << false
        << "itms-services://?action=download-manifest&url=https://pub.example.com/snapvale/App.plist";
    QTest::newRow("host in other letter case") << "/srv/www/a" << "FILES.Example.COM" << false
                                               << "https://pub.example.com/a";
    // Hosts are compared without regard to letter case but are not trimmed, unlike paths, which
    // lose their outer blanks in a row below.
    QTest::newRow("host with blank") << "/srv/www/a" << " files.example.com" << false << "<none>";
    QTest::newRow("host with trailing dot") << "/srv/www/a" << "files.example.com." << false << "<none>";
    QTest::newRow("parent domain does not match") << "/srv/www/a" << "example.com" << false << "<none>";
    QTest::newRow("file at the web root") << "/srv/www" << host << false << "https://pub.example.com/";
    // Removing the root leaves nothing, which is not below "/public"; as a file, the same place
    // does get an address.
    QTest::newRow("web root as folder") << "/srv/www/" << host << true << "<none>";
    QTest::newRow("folder equal to index root") << "/srv/www/public" << host << true << kIndex;
    // Outer blanks, doubled slashes and the trailing slash go first, giving "/srv/www/public/a b";
    // the inner blank is part of the name and becomes %20.
    QTest::newRow("unnormalised remote path") << " //srv//www/public//a b/ " << host << true
                                              << kIndex + "a%20b";
    // Names are escaped byte by byte in UTF-8, so "é" turns into the two escapes C3 and A9, while
    // the slash between folders stays.
    QTest::newRow("non-ASCII folder") << "/srv/www/public/Café/日本" << host << true
                                      << kIndex + "Caf%C3%A9/%E6%97%A5%E6%9C%AC";
    QTest::newRow("dots are not resolved") << "/srv/www/../etc/passwd" << host << false
                                           << "https://pub.example.com/../etc/passwd";
    // "snapvale" is the second folder here, so this stays an ordinary file address.
    QTest::newRow("plist below another first folder")
        << "/srv/www/apps/snapvale/App.plist" << host << false
        << "https://pub.example.com/apps/snapvale/App.plist";
    QTest::newRow("manifest in any letter case")
        << "/srv/www/SnapVale/x/App.PLIST" << host << false
        << "itms-services://?action=download-manifest&url=https://pub.example.com/SnapVale/x/App.PLIST";
    // A folder name must not be able to end or extend the listing page's query value.
    QTest::newRow("query characters in a folder name")
        << "/srv/www/public/a&b=c+d;e?f#g%h" << host << true
        << kIndex + "a%26b%3Dc%2Bd%3Be%3Ff%23g%25h";
    // In a path "&", "=" and "+" are plain characters and stay, unlike in the listing address
    // above; "?" would start a query and is escaped, as is ";".
    QTest::newRow("query characters stay in a file path")
        << "/srv/www/a&b=c+d;e?f" << host << false << "https://pub.example.com/a&b=c+d%3Be%3Ff";
    QTest::newRow("path punctuation survives in a file address")
        << "/srv/www/!$&'()*+,-.:=@_~" << host << false << "https://pub.example.com/!$&'()*+,-.:=@_~";
    // The same characters as in the row before, less "&", "+" and "=", which a listing address
    // escapes.
    QTest::newRow("other punctuation survives in a listing address")
        << "/srv/www/public/!$'()*,-.:@_~" << host << true << kIndex + "!$'()*,-.:@_~";
}

void TestPublicUrl::mapping()
{
    QFETCH(QString, path);
    QFETCH(QString, host);
    QFETCH(bool, folder);
    QFETCH(QString, expected);
    QCOMPARE(text(PublicURLMapper::shareableURL(path, host, folder, {exampleRule()})), expected);
}

void TestPublicUrl::firstRuleForHostDecides()
{
    PublicURLRule first = exampleRule();
    // Spoils folders alone: file addresses do not use the index root, so the first rule still
    // answers for "/srv/www/a".
    first.directoryIndexRoot = QStringLiteral("/nothing-here");
    PublicURLRule second = exampleRule();
    second.hosts = {QStringLiteral("other.example.com"), QStringLiteral("files.example.com")};
    second.publicBase = QStringLiteral("https://second.example.com");
    const QList<PublicURLRule> rules{first, second};

    QCOMPARE(text(PublicURLMapper::publicURL("/srv/www/public/a", "files.example.com", true, rules)),
             QStringLiteral("<none>"));
    QCOMPARE(text(PublicURLMapper::publicURL("/srv/www/a", "files.example.com", false, rules)),
             QStringLiteral("https://pub.example.com/a"));
    // This host is listed in the second rule alone, and as its second entry, so both lists have to
    // be searched.
    QCOMPARE(text(PublicURLMapper::publicURL("/srv/www/a", "other.example.com", false, rules)),
             QStringLiteral("https://second.example.com/a"));
}

// The result shows which root was removed: from "/srv/www/a", "/srv/www" leaves "a" and "/srv"
// leaves "www/a".
void TestPublicUrl::webRootsAreCanonicalised_data()
{
    QTest::addColumn<QStringList>("roots");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    QTest::newRow("blanks, doubled and trailing slashes") << QStringList{" \t//srv//www/ "}
                                                          << "/srv/www/a" << "https://pub.example.com/a";
    QTest::newRow("longer as written first, even when listed last")
        << QStringList{"/srv", "/srv/www"} << "/srv/www/a" << "https://pub.example.com/a";
    // "/srv/wwwx" begins with the same characters as the root, but the next one is "x" and not a
    // slash, so no root matches and the full path is used.
    QTest::newRow("prefix must end at a slash") << QStringList{"/srv/www"} << "/srv/wwwx/a"
                                                << "https://pub.example.com/srv/wwwx/a";
    QTest::newRow("root of slashes matches only /") << QStringList{"///"} << "/a"
                                                    << "https://pub.example.com/a";
    QTest::newRow("root of slashes, path /") << QStringList{""} << "/" << "https://pub.example.com/";
    // Length as written decides, not the canonical form: the padded shorter root wins.
    QTest::newRow("padding counts towards length")
        << QStringList{"/srv/www", "/srv//////////"} << "/srv/www/a" << "https://pub.example.com/www/a";
}

void TestPublicUrl::webRootsAreCanonicalised()
{
    QFETCH(QStringList, roots);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    PublicURLRule rule = exampleRule();
    rule.webRoots = roots;
    QCOMPARE(text(PublicURLMapper::publicURL(path, "files.example.com", false, {rule})), expected);
}

// With "/" as index root the web root itself can be listed. Nothing is left of the path after both
// prefixes, so the address is the bare index base.
void TestPublicUrl::directoryIndexRootSlash()
{
    PublicURLRule rule = exampleRule();
    rule.directoryIndexRoot = QStringLiteral("/");
    QCOMPARE(text(PublicURLMapper::publicURL("/srv/www", "files.example.com", true, {rule})), kIndex);
}

// Each row spoils both bases, because files use publicBase and folders use directoryIndexBase; the
// test asks for one of each.
void TestPublicUrl::unreadableAddressGivesNone_data()
{
    QTest::addColumn<QString>("publicBase");
    QTest::addColumn<QString>("indexBase");
    QTest::newRow("no scheme") << "pub.example.com" << "index.php?directory=";
    QTest::newRow("blank in the host") << "https://pub example.com" << "https://dl example.com/?d=";
    QTest::newRow("empty") << "" << "";
}

void TestPublicUrl::unreadableAddressGivesNone()
{
    QFETCH(QString, publicBase);
    QFETCH(QString, indexBase);
    PublicURLRule rule = exampleRule();
    rule.publicBase = publicBase;
    rule.directoryIndexBase = indexBase;
    QCOMPARE(text(PublicURLMapper::shareableURL("/srv/www/a.txt", "files.example.com", false, {rule})),
             QStringLiteral("<none>"));
    QCOMPARE(text(PublicURLMapper::shareableURL("/srv/www/public/a", "files.example.com", true, {rule})),
             QStringLiteral("<none>"));
}

void TestPublicUrl::encodePath_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << "" << "";
    // The result has no leading slash, so the caller supplies the separator between base and path.
    QTest::newRow("root") << "/" << "";
    QTest::newRow("slashes kept, empty pieces dropped") << "//a//b/" << "a/b";
    QTest::newRow("blank, hash, semicolon, question mark") << "/a b#c;d?e" << "a%20b%23c%3Bd%3Fe";
    QTest::newRow("allowed punctuation") << "!$&'()*+,-.:=@_~" << "!$&'()*+,-.:=@_~";
    // A percent sign is itself escaped, so text that is already encoded would be encoded a second
    // time.
    QTest::newRow("percent and unicode") << "100%/Ärger" << "100%25/%C3%84rger";
}

void TestPublicUrl::encodePath()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(PublicURLMapper::encodePath(input), expected);
}

void TestPublicUrl::installLink_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("manifest");
    QTest::newRow("top-level snapvale") << "https://a.example.com/snapvale/A.plist" << true;
    QTest::newRow("deeper") << "https://a.example.com/SNAPVALE/b/c/A.Plist" << true;
    QTest::newRow("other first folder") << "https://a.example.com/x/snapvale/A.plist" << false;
    QTest::newRow("not a plist") << "https://a.example.com/snapvale/A.ipa" << false;
    // The file is called "plist" but has no dot before it, so it does not count as having that
    // extension.
    QTest::newRow("no extension") << "https://a.example.com/snapvale/plist" << false;
    QTest::newRow("no path") << "https://a.example.com" << false;
}

// iosInstallLink wraps whatever address it gets, including the rows where isIOSManifest says no;
// choosing when to wrap is left to the caller.
void TestPublicUrl::installLink()
{
    QFETCH(QString, url);
    QFETCH(bool, manifest);
    QCOMPARE(PublicURLMapper::isIOSManifest(QUrl(url)), manifest);
    const auto link = PublicURLMapper::iosInstallLink(QUrl(url));
    QVERIFY(link);
    QCOMPARE(link->toString(QUrl::FullyEncoded),
             "itms-services://?action=download-manifest&url=" + QUrl(url).toString(QUrl::FullyEncoded));
}

// The size checks come first because QCOMPARE leaves the function on failure, which keeps the
// indexing and the first() call below from running on lists that are too short.
void TestPublicUrl::defaultRulesAreUsable()
{
    const auto &rules = PublicURLMapper::defaultRules();
    QCOMPARE(rules.size(), 2);
    QCOMPARE(rules[0].hosts.size(), 2);
    QCOMPARE(rules[0].webRoots.size(), 2);
    QCOMPARE(rules[1].hosts.size(), 1);
    QCOMPARE(rules[1].webRoots.size(), 1);
    QCOMPARE(rules[0].directoryIndexBase, rules[1].directoryIndexBase);
    QVERIFY(rules[0].directoryIndexBase.endsWith("/public/index.php?choose=yes&directory="));
    for (const PublicURLRule &rule : rules) {
        QCOMPARE(rule.directoryIndexRoot, QStringLiteral("/public"));
        for (const QString &host : rule.hosts) {
            QVERIFY(host.endsWith(".example.com") || host.endsWith(".example.org"));
            const QString root = rule.webRoots.first();
            // Leaves out the rules argument, so this goes through the mapper's own defaults, once
            // as a folder and once as a file.
            QVERIFY(PublicURLMapper::shareableURL(root + "/public/x", host, true));
            QVERIFY(PublicURLMapper::shareableURL(root + "/f.txt", host, false));
        }
    }
    QVERIFY(!PublicURLMapper::shareableURL("/a", "unknown.example.net", false));
}

void TestPublicUrl::jsonRoundTrip()
{
    const PublicURLRule rule = exampleRule();
    const QJsonObject json = rule.toJson();
    // QJsonObject returns its keys sorted, so the expected list is alphabetical and not in the
    // order of the fields.
    QCOMPARE(json.keys(), (QStringList{"directoryIndexBase", "directoryIndexRoot", "hosts",
                                       "publicBase", "webRoots"}));
    QCOMPARE(PublicURLRule::fromJson(json), rule);
    // Shows that the comparison notices a changed list; the round-trip check above would prove
    // little with an operator== that overlooked it.
    PublicURLRule other = rule;
    other.webRoots.append("/x");
    QVERIFY(!(other == rule));
}

void TestPublicUrl::jsonIsStrict_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value"); // undefined: remove the key
    QTest::newRow("missing hosts") << "hosts" << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("missing directoryIndexRoot") << "directoryIndexRoot" << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("publicBase a number") << "publicBase" << QJsonValue(3);
    // A null is a present key of the wrong type, a different case from a missing one, and must be
    // refused as well.
    QTest::newRow("publicBase null") << "publicBase" << QJsonValue(QJsonValue::Null);
    QTest::newRow("hosts a string") << "hosts" << QJsonValue("a.example.com");
    // One wrong element refuses the whole list; it is not skipped.
    QTest::newRow("webRoots with a number") << "webRoots" << QJsonValue(QJsonArray{"/a", 1});
}

void TestPublicUrl::jsonIsStrict()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    // Starting from valid JSON and changing one key makes that key the sole possible cause of the
    // exception.
    QJsonObject json = exampleRule().toJson();
    if (value.isUndefined())
        json.remove(key);
    else
        json.insert(key, value);
    QVERIFY_THROWS_EXCEPTION(PublicURLRule::DecodingError, PublicURLRule::fromJson(json));
}

// Nothing here needs a window, so a core application is enough. The moc include below is required
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestPublicUrl)
#include "tst_publicurl.moc"
