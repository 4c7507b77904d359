/*
 * Checks the fixed values and small text rules of the protocol: its constants, the cutting of
 * service instance names to 63 UTF-8 bytes, byte counting, and the parsing of authentication,
 * platform and accept modes. Table-driven tests take their rows from a "_data" slot, and their
 * bodies call the library once for each row and compare. The instance name gets two kinds of
 * check: a table of exact results, and a sweep over application-name lengths that tests the rule
 * itself against Qt's own grapheme boundaries. The tests share no state, so they can run alone or
 * in another order.
 */
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/PeerAcceptMode.h"
#include "OrvoNearcast/PeerAuthMode.h"
#include "OrvoNearcast/PeerPlatform.h"
#include "OrvoNearcast/TextBytes.h"

#include <QSet>
#include <QTest>
#include <QTextBoundaryFinder>

using namespace Qt::StringLiterals;

namespace {

QString repeated(const QString &unit, int count)
{
    return unit.repeated(count);
}

// Every grapheme boundary of the text, 0 and the end included.
QList<qsizetype> boundaries(const QString &text)
{
    // Braces make a list holding the single value 0; parentheses would make an empty one. The
    // finder starts at 0 and its first step already leaves it, so 0 has to be put in by hand.
    QList<qsizetype> out{0};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // The finder answers -1 past the end, which stops the loop; an empty text therefore gives just
    // 0. Positions are ascending and count UTF-16 units, not bytes, so they compare directly with
    // QString::size(): "e", a combining acute and "x" give 0, 2, 3.
    for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary())
        out << next;
    return out;
}

} // namespace

// Qt Test runs the private slots as tests. A slot named like another plus "_data" is no test of
// its own but fills that test's table first, so the two must be renamed together. QFETCH finds a
// column by its name and needs the type it was declared with.
class TestProtocol : public QObject
{
    Q_OBJECT

private slots:
    void constants_data();
    void constants();
    void timeouts();

    void instanceName_data();
    void instanceName();
    void instanceNameNeverSplitsACharacter_data();
    void instanceNameNeverSplitsACharacter();
    void utf8LengthMatchesQt();

    void authModeFromTxt_data();
    void authModeFromTxt();
    void authModeEqualityAndHash();
    void platformAndAcceptMode();
};

void TestProtocol::constants_data()
{
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QString>("expected");
    // Both sides become QString because the streamed values must have the declared column types.
    // The expected texts are written out here, not taken from the header, so a changed constant
    // fails in the row that names it.
    auto row = [](const char *name, QLatin1StringView actual, const char *expected) {
        QTest::newRow(name) << QString(actual) << QString::fromLatin1(expected);
    };
    row("serviceType", NearcastProtocol::serviceType, "_orvonearcast._tcp");
    row("separator", NearcastProtocol::instanceNameSeparator, " - ");
    row("defaultPSK", NearcastProtocol::defaultPSK, "mura-quixotic-bramble");
    row("Path.info", NearcastProtocol::Path::info, "/info");
    row("Path.upload", NearcastProtocol::Path::upload, "/upload");
    row("Path.pair", NearcastProtocol::Path::pair, "/pair");
    row("Header.auth", NearcastProtocol::Header::auth, "X-Nearcast-Auth");
    row("Header.filename", NearcastProtocol::Header::filename, "X-Nearcast-Filename");
    row("Header.senderID", NearcastProtocol::Header::senderID, "X-Nearcast-Sender-Id");
    row("Header.senderName", NearcastProtocol::Header::senderName, "X-Nearcast-Sender-Name");
    row("Header.batch", NearcastProtocol::Header::batch, "X-Nearcast-Batch");
    row("Header.batchIndex", NearcastProtocol::Header::batchIndex, "X-Nearcast-Batch-Index");
    row("Header.batchCount", NearcastProtocol::Header::batchCount, "X-Nearcast-Batch-Count");
    row("Header.sha256", NearcastProtocol::Header::sha256, "X-Nearcast-SHA256");
    row("Header.contentType", NearcastProtocol::Header::contentType, "Content-Type");
    row("Header.contentLength", NearcastProtocol::Header::contentLength, "Content-Length");
    row("TXT.version", NearcastProtocol::TXTKey::version, "v");
    row("TXT.id", NearcastProtocol::TXTKey::id, "id");
    row("TXT.name", NearcastProtocol::TXTKey::name, "name");
    row("TXT.app", NearcastProtocol::TXTKey::app, "app");
    row("TXT.appVersion", NearcastProtocol::TXTKey::appVersion, "appver");
    row("TXT.platform", NearcastProtocol::TXTKey::platform, "plat");
    row("TXT.accepts", NearcastProtocol::TXTKey::accepts, "accepts");
    row("TXT.auth", NearcastProtocol::TXTKey::auth, "auth");
    row("TXT.maxSize", NearcastProtocol::TXTKey::maxSize, "maxsize");
    row("TXT.pair", NearcastProtocol::TXTKey::pair, "pair");
    row("Pairing.scheme", NearcastProtocol::Pairing::scheme, "orvonearcast");
    row("Pairing.host", NearcastProtocol::Pairing::host, "pair");
    row("Pairing.enrol", NearcastProtocol::Pairing::enrolScheme, "enrol");
    row("Pairing.hmac", NearcastProtocol::Pairing::hmacScheme, "hmac");
}

