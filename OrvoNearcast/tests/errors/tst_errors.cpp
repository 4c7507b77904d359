/*
 * Pins what callers see of NearcastError: its code, status, message, retry hint, JSON body, debug
 * text and behaviour as a thrown exception. Qt Test runs a slot ending in _data first to fill a
 * table, then calls the slot of the same stem once per row, where QFETCH reads the columns by
 * name. Errors come from named factories or from fromHTTPStatus, which rebuilds one from a
 * response status and body; bodyJson ties the two together by sending an error out as JSON and
 * reading it back. The slots share no state, so they can run alone or in any order.
 */
#include "OrvoNearcast/NearcastError.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>

using namespace Qt::StringLiterals;

// Lets the meta-type system carry the error through the test tables, where addColumn and QFETCH
// pass it by type. The macro has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(NearcastError)

class TestErrors : public QObject
{
    Q_OBJECT

private slots:
    // The pairing is by name alone: renaming table without table_data would leave QFETCH with no
    // columns to read.
    void table_data();
    void table();
    void equality();
    void fromHTTPStatus_data();
    void fromHTTPStatus();
    void bodyJson();
    void plainDescription_data();
    void plainDescription();
    void thrownAsException();
};

void TestErrors::table_data()
{
    QTest::addColumn<NearcastError>("error");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("retryable");

    // Values are streamed by position, so their order and types must match the addColumn calls
    // above. Going through one lambda keeps that order in a single place.
    auto row = [](const char *name, const NearcastError &e, const char *code, int status, const QString &message,
                  bool retryable) { QTest::newRow(name) << e << QString::fromLatin1(code) << status << message << retryable; };
    row("badRequest", NearcastError::badRequest(u"Unusable filename."_s), "bad_request", 400, u"Unusable filename."_s, false);
    // The limit is printed as plain digits, with no thousands separators.
    row("tooLarge limit", NearcastError::tooLarge(1000000), "too_large", 413, u"File exceeds the 1000000-byte limit."_s, false);
    row("tooLarge none", NearcastError::tooLarge(std::nullopt), "too_large", 413, u"File is too large."_s, false);
    row("unsupportedType t", NearcastError::unsupportedType(u"text/plain"_s), "unsupported_type", 415,
        u"Recipient does not accept text/plain."_s, false);
    row("unsupportedType none", NearcastError::unsupportedType(std::nullopt), "unsupported_type", 415,
        u"Recipient does not accept this file type."_s, false);
    row("internalFailure", NearcastError::internalFailure(u"disk"_s), "internal_error", 500, u"disk"_s, true);
    // An empty mode still goes into the sentence, leaving bare brackets, and the status is 0
    // because this error stands for no HTTP response code.
    row("unsupportedAuthMode empty", NearcastError::unsupportedAuthMode(QString()), "unsupported_auth", 0,
        u"This peer requires an authentication mode this app does not support ()."_s, false);
    row("unsupportedAuthMode", NearcastError::unsupportedAuthMode(u"pairing v2"_s), "unsupported_auth", 0,
        u"This peer requires an authentication mode this app does not support (pairing v2)."_s, false);
    // Status 0 and retryable together show that the retry hint can't be worked out from the status
    // alone: unsupportedAuthMode also has 0 and is final.
    row("transportFailure", NearcastError::transportFailure(u"reset"_s), "transport_failure", 0, u"reset"_s, true);
    row("malformedResponse", NearcastError::malformedResponse(u"No HTTP response."_s), "malformed_response", 0,
        u"No HTTP response."_s, false);
    row("remote 409", NearcastError::remote(409, u"already_paired"_s, u"msg"_s), "already_paired", 409, u"msg"_s, false);
    // A remote error is retryable for 500 to 599 inclusive. These rows sit on both edges: 500 and
    // 599 are retryable, while 499 and 600 are not.
    row("remote 500", NearcastError::remote(500, u"x"_s, u"m"_s), "x", 500, u"m"_s, true);
    row("remote 599", NearcastError::remote(599, u"x"_s, u"m"_s), "x", 599, u"m"_s, true);
    row("remote 600", NearcastError::remote(600, u"x"_s, u"m"_s), "x", 600, u"m"_s, false);
    row("remote 499", NearcastError::remote(499, u"x"_s, u"m"_s), "x", 499, u"m"_s, false);
    // Shares status 400 with badRequest, so only the code tells the two apart on the wire.
    row("truncated", NearcastError::truncated(), "truncated", 400, u"Body shorter than Content-Length."_s, false);
    row("unauthorized", NearcastError::unauthorized(), "unauthorized", 401, u"Authentication failed."_s, false);
    row("declined", NearcastError::declined(), "declined", 403, u"The recipient declined this transfer."_s, false);
    row("notFound", NearcastError::notFound(), "not_found", 404, u"No such endpoint."_s, false);
    row("methodNotAllowed", NearcastError::methodNotAllowed(), "method_not_allowed", 405,
        u"Method not allowed for this endpoint."_s, false);
    row("acceptTimeout", NearcastError::acceptTimeout(), "accept_timeout", 408,
        u"The recipient did not respond in time."_s, false);
    row("checksumMismatch", NearcastError::checksumMismatch(), "checksum_mismatch", 422,
        u"Checksum did not match; the file was discarded."_s, false);
    row("notAccepting", NearcastError::notAccepting(), "not_accepting", 503,
        u"The recipient is not accepting files right now."_s, true);
    row("insufficientStorage", NearcastError::insufficientStorage(), "insufficient_storage", 507,
        u"Not enough free space on the recipient."_s, true);
    // Has the same code and status as the "remote 409" row, yet it is a different case; equality()
    // relies on that difference.
    row("alreadyPaired", NearcastError::alreadyPaired(), "already_paired", 409,
        u"This device is already paired with that peer."_s, false);
}

