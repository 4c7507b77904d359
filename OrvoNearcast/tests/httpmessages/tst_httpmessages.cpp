/*
 * Pins down, row by row, how a request head is read and how a response is written, so that a
 * change in either shows up as a failed case. Reading cases go through parse(), which folds the
 * reader's three possible answers into one Outcome that a test can compare field by field. Their
 * rows come from a _data function, and the function of the same name runs once for each row.
 * Writing cases build an HTTPResponse and compare its serialized bytes or its body exactly. The
 * tests share no state, so their order does not matter.
 */
#include "OrvoNearcast/HTTPMessage.h"
#include "OrvoNearcast/HTTPResponse.h"
#include "OrvoNearcast/NearcastError.h"

#include <QJsonObject>
#include <QJsonArray>

#include <QTest>

#include <optional>

using Kind = HTTPParseError::Kind;
using QueryMap = QMap<QString, QString>;

// Qt Test stores table cells as QVariant, so a column type must be known to the meta-type system.
// contentLength_data() needs this for its expected column.
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// What parsing a buffer came to: need more, a head, or one of the errors.
struct Outcome {
    // One of three states holds: needMore is set, error has a value, or neither does and parsed is
    // the head. In the first two states parsed is merely default-constructed, so check them before
    // reading it.
    bool needMore = false;
    std::optional<Kind> error;
    HTTPMessage::ParsedHead parsed;
};

// Turns the reader's empty optional, its value or its HTTPParseError into an Outcome. An exception
// of another type is not caught here and fails the test that called.
Outcome parse(const QByteArray &bytes)
{
    Outcome outcome;
    try {
        auto result = HTTPMessage::parseRequestHead(bytes);
        if (!result)
            outcome.needMore = true;
        else
            outcome.parsed = *result;
    } catch (const HTTPParseError &error) {
        outcome.error = error.kind();
    }
    return outcome;
}

// Fills the gap between prefix and suffix with 'a' so that the result is exactly total bytes long.
// For "GET /", 16385 and " HTTP/1.1\r\n\r\n" that is 16385 - 5 - 13 = 16367 letters. The total
// must be at least the two lengths together; a smaller one adds no filler and trips the assertion
// in builds that have assertions on.
QByteArray padded(QByteArray prefix, qsizetype total, const QByteArray &suffix = {})
{
    prefix.append(QByteArray(total - prefix.size() - suffix.size(), 'a'));
    prefix.append(suffix);
    Q_ASSERT(prefix.size() == total);
    return prefix;
}

} // namespace

class TestHTTPMessages : public QObject {
    Q_OBJECT
private slots:
    // Qt Test finds a table by name: the slot with the suffix _data runs first and fills the rows
    // for the slot without it. Rename the two together, or the test runs without its rows.
    void headLimits_data();
    void headLimits();
    void requestLine_data();
    void requestLine();
    void headerLines_data();
    void headerLines();
    void targets_data();
    void targets();
    void contentLength_data();
    void contentLength();
    void chunkedAndLookups();
    void sliceOfLargerBuffer();

    void notFoundReplyBytes();
    void forcedHeadersAndOrder();
    void reasonPhrases();
    void jsonBodies();
};