void TestProtocol::constants()
{
    QFETCH(QString, actual);
    QFETCH(QString, expected);
    QCOMPARE(actual, expected);
}

void TestProtocol::timeouts()
{
    // These are compile-time constants: a different value stops the build of this test instead of
    // failing a run.
    static_assert(NearcastProtocol::version == 1);
    static_assert(NearcastProtocol::maxInstanceNameBytes == 63);
    static_assert(NearcastProtocol::maxFilenameBytes == 255);
    static_assert(NearcastProtocol::maxTXTRecordBytes == 400);
    static_assert(NearcastProtocol::maxConcurrentConnections == 8);
    // count() gives the bare number in the duration's own unit, so declaring one of these in
    // another unit fails here even when it lasts equally long.
    QCOMPARE(NearcastProtocol::Pairing::maxClockSkew.count(), 300);
    QCOMPARE(NearcastProtocol::Pairing::replayWindow.count(), 300);
    QCOMPARE(NearcastProtocol::Timeout::decision.count(), 60);
    QCOMPARE(NearcastProtocol::Timeout::read.count(), 30);
    QCOMPARE(NearcastProtocol::Timeout::request.count(), 60);
    QCOMPARE(NearcastProtocol::Timeout::batchDecision.count(), 300);
    QCOMPARE(NearcastProtocol::defaultPSK.size(), 21);
}

void TestProtocol::instanceName_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("expected");

    const QString d10 = repeated(u"d"_s, 10);
    const QString a9 = repeated(u"a"_s, 9);
    QTest::newRow("short names") << d10 << a9 << d10 + u" - "_s + a9;
    // The suffix takes 3 + 9 = 12 bytes, which leaves 63 - 12 = 51 for the device name.
    QTest::newRow("long device") << repeated(u"d"_s, 70) << a9 << repeated(u"d"_s, 51) + u" - "_s + a9;
    // Suffix " - " + 60 letters = 63 bytes > 62: the joined text is cut from its end.
    QTest::newRow("long app") << u"Desk"_s << repeated(u"a"_s, 60) << u"Desk - "_s + repeated(u"a"_s, 56);
    // The longest suffix that is still kept whole: 3 + 59 = 62 bytes, leaving one byte, the "D",
    // for the device. One letter more and the row above applies.
    QTest::newRow("suffix of exactly 62") << u"Desk"_s << repeated(u"a"_s, 59) << u"D - "_s + repeated(u"a"_s, 59);
    QTest::newRow("empty device") << QString() << u"Ferrolink"_s << u" - Ferrolink"_s;
    QTest::newRow("empty both") << QString() << QString() << u" - "_s;
    // 20 emoji of 4 bytes, room 63 - 12 = 51: twelve whole emoji.
    QTest::newRow("emoji device") << repeated(u"😀"_s, 20) << u"Ferrolink"_s << repeated(u"😀"_s, 12) + u" - Ferrolink"_s;
    // e + combining acute = 3 bytes; room 50 takes 16 clusters, never a bare e.
    QTest::newRow("combining marks") << repeated(u"e\u0301"_s, 30) << u"Ferrolinkx"_s
                                     << repeated(u"e\u0301"_s, 16) + u" - Ferrolinkx"_s;
    // A family emoji (18 bytes) is one cluster: two fit in 51, the third does not.
    QTest::newRow("zwj family") << repeated(u"👨\u200D👩\u200D👧"_s, 4) << u"Ferrolink"_s
                                << repeated(u"👨\u200D👩\u200D👧"_s, 2) + u" - Ferrolink"_s;
    // Flags are pairs of regional indicators (8 bytes): six fit in 51.
    QTest::newRow("flags") << repeated(u"🇩🇪"_s, 10) << u"Ferrolink"_s << repeated(u"🇩🇪"_s, 6) + u" - Ferrolink"_s;
    // Device name's first character does not fit: the suffix alone.
    QTest::newRow("nothing fits") << u"👨\u200D👩\u200D👧"_s << repeated(u"a"_s, 43)
                                  << u" - "_s + repeated(u"a"_s, 43);
    // Long suffix with a multi-byte application name: the cut lands between two-byte letters.
    QTest::newRow("long multi-byte app") << u"PC"_s << repeated(u"ß"_s, 40) << u"PC - "_s + repeated(u"ß"_s, 29);
}