void TestErrors::table()
{
    QFETCH(NearcastError, error);
    QFETCH(QString, code);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(bool, retryable);
    QCOMPARE(error.code(), code);
    QCOMPARE(error.httpStatus(), status);
    QCOMPARE(error.message(), message);
    QCOMPARE(error.description(), message);
    // QString treats null and empty as equal, so either one passes here.
    QCOMPARE(error.recoverySuggestion(), QString());
    QCOMPARE(error.isRetryable(), retryable);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(error.errorBody(), (NearcastErrorBody{code, message}));
    QCOMPARE(QString::fromUtf8(error.what()), message);
}

// Two errors are equal only if both their case and their payload match. Sharing a code, status and
// message is not enough.
void TestErrors::equality()
{
    QVERIFY(NearcastError::remote(409, u"already_paired"_s, u"This device is already paired with that peer."_s)
            != NearcastError::alreadyPaired());
    QVERIFY(NearcastError::tooLarge(std::nullopt) == NearcastError::tooLarge(std::nullopt));
    QVERIFY(NearcastError::tooLarge(5) != NearcastError::tooLarge(std::nullopt));
    QVERIFY(NearcastError::tooLarge(5) != NearcastError::tooLarge(6));
    QVERIFY(NearcastError::unsupportedType(u"a/b"_s) == NearcastError::unsupportedType(u"a/b"_s));
    // An optional holding a null string still holds a value, so it differs from nullopt.
    // Collapsing the two would lose the difference between an empty type and none given.
    QVERIFY(NearcastError::unsupportedType(QString()) != NearcastError::unsupportedType(std::nullopt));
    QVERIFY(NearcastError::badRequest(u"x"_s) != NearcastError::internalFailure(u"x"_s));
    // These three comparisons change one field at a time, so dropping status, token or message
    // from operator== breaks exactly one of them.
    QVERIFY(NearcastError::remote(400, u"t"_s, u"m"_s) != NearcastError::remote(401, u"t"_s, u"m"_s));
    QVERIFY(NearcastError::remote(400, u"t"_s, u"m"_s) != NearcastError::remote(400, u"u"_s, u"m"_s));
    QVERIFY(NearcastError::remote(400, u"t"_s, u"m"_s) != NearcastError::remote(400, u"t"_s, u"n"_s));
    QVERIFY(NearcastError::truncated() != NearcastError::badRequest(u"Body shorter than Content-Length."_s));
    QCOMPARE(NearcastError::truncated().httpStatus(), NearcastError::badRequest(QString()).httpStatus());
}