// Probes both sides of the 16384-byte limit, for heads still arriving and for complete ones. The
// consumed column counts only in rows that expect a head; elsewhere its 0 is a filler.
void TestHTTPMessages::headLimits_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("needMore");
    QTest::addColumn<int>("error"); // -1: none
    QTest::addColumn<int>("consumed");

    const int none = -1;
    const int tooLarge = int(Kind::headTooLarge);
    QTest::newRow("empty") << QByteArray() << true << none << 0;
    QTest::newRow("16384 without terminator") << padded("GET /", 16384) << true << none << 0;
    QTest::newRow("16385 without terminator") << padded("GET /", 16385) << false << tooLarge << 0;
    QTest::newRow("16384 ending in a partial terminator")
        << padded("GET /", 16384, "\r\n\r") << true << none << 0;
    // A complete head is held to the same limit as one still arriving, so the verdict does not
    // depend on how its bytes were split into reads: a head whose last byte comes after 16384
    // others could have been refused while it was still missing that byte.
    QTest::newRow("16385 ending in the terminator")
        << padded("GET /", 16385, " HTTP/1.1\r\n\r\n") << false << none << 16385;
    // The terminator starts at offset 16382, so the first 16385 bytes already exceed the limit
    // without being a complete head. One byte less, as in the row above, leaves a 16384-byte
    // prefix, which is still allowed.
    QTest::newRow("16386 ending in the terminator")
        << padded("GET /", 16386, " HTTP/1.1\r\n\r\n") << false << tooLarge << 0;
    QTest::newRow("one header line longer than the limit, head complete")
        << padded("GET / HTTP/1.1\r\nX-Long: ", 20000, "\r\n\r\n") << false << tooLarge << 0;
    // The limit applies to the head as a whole, not to a line: 16 + 3000 * 8 + 2 = 24018 bytes,
    // although no line is longer than 16.
    QTest::newRow("many short lines beyond the limit, head complete")
        << QByteArray("GET / HTTP/1.1\r\n") + QByteArray("X-A: 1\r\n").repeated(3000) + "\r\n" << false << tooLarge
        << 0;
    QTest::newRow("complete head over the limit, body after it")
        << padded("GET / HTTP/1.1\r\nX-Long: ", 16400, "\r\n\r\n") + QByteArray(40000, 'b') << false << tooLarge << 0;
    // Body bytes that arrive along with the head do not count towards the limit. The head is 14
    // bytes of request line plus the 4-byte terminator, hence 18.
    QTest::newRow("complete head within the limit, long body after it")
        << QByteArray("GET / HTTP/1.1\r\n\r\n") + QByteArray(40000, 'b') << false << none << 18;
    QTest::newRow("bare LF never ends a head")
        << QByteArray("GET / HTTP/1.1\nHost: a\n\n") << true << none << 0;
    // Without a CRLF CRLF the buffer counts as a head still arriving, so the 16385th byte gets it
    // refused instead of another request for more.
    QTest::newRow("bare LF head past the limit")
        << padded("GET / HTTP/1.1\nX: ", 16385, "\n\n") << false << tooLarge << 0;
    // The bytes after the head are not valid UTF-8 and include a second terminator. Decoding the
    // whole buffer would give an error, and searching for the last terminator would give a larger
    // count than 18.
    QTest::newRow("bytes after the terminator are not examined")
        << QByteArray("GET / HTTP/1.1\r\n\r\n\xff\xfe\r\n\r\nmore") << false << none << 18;
}

void TestHTTPMessages::headLimits()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, needMore);
    QFETCH(int, error);
    QFETCH(int, consumed);
    const Outcome outcome = parse(bytes);
    QCOMPARE(outcome.needMore, needMore);
    // The -1 in the table stands for "no error", so a non-negative number means one is expected. A
    // failed QCOMPARE returns from the function, which is why the optional can be dereferenced
    // below.
    QCOMPARE(outcome.error.has_value(), error >= 0);
    if (error >= 0)
        QCOMPARE(int(*outcome.error), error);
    if (!needMore && error < 0)
        QCOMPARE(outcome.parsed.consumed, qsizetype(consumed));
}