void TestProtocol::instanceName()
{
    QFETCH(QString, device);
    QFETCH(QString, app);
    QFETCH(QString, expected);
    const QString name = NearcastProtocol::serviceInstanceName(device, app);
    QCOMPARE(name, expected);
    // Looks redundant after the comparison, but it also holds the table to the limit: an expected
    // text that is itself too long fails here.
    QVERIFY(name.toUtf8().size() <= 63);
}

void TestProtocol::instanceNameNeverSplitsACharacter_data()
{
    QTest::addColumn<QString>("device");
    // Each row repeats or mixes clusters of several code points, so a cut that merely keeps the
    // UTF-8 valid would still fail. A thumb with its skin tone is 8 bytes, a letter with three
    // marks 7, a syllable of three jamo 9.
    QTest::newRow("skin tones") << repeated(u"👍🏽"_s, 12);
    QTest::newRow("stacked marks") << repeated(u"a\u0301\u0323\u0308"_s, 20);
    QTest::newRow("hangul jamo") << repeated(u"\u1100\u1161\u11A8"_s, 10);
    QTest::newRow("mixed") << u"Ünïcödé 😀 🇫🇷 e\u0301 👨\u200D👩\u200D👧 ÅÅÅÅÅÅÅÅÅÅÅÅ"_s;
}

void TestProtocol::instanceNameNeverSplitsACharacter()
{
    QFETCH(QString, device);
    // For every application-name length, the kept device part ends on a cluster boundary of
    // the original and is the longest such prefix that fits.
    for (int appLength = 0; appLength <= 70; ++appLength) {
        const QString app = repeated(u"a"_s, appLength);
        const QString name = NearcastProtocol::serviceInstanceName(device, app);
        QVERIFY2(name.toUtf8().size() <= 63, qPrintable(name));
        const QString joined = device + u" - "_s + app;
        // The 3 is the length of " - ". From 60 letters on, the suffix passes 62 bytes and the
        // whole joined text is cut from its end, so the result need not end with the application
        // name and is checked as a prefix of the joined text.
        if (appLength + 3 > 62) {
            QVERIFY(joined.startsWith(name));
            QVERIFY(boundaries(joined).contains(name.size()));
            continue;
        }
        // Must hold before the next step, which takes the suffix off by length alone.
        QVERIFY(name.endsWith(u" - "_s + app));
        const QString kept = name.left(name.size() - app.size() - 3);
        QVERIFY(device.startsWith(kept));
        const QList<qsizetype> cuts = boundaries(device);
        QVERIFY2(cuts.contains(kept.size()), qPrintable(name));
        // Between 60 bytes for an empty application name and 1 for 59 letters. The application
        // name is ASCII, so its letters and bytes count alike.
        const qsizetype room = 63 - 3 - appLength;
        // The boundary after the kept part gives the next longer prefix, which must be too big.
        // Skin tones with 10 letters: room 50, six clusters kept (48 bytes), and the seventh would
        // make 56. When the whole device name was kept there is no next boundary and nothing to
        // check.
        const qsizetype nextIndex = cuts.indexOf(kept.size()) + 1;
        if (nextIndex < cuts.size())
            QVERIFY(TextBytes::utf8Length(QStringView(device).left(cuts[nextIndex])) > room);
    }
}

void TestProtocol::utf8LengthMatchesQt()
{
    // The last two samples hold half of a surrogate pair, one before a letter and one at the end.
    // Such a half has no UTF-8 form, so the count must agree with whatever toUtf8() writes in its
    // place.
    const QList<QString> samples = {u""_s, u"abc"_s, u"ßü€"_s, u"😀👨\u200D👩"_s, QString(QChar(0xD800)) + u"x"_s,
                                    u"x"_s + QChar(0xDC00)};
    for (const QString &s : samples)
        QCOMPARE(TextBytes::utf8Length(s), s.toUtf8().size());
    // A limit of zero or below leaves nothing. In the last case "a" and the emoji need 1 + 4 = 5
    // bytes, so with a limit of 4 the emoji goes as a whole.
    QCOMPARE(TextBytes::cutToUTF8Bytes(u"abc"_s, 0), QString());
    QCOMPARE(TextBytes::cutToUTF8Bytes(u"abc"_s, -4), QString());
    QCOMPARE(TextBytes::cutToUTF8Bytes(u"a😀"_s, 4), u"a"_s);
}