void TestErrors::fromHTTPStatus_data()
{
    QTest::addColumn<int>("status");
    // The optional separates "no body" from "empty body"; both have to fall back to the generic
    // token and text.
    QTest::addColumn<std::optional<QByteArray>>("body");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("message");

    using Body = std::optional<QByteArray>;
    QTest::newRow("502 no body") << 502 << Body() << u"http_502"_s << u"Bad Gateway"_s;
    QTest::newRow("413 error body") << 413 << Body(R"({"error":"too_large","message":"Too big here."})")
                                    << u"too_large"_s << u"Too big here."_s;
    // A token matching a local case is not mapped to it. The result stays remote, so a caller can
    // tell what a peer reported from what arose here.
    QTest::newRow("404 known code stays remote") << 404 << Body(R"({"error":"not_found","message":"No such endpoint."})")
                                                 << u"not_found"_s << u"No such endpoint."_s;
    QTest::newRow("extra members ignored") << 400 << Body(R"({"error":"e","message":"m","detail":3})") << u"e"_s << u"m"_s;
    // Both members are needed. With the message missing, even the usable token is dropped, and the
    // result is "http_" plus the status with the standard reason phrase.
    QTest::newRow("only error member") << 409 << Body(R"({"error":"already_paired"})") << u"http_409"_s << u"Conflict"_s;
    QTest::newRow("non-string message") << 500 << Body(R"({"error":"x","message":5})") << u"http_500"_s
                                        << u"Internal Server Error"_s;
    // Valid JSON that is not an object falls back just as unparsable text does.
    QTest::newRow("array body") << 503 << Body(R"(["error","message"])") << u"http_503"_s << u"Service Unavailable"_s;
    QTest::newRow("html body") << 404 << Body("<html>nope</html>") << u"http_404"_s << u"Not Found"_s;
    QTest::newRow("empty body") << 401 << Body(QByteArray()) << u"http_401"_s << u"Unauthorized"_s;
    // A status without a known phrase takes the text of its class: 599 gives "Server Error" and
    // 499 gives "Client Error".
    QTest::newRow("unknown 5xx") << 599 << Body() << u"http_599"_s << u"Server Error"_s;
    QTest::newRow("unknown 4xx") << 499 << Body() << u"http_499"_s << u"Client Error"_s;
}

void TestErrors::fromHTTPStatus()
{
    QFETCH(int, status);
    QFETCH(std::optional<QByteArray>, body);
    QFETCH(QString, token);
    QFETCH(QString, message);
    const NearcastError error = NearcastError::fromHTTPStatus(status, body);
    QCOMPARE(int(error.errorCase()), int(NearcastError::Case::remote));
    // Comparing with a hand-built remote covers case, status, token and message at once; the
    // checks below then read the same values through the accessors.
    QVERIFY(error == NearcastError::remote(status, token, message));
    QCOMPARE(error.httpStatus(), status);
    QCOMPARE(error.code(), token);
    QCOMPARE(error.message(), message);
}

void TestErrors::bodyJson()
{
    const NearcastErrorBody body = NearcastError::tooLarge(10).errorBody();
    const QJsonObject object = QJsonDocument::fromJson(body.toJson()).object();
    // keys() returns names in sorted order, so this shows that exactly these two members exist,
    // not the order in which they were written.
    QCOMPARE(object.keys(), (QStringList{u"error"_s, u"message"_s}));
    QCOMPARE(object.value(u"error"_s).toString(), u"too_large"_s);
    QCOMPARE(object.value(u"message"_s).toString(), u"File exceeds the 10-byte limit."_s);
    QCOMPARE(NearcastErrorBody::fromJson(body.toJson()), std::optional(body));

    // An error written by one end comes back out of the other as remote with the same faces.
    const NearcastError sent = NearcastError::checksumMismatch();
    const NearcastError received = NearcastError::fromHTTPStatus(sent.httpStatus(), sent.errorBody().toJson());
    // The faces are compared one by one because the errors themselves are unequal: sent is
    // checksumMismatch and received is remote.
    QCOMPARE(received.code(), sent.code());
    QCOMPARE(received.message(), sent.message());
    QCOMPARE(received.httpStatus(), sent.httpStatus());
}