void TestHTTPMessages::requestLine_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");

    const int none = -1;
    const int bad = int(Kind::malformedRequestLine);
    QTest::newRow("plain") << QByteArray("GET /info HTTP/1.1\r\n\r\n") << none << "GET" << "/info";
    QTest::newRow("lower-case method") << QByteArray("post /upload HTTP/1.1\r\n\r\n") << none
                                       << "POST" << "/upload";
    // Upper-casing follows Unicode and can lengthen the method: the six letters here become seven.
    // The literal is split because a hex escape takes in every hex digit after it, and the "e"
    // would otherwise become part of \x9f.
    QTest::newRow("unicode upper-casing") << QByteArray("stra\xc3\x9f" "e / HTTP/1.1\r\n\r\n") << none
                                          << "STRASSE" << "/";
    // Runs of spaces separate like a single one, and those at either end produce no empty method
    // or target.
    QTest::newRow("repeated spaces") << QByteArray("  GET    /a   HTTP/1.1  \r\n\r\n") << none
                                     << "GET" << "/a";
    QTest::newRow("no version") << QByteArray("GET /x\r\n\r\n") << none << "GET" << "/x";
    QTest::newRow("extra tokens") << QByteArray("GET /x HTTP/9 junk\r\n\r\n") << none << "GET" << "/x";
    // Only CRLF ends a line, so "Host: a" is still part of the request line here. It adds extra
    // tokens, which are ignored, and no header.
    QTest::newRow("bare LF stays in the line")
        << QByteArray("GET / HTTP/1.1\nHost: a\r\n\r\n") << none << "GET" << "/";
    QTest::newRow("only a method") << QByteArray("GET\r\n\r\n") << bad << "" << "";
    // Only the space separates tokens; with tabs the whole line is one token and there is no
    // target.
    QTest::newRow("tab separated") << QByteArray("GET\t/\tHTTP/1.1\r\n\r\n") << bad << "" << "";
    QTest::newRow("leading empty line") << QByteArray("\r\nGET / HTTP/1.1\r\n\r\n") << bad << "" << "";
    QTest::newRow("empty head") << QByteArray("\r\n\r\n") << bad << "" << "";
    QTest::newRow("invalid UTF-8") << QByteArray("GET /\xff HTTP/1.1\r\n\r\n") << bad << "" << "";
    QTest::newRow("overlong UTF-8") << QByteArray("GET /\xc0\xaf HTTP/1.1\r\n\r\n") << bad << "" << "";
    QTest::newRow("UTF-8 surrogate") << QByteArray("GET /\xed\xa0\x80 HTTP/1.1\r\n\r\n") << bad << ""
                                     << "";
    // Undecodable bytes are reported as a malformed request line even when they stand in a header,
    // so this kind does not tell which line was at fault.
    QTest::newRow("invalid UTF-8 in a header") << QByteArray("GET / HTTP/1.1\r\nX: \xfe\r\n\r\n")
                                               << bad << "" << "";
}

void TestHTTPMessages::requestLine()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, error);
    QFETCH(QString, method);
    QFETCH(QString, path);
    const Outcome outcome = parse(bytes);
    QVERIFY(!outcome.needMore);
    if (error >= 0) {
        QVERIFY(outcome.error);
        QCOMPARE(int(*outcome.error), error);
        return;
    }
    QVERIFY(!outcome.error);
    QCOMPARE(outcome.parsed.head.method, method);
    QCOMPARE(outcome.parsed.head.path, path);
}

void TestHTTPMessages::headerLines_data()
{
    QTest::addColumn<QByteArray>("headerBlock");
    QTest::addColumn<int>("error");
    QTest::addColumn<QueryMap>("headers");

    const int none = -1;
    const int bad = int(Kind::malformedHeader);
    QTest::newRow("trimmed and lower-cased") << QByteArray("Content-Type:  text/plain \r\n") << none
                                             << QueryMap{{"content-type", "text/plain"}};
    QTest::newRow("tabs around name and value") << QByteArray("\tX-A\t:\t1\t\r\n") << none
                                                << QueryMap{{"x-a", "1"}};
    // Trimming covers Unicode space separators as well as the tab: here the no-break space, the
    // ideographic space and the em space. The vertical tab in the next row is a control character
    // and stays.
    QTest::newRow("unicode spaces trimmed")
        << QByteArray("\xc2\xa0X-A\xe3\x80\x80: \xc2\xa0v\xe2\x80\x83\r\n") << none
        << QueryMap{{"x-a", "v"}};
    QTest::newRow("vertical tab is not trimmed") << QByteArray("X-A: \x0bv\r\n") << none
                                                 << QueryMap{{"x-a", "\x0bv"}};
    // For ordinary headers a later line replaces an earlier one, since both names become the same
    // lower-case key. Content-Length is the exception that the following rows cover.
    QTest::newRow("last duplicate wins across case")
        << QByteArray("X-Nearcast-Auth: one\r\nx-nearcast-auth: two\r\n") << none
        << QueryMap{{"x-nearcast-auth", "two"}};
    // Two lengths leave the body's end in doubt: which one the peer meant cannot be known.
    QTest::newRow("conflicting Content-Length") << QByteArray("Content-Length: 509\r\nContent-Length: 5\r\n") << bad
                                                << QueryMap();
    QTest::newRow("repeated Content-Length, same value")
        << QByteArray("Content-Length: 5\r\ncontent-length: 5\r\n") << bad << QueryMap();
    // Duplicates are recognised after the name has been trimmed and lower-cased, so neither
    // spacing nor case hides a second length.
    QTest::newRow("repeated Content-Length, spaced name")
        << QByteArray("Content-Length: 5\r\n CONTENT-LENGTH\t: 7\r\n") << bad << QueryMap();
    QTest::newRow("repeated empty Content-Length") << QByteArray("Content-Length:\r\nContent-Length:\r\n") << bad
                                                   << QueryMap();
    QTest::newRow("one Content-Length among others")
        << QByteArray("X-A: 1\r\nContent-Length: 5\r\nX-A: 2\r\n") << none
        << QueryMap{{"content-length", "5"}, {"x-a", "2"}};
    QTest::newRow("colons stay in the value") << QByteArray("Host: 127.0.0.1:8080\r\n") << none
                                              << QueryMap{{"host", "127.0.0.1:8080"}};
    QTest::newRow("empty value") << QByteArray("X-Empty:\r\n") << none << QueryMap{{"x-empty", ""}};
    QTest::newRow("inner spaces and bare LF stay")
        << QByteArray("My Header: a\nb\r\n") << none << QueryMap{{"my header", "a\nb"}};
    // Folded lines are not joined to the one before. An indented line is trimmed and read as a
    // header of its own, so it needs a colon; the last row shows one without.
    QTest::newRow("continuation is its own line") << QByteArray("X-A: 1\r\n  x-b: 2\r\n") << none
                                                  << QueryMap{{"x-a", "1"}, {"x-b", "2"}};
    QTest::newRow("line starting with colon") << QByteArray(": value\r\n") << bad << QueryMap();
    QTest::newRow("blank name") << QByteArray(" \t: value\r\n") << bad << QueryMap();
    QTest::newRow("no colon") << QByteArray("NoColonHere\r\n") << bad << QueryMap();
    QTest::newRow("folded continuation without colon") << QByteArray("X-A: 1\r\n folded\r\n") << bad
                                                       << QueryMap();
}