void TestProtocol::authModeFromTxt_data()
{
    QTest::addColumn<std::optional<QString>>("value");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("txt");
    QTest::addColumn<bool>("supported");
    using K = PeerAuthMode::Kind;
    // Letter case is folded, so "HMAC" reads back as "hmac", and an unknown mode keeps its
    // lowercased text. Spaces are not trimmed: " psk" is unsupported and keeps its space. The kind
    // travels through the table as an int.
    QTest::newRow("absent") << std::optional<QString>() << int(K::unsupported) << QString() << false;
    QTest::newRow("psk") << std::optional(u"psk"_s) << int(K::psk) << u"psk"_s << true;
    QTest::newRow("none") << std::optional(u"none"_s) << int(K::none) << u"none"_s << true;
    QTest::newRow("HMAC") << std::optional(u"HMAC"_s) << int(K::hmac) << u"hmac"_s << true;
    QTest::newRow("Psk") << std::optional(u"Psk"_s) << int(K::psk) << u"psk"_s << true;
    QTest::newRow("Kerberos") << std::optional(u"Kerberos"_s) << int(K::unsupported) << u"kerberos"_s << false;
    QTest::newRow("empty text") << std::optional(QString()) << int(K::unsupported) << QString() << false;
    QTest::newRow("padded") << std::optional(u" psk"_s) << int(K::unsupported) << u" psk"_s << false;
}

void TestProtocol::authModeFromTxt()
{
    QFETCH(std::optional<QString>, value);
    QFETCH(int, kind);
    QFETCH(QString, txt);
    QFETCH(bool, supported);
    const PeerAuthMode mode = PeerAuthMode::fromTxtValue(value);
    QCOMPARE(int(mode.kind()), kind);
    QCOMPARE(mode.txtValue(), txt);
    QCOMPARE(mode.isSupported(), supported);
}

void TestProtocol::authModeEqualityAndHash()
{
    QCOMPARE(PeerAuthMode::fromTxtValue(u"HMAC"_s), PeerAuthMode::hmac());
    QVERIFY(PeerAuthMode::unsupported(u"x"_s) != PeerAuthMode::unsupported(u"y"_s));
    QCOMPARE(PeerAuthMode::unsupported(u"x"_s), PeerAuthMode::fromTxtValue(u"X"_s));
    // Equality looks at the kind as well as the text: an unsupported mode that happens to be
    // spelled "psk" is not the real one.
    QVERIFY(PeerAuthMode::unsupported(u"psk"_s) != PeerAuthMode::psk());
    const QSet<PeerAuthMode> set{PeerAuthMode::psk(), PeerAuthMode::psk(), PeerAuthMode::none(),
                                 PeerAuthMode::unsupported(u"a"_s), PeerAuthMode::unsupported(u"a"_s),
                                 PeerAuthMode::unsupported(u"b"_s)};
    // Six entries fall to four: psk, none, a and b. This needs the hash to agree with equality, or
    // duplicates would stay.
    QCOMPARE(set.size(), 4);
}

void TestProtocol::platformAndAcceptMode()
{
    // The order of the list counts in this comparison. The parentheses keep the macro from
    // splitting the braced list at its commas.
    QCOMPARE(PeerPlatforms::all(), (QList<PeerPlatform>{PeerPlatform::iOS, PeerPlatform::macOS, PeerPlatform::android}));
    QCOMPARE(PeerPlatforms::toString(PeerPlatform::iOS), u"ios"_s);
    QCOMPARE(PeerPlatforms::toString(PeerPlatform::macOS), u"macos"_s);
    QCOMPARE(PeerPlatforms::toString(PeerPlatform::android), u"android"_s);
    QCOMPARE(PeerPlatforms::fromString(u"macos"_s), std::optional(PeerPlatform::macOS));
    // Unlike the authentication modes, platform and accept mode names must match in case too.
    QCOMPARE(PeerPlatforms::fromString(u"macOS"_s), std::nullopt);
    QCOMPARE(PeerPlatforms::fromString(u"linux"_s), std::nullopt);

    QCOMPARE(PeerAcceptModes::toString(PeerAcceptMode::automatic), u"auto"_s);
    QCOMPARE(PeerAcceptModes::toString(PeerAcceptMode::prompt), u"prompt"_s);
    QCOMPARE(PeerAcceptModes::fromString(u"auto"_s), std::optional(PeerAcceptMode::automatic));
    QCOMPARE(PeerAcceptModes::fromString(u"prompt"_s), std::optional(PeerAcceptMode::prompt));
    QCOMPARE(PeerAcceptModes::fromString(u"Auto"_s), std::nullopt);
    QCOMPARE(PeerAcceptModes::fromString(QString()), std::nullopt);
}

// This main creates no application object, so a test added here cannot count on an event loop.
QTEST_APPLESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