void TestErrors::plainDescription_data()
{
    QTest::addColumn<NearcastError>("error");
    QTest::addColumn<QString>("text");
    QTest::newRow("badRequest") << NearcastError::badRequest(u"Unusable filename."_s)
                                << u"badRequest(\"Unusable filename.\")"_s;
    // The quotes, the line feed and the trailing backslash are each escaped. An unescaped
    // backslash at the end would seem to escape the closing quote.
    QTest::newRow("quotes and newline") << NearcastError::transportFailure(u"a \"b\"\nc\\"_s)
                                        << u"transportFailure(\"a \\\"b\\\"\\nc\\\\\")"_s;
    // A peer's message with a terminal escape, a form feed and a NUL stays one inert line.
    QTest::newRow("other controls") << NearcastError::remote(400, u"t"_s, u"a\x1B[31mb\x0C\x7F"_s + QChar(0) + u"c"_s)
                                    << u"remote(status: 400, token: \"t\", message: \"a\\u{1B}[31mb\\u{C}\\u{7F}\\0c\")"_s;
    // Values print as themselves; a case without its optional value prints its name alone.
    QTest::newRow("tooLarge") << NearcastError::tooLarge(1000000) << u"tooLarge(limit: 1000000)"_s;
    QTest::newRow("tooLarge without limit") << NearcastError::tooLarge(std::nullopt) << u"tooLarge"_s;
    // Zero is a real limit and must be printed; testing the value instead of the optional would
    // drop it.
    QTest::newRow("tooLarge zero") << NearcastError::tooLarge(0) << u"tooLarge(limit: 0)"_s;
    QTest::newRow("unsupportedType") << NearcastError::unsupportedType(u"text/plain"_s)
                                     << u"unsupportedType(\"text/plain\")"_s;
    QTest::newRow("unsupportedType empty") << NearcastError::unsupportedType(QString()) << u"unsupportedType(\"\")"_s;
    QTest::newRow("unsupportedType without type") << NearcastError::unsupportedType(std::nullopt)
                                                  << u"unsupportedType"_s;
    QTest::newRow("unsupportedAuthMode") << NearcastError::unsupportedAuthMode(u"ecdh"_s)
                                         << u"unsupportedAuthMode(\"ecdh\")"_s;
    QTest::newRow("internalFailure") << NearcastError::internalFailure(u"disk"_s) << u"internalFailure(\"disk\")"_s;
    QTest::newRow("malformedResponse") << NearcastError::malformedResponse(u"x"_s) << u"malformedResponse(\"x\")"_s;
    QTest::newRow("remote") << NearcastError::remote(409, u"already_paired"_s, u"Paired."_s)
                            << u"remote(status: 409, token: \"already_paired\", message: \"Paired.\")"_s;
    // Filling a template with one arg() call after another would replace a "%1" that came in with
    // the token. Both texts must come through untouched.
    QTest::newRow("remote with placeholders") << NearcastError::remote(500, u"%1"_s, u"%2"_s)
                                              << u"remote(status: 500, token: \"%1\", message: \"%2\")"_s;
    QTest::newRow("truncated") << NearcastError::truncated() << u"truncated"_s;
    QTest::newRow("insufficientStorage") << NearcastError::insufficientStorage() << u"insufficientStorage"_s;
}

void TestErrors::plainDescription()
{
    QFETCH(NearcastError, error);
    QFETCH(QString, text);
    QCOMPARE(error.plainDescription(), text);
}

// Shows that the error can be caught as std::exception by code that knows nothing of
// NearcastError. Catching by reference keeps the full object; catching by value would slice it and
// the cast would fail.
void TestErrors::thrownAsException()
{
    try {
        throw NearcastError::unsupportedType(u"image/png"_s);
    } catch (const std::exception &e) {
        QCOMPARE(QString::fromUtf8(e.what()), u"Recipient does not accept image/png."_s);
        // The pointer form of dynamic_cast yields null on a mismatch, which QVERIFY reports before
        // the pointer is used.
        const auto *nearcast = dynamic_cast<const NearcastError *>(&e);
        QVERIFY(nearcast);
        QCOMPARE(nearcast->mimeType(), std::optional(u"image/png"_s));
    }
}

// Runs the slots without creating an application object, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestErrors)
#include "tst_errors.moc"