void TestHTTPMessages::headerLines()
{
    QFETCH(QByteArray, headerBlock);
    QFETCH(int, error);
    QFETCH(QueryMap, headers);
    // Each line of the block brings its own CRLF, and the one added here is the blank line that
    // ends the head.
    const Outcome outcome = parse("GET / HTTP/1.1\r\n" + headerBlock + "\r\n");
    QVERIFY(!outcome.needMore);
    if (error >= 0) {
        QVERIFY(outcome.error);
        QCOMPARE(int(*outcome.error), error);
        return;
    }
    QVERIFY(!outcome.error);
    // Compares the whole map, so an unexpected extra header fails the row as well as a missing
    // one.
    QCOMPARE(outcome.parsed.head.headers, headers);
}

void TestHTTPMessages::targets_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QueryMap>("query");

    // Piece by piece: x=1 is kept, y has a value that can't be decoded and becomes empty, the
    // empty piece between the two ampersands is skipped, and z without "=" gets an empty value.
    QTest::newRow("mixed query") << "/a%20b?x=1&y=%zz&&z" << "/a b"
                                 << QueryMap{{"x", "1"}, {"y", ""}, {"z", ""}};
    QTest::newRow("broken path escape stays raw") << "/%zz" << "/%zz" << QueryMap();
    QTest::newRow("truncated escape stays raw") << "/a%2" << "/a%2" << QueryMap();
    // An escape must decode to valid UTF-8, not just be two hex digits. If it does not, the path
    // is kept as it was sent and the request is not refused.
    QTest::newRow("escape to invalid UTF-8 stays raw") << "/%e9" << "/%e9" << QueryMap();
    QTest::newRow("escape to overlong UTF-8 stays raw") << "/%c0%af" << "/%c0%af" << QueryMap();
    QTest::newRow("escaped UTF-8 decodes") << "/caf%C3%a9" << QString::fromUtf8("/caf\xc3\xa9")
                                           << QueryMap();
    QTest::newRow("plus stays plus") << "/a+b?q=c+d" << "/a+b" << QueryMap{{"q", "c+d"}};
    // Dot segments and "#" come through untouched, so code that maps a path to anything must not
    // assume it has been normalised.
    QTest::newRow("no normalisation") << "/../x/./y#frag" << "/../x/./y#frag" << QueryMap();
    QTest::newRow("last key wins") << "/?a=1&a=2" << "/" << QueryMap{{"a", "2"}};
    QTest::newRow("k=v=w") << "/?k=v=w" << "/" << QueryMap{{"k", "v=w"}};
    QTest::newRow("k==v") << "/?k==v" << "/" << QueryMap{{"k", "=v"}};
    // Equals signs at the start of a piece are skipped, so "v" becomes the key rather than the
    // value of an empty key. A piece of nothing but equals signs, as in "===&k" below, yields no
    // entry.
    QTest::newRow("=v") << "/?=v" << "/" << QueryMap{{"v", ""}};
    QTest::newRow("k=") << "/?k=" << "/" << QueryMap{{"k", ""}};
    QTest::newRow("only equals") << "/?===&k" << "/" << QueryMap{{"k", ""}};
    // A key that can't be decoded drops its whole pair, whereas a value that can't be decoded is
    // only emptied, as "y" is in the first row.
    QTest::newRow("undecodable key dropped") << "/?%zz=1&b=2" << "/" << QueryMap{{"b", "2"}};
    QTest::newRow("second question mark stays in query") << "/p?a=b?c" << "/p"
                                                         << QueryMap{{"a", "b?c"}};
    QTest::newRow("decoded key and value") << "/?n%20m=%2Fx" << "/" << QueryMap{{"n m", "/x"}};
    QTest::newRow("broken path before query") << "/%zz?a=1" << "/%zz" << QueryMap{{"a", "1"}};
}

void TestHTTPMessages::targets()
{
    QFETCH(QString, target);
    QFETCH(QString, path);
    // The QueryMap alias is needed here: the comma in QMap<QString, QString> would split the
    // macro's argument in two.
    QFETCH(QueryMap, query);
    // Runs the splitter alone first, then through a full head. Because of the second step a row's
    // target must not contain a literal space, which would end it early in the request line; write
    // it as %20.
    const HTTPMessage::Target parsed = HTTPMessage::parseTarget(target);
    QCOMPARE(parsed.path, path);
    QCOMPARE(parsed.query, query);

    // The same target inside a request line gives the same result.
    const Outcome outcome = parse("GET " + target.toUtf8() + " HTTP/1.1\r\n\r\n");
    QVERIFY(!outcome.error && !outcome.needMore);
    QCOMPARE(outcome.parsed.head.path, path);
    QCOMPARE(outcome.parsed.head.query, query);
}

void TestHTTPMessages::contentLength_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<std::optional<qint64>>("expected");

    const std::optional<qint64> nothing;
    QTest::newRow("plus with spaces") << QByteArray("  +12  ") << std::optional<qint64>(12);
    // Negative numbers are returned as they are. contentLength() judges the form of the value, not
    // whether it makes sense as a length, so its caller has to deal with the sign.
    QTest::newRow("negative") << QByteArray("-3") << std::optional<qint64>(-3);
    QTest::newRow("leading zeros") << QByteArray("007") << std::optional<qint64>(7);
    QTest::newRow("zero") << QByteArray("0") << std::optional<qint64>(0);
    QTest::newRow("max") << QByteArray("9223372036854775807")
                         << std::optional<qint64>(std::numeric_limits<qint64>::max());
    QTest::newRow("min") << QByteArray("-9223372036854775808")
                         << std::optional<qint64>(std::numeric_limits<qint64>::min());
    // One past either end of the 64-bit range gives no value instead of wrapping round or stopping
    // at the limit.
    QTest::newRow("max + 1") << QByteArray("9223372036854775808") << nothing;
    QTest::newRow("min - 1") << QByteArray("-9223372036854775809") << nothing;
    QTest::newRow("far too large") << QByteArray("99999999999999999999999999999") << nothing;
    QTest::newRow("trailing letter") << QByteArray("12a") << nothing;
    QTest::newRow("inner space") << QByteArray("1 2") << nothing;
    QTest::newRow("hex") << QByteArray("0x10") << nothing;
    QTest::newRow("decimal point") << QByteArray("1.0") << nothing;
    QTest::newRow("sign alone") << QByteArray("+") << nothing;
    QTest::newRow("two signs") << QByteArray("+-1") << nothing;
    // A header that is present but empty gives the same answer as an absent one, as does any
    // malformed number. To tell these apart, a caller has to look the header up itself.
    QTest::newRow("empty") << QByteArray("") << nothing;
    // Only ASCII digits count, though Unicode classes these characters as decimal digits too.
    QTest::newRow("arabic-indic digits") << QByteArray("\xd9\xa1\xd9\xa2") << nothing;
    QTest::newRow("fullwidth digits") << QByteArray("\xef\xbc\x91") << nothing;
    // A list in one field is no number either: the upload then refuses the length.
    QTest::newRow("list of equal lengths") << QByteArray("5, 5") << nothing;
}

void TestHTTPMessages::contentLength()
{
    QFETCH(QByteArray, value);
    QFETCH(std::optional<qint64>, expected);
    const Outcome outcome = parse("POST /upload HTTP/1.1\r\nContent-Length:" + value + "\r\n\r\n");
    QVERIFY(!outcome.error && !outcome.needMore);
    QCOMPARE(outcome.parsed.head.contentLength(), expected);
}

void TestHTTPMessages::chunkedAndLookups()
{
    // Builds a head from complete header lines, each with its CRLF. An empty argument gives a head
    // without headers.
    auto head = [](const QByteArray &headers) {
        const Outcome outcome = parse("POST /upload HTTP/1.1\r\n" + headers + "\r\n");
        Q_ASSERT(!outcome.error && !outcome.needMore);
        return outcome.parsed.head;
    };
    // The coding is found inside a comma-separated list and whatever its case.
    QVERIFY(head("Transfer-Encoding: gzip, Chunked\r\n").isChunked());
    QVERIFY(!head("Transfer-Encoding: identity\r\n").isChunked());
    QVERIFY(!head("").isChunked());

    const HTTPRequestHead h = head("Content-Type: application/json\r\nX-Nearcast-Auth: k\r\n");
    // Names are stored in lower case, yet a lookup may use any case.
    QCOMPARE(h.header("X-NEARCAST-AUTH"), std::optional<QString>("k"));
    QCOMPARE(h.contentType(), std::optional<QString>("application/json"));
    QCOMPARE(h.header("x-missing"), std::nullopt);
    QCOMPARE(h.contentLength(), std::nullopt);
}

void TestHTTPMessages::sliceOfLargerBuffer()
{
    // The consumed count is relative to the slice handed in, not to the storage behind it.
    const QByteArray storage("XXXXGET /info HTTP/1.1\r\nHost: h\r\n\r\nbody");
    const auto parsed = HTTPMessage::parseRequestHead(QByteArrayView(storage).sliced(4));
    QVERIFY(parsed);
    // 20 bytes of request line, 9 of the Host line and 2 of the blank line make 31, each with its
    // CRLF. Counted from the start of the storage it would be 35.
    QCOMPARE(parsed->consumed, qsizetype(31));
    QCOMPARE(storage.sliced(4 + parsed->consumed), QByteArray("body"));
}

namespace {
// Stands for a payload whose encoding fails, so that jsonBodies() can see what
// HTTPResponse::json() does with the exception.
struct Unwritable {
    QJsonObject toJson() const { throw std::runtime_error("cannot encode"); }
};
struct Receipt {
    QString path;
    QJsonObject toJson() const { return {{"path", path}}; }
};
} // namespace

void TestHTTPMessages::notFoundReplyBytes()
{
    const HTTPResponse reply(NearcastError::notFound());
    // The byte-for-byte comparison also fixes the order of headers and JSON keys, and the length
    // 51, which counts the body alone.
    QCOMPARE(reply.serialized(),
             QByteArray("HTTP/1.1 404 Not Found\r\n"
                        "Connection: close\r\n"
                        "Content-Length: 51\r\n"
                        "Content-Type: application/json; charset=utf-8\r\n"
                        "\r\n"
                        R"({"error":"not_found","message":"No such endpoint."})"));

    // A status outside the phrase table, and a payload with a slash and non-ASCII text.
    const QByteArray conflict = HTTPResponse(NearcastError::alreadyPaired()).serialized();
    QVERIFY(conflict.startsWith("HTTP/1.1 409 Conflict\r\n"));
    QVERIFY(conflict.endsWith(R"({"error":"already_paired","message":"This device is already paired with that peer."})"));
    QCOMPARE(HTTPResponse(NearcastError::badRequest(QString::fromUtf8("a/b \xc3\xa9"))).body,
             QByteArray(R"({"error":"bad_request","message":"a/b )" "\xc3\xa9\"}"));
}

void TestHTTPMessages::forcedHeadersAndOrder()
{
    QCOMPARE(HTTPResponse(200, {}, {}).serialized(),
             QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));

    // Connection and Content-Length are set by the response itself: values passed in for them are
    // replaced, the length by the real body size of 3.
    const HTTPResponse lying(200, {{"Connection", "keep-alive"}, {"Content-Length", "999"}}, "abc");
    QCOMPARE(lying.serialized(),
             QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc"));

    // The body holds a zero byte, so its size is given explicitly; from a plain C string it would
    // come out empty. Upper-case letters sort before lower-case ones, which puts X-B ahead of x-a.
    const HTTPResponse mixed(201, {{"X-B", "b"}, {"Content-Type", "text/plain"}, {"x-a", "a"}}, QByteArray("\x00\xff", 2));
    static const char mixedBytes[] = "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 2\r\n"
                                     "Content-Type: text/plain\r\nX-B: b\r\nx-a: a\r\n\r\n\x00\xff";
    // The array size is used because the text contains a zero byte; the 1 taken off is the
    // terminator that the compiler appends.
    QCOMPARE(mixed.serialized(), QByteArray(mixedBytes, sizeof mixedBytes - 1));

    // Code point order, which for characters beyond U+FFFF differs from UTF-16 order.
    const QString fullwidthA = QString(QChar(0xFF21));
    // In UTF-16 this character starts with the surrogate 0xD83D, which is below 0xFF21, so a QMap
    // keyed by QString lists it first. Writing the headers in map order would therefore fail this
    // check.
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");
    const QByteArray bytes = HTTPResponse(200, {{emoji, "2"}, {fullwidthA, "1"}}, {}).serialized();
    QVERIFY(bytes.indexOf(fullwidthA.toUtf8()) < bytes.indexOf(emoji.toUtf8()));
}

void TestHTTPMessages::reasonPhrases()
{
    // Phrases are compared word for word. 499 has no registered phrase and gets a generic one, so
    // a status line does not lack its text for such a code.
    const QList<std::pair<int, const char *>> table = {
        {200, "OK"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {408, "Request Timeout"}, {413, "Payload Too Large"},
        {415, "Unsupported Media Type"}, {422, "Unprocessable Content"}, {500, "Internal Server Error"},
        {503, "Service Unavailable"}, {507, "Insufficient Storage"}, {409, "Conflict"}, {499, "Client Error"}};
    for (const auto &[status, phrase] : table)
        QCOMPARE(HTTPResponse::reasonPhrase(status), QString::fromLatin1(phrase));
    QVERIFY(HTTPResponse(409, {}, {}).serialized().startsWith("HTTP/1.1 409 Conflict\r\n"));
}

void TestHTTPMessages::jsonBodies()
{
    const HTTPResponse receipt = HTTPResponse::json(Receipt{"/upload"});
    QCOMPARE(receipt.status, qint64(200));
    QCOMPARE(receipt.body, QByteArray(R"({"path":"/upload"})"));
    QCOMPARE(receipt.headers, (QMap<QString, QString>{{"Content-Type", "application/json; charset=utf-8"}}));

    // The exception does not leave json(): the body falls back to an empty object, while the
    // status asked for is kept.
    const HTTPResponse failed = HTTPResponse::json(Unwritable{}, 503);
    QCOMPARE(failed.status, qint64(503));
    QCOMPARE(failed.body, QByteArray("{}"));
    QVERIFY(failed.serialized().contains("Content-Length: 2\r\n"));

    // JSON has no infinity or NaN, and Qt would write null in their place. Here one such number
    // replaces the whole body with an empty object, even when it is nested, and even when the top
    // level was an array.
    QCOMPARE(HTTPResponse::json(QJsonObject{{"t", qInf()}}).body, QByteArray("{}"));
    QCOMPARE(HTTPResponse::json(QJsonArray{1, QJsonArray{qQNaN()}}).body, QByteArray("{}"));
    // A bare string is accepted at the top level and written with its quotes, although
    // QJsonDocument itself holds only an object or an array.
    QCOMPARE(HTTPResponse::json(QJsonValue(QStringLiteral("a/b"))).body, QByteArray(R"("a/b")"));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestHTTPMessages)
#include "tst_httpmessages.moc"
