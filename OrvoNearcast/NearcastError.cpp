/*
 * Gives one failure its several forms: token, sentence for people, HTTP status, retry advice and
 * log text. The factory functions build a value through the shared constructor, filling the
 * payload fields their case uses, and the accessors then switch on m_case and read those fields. A
 * failure reported by a peer comes in through fromHTTPStatus() and becomes the remote case, which
 * carries the peer's status. A new case needs a branch in code(), message(), httpStatus() and
 * caseName(), which would otherwise return an empty string or 0.
 */
#include "OrvoNearcast/NearcastError.h"

#include <QHash>

// Members are initialised in the order the class declares them, not the order listed here.
// message() reads m_case, m_text, m_limit and m_mimeType, so m_what has to be declared after those
// four, or it would be built from members that do not exist yet.
NearcastError::NearcastError(Case c, QString text, std::optional<qint64> limit, std::optional<QString> mimeType,
                             int status, QString token)
    : m_case(c)
    , m_text(std::move(text))
    , m_limit(limit)
    , m_mimeType(std::move(mimeType))
    , m_status(status)
    , m_token(std::move(token))
    , m_what(message().toUtf8())
{
}

NearcastError NearcastError::badRequest(const QString &message) { return NearcastError(Case::badRequest, message); }
// The limit may be absent; message() and plainDescription() then leave the number out.
NearcastError NearcastError::tooLarge(std::optional<qint64> limit) { return NearcastError(Case::tooLarge, {}, limit); }
NearcastError NearcastError::unsupportedType(const std::optional<QString> &mimeType)
{
    return NearcastError(Case::unsupportedType, {}, std::nullopt, mimeType);
}
NearcastError NearcastError::internalFailure(const QString &message) { return NearcastError(Case::internalFailure, message); }
// m_text holds the bare mode name here, not a sentence; message() wraps it in one.
NearcastError NearcastError::unsupportedAuthMode(const QString &mode) { return NearcastError(Case::unsupportedAuthMode, mode); }
NearcastError NearcastError::transportFailure(const QString &message) { return NearcastError(Case::transportFailure, message); }
NearcastError NearcastError::malformedResponse(const QString &message) { return NearcastError(Case::malformedResponse, message); }
// Status and token are kept as given, so httpStatus() and code() hand back exactly these values.
NearcastError NearcastError::remote(int status, const QString &token, const QString &message)
{
    return NearcastError(Case::remote, message, std::nullopt, std::nullopt, status, token);
}
NearcastError NearcastError::truncated() { return NearcastError(Case::truncated); }
NearcastError NearcastError::unauthorized() { return NearcastError(Case::unauthorized); }
NearcastError NearcastError::declined() { return NearcastError(Case::declined); }
NearcastError NearcastError::notFound() { return NearcastError(Case::notFound); }
NearcastError NearcastError::methodNotAllowed() { return NearcastError(Case::methodNotAllowed); }
NearcastError NearcastError::acceptTimeout() { return NearcastError(Case::acceptTimeout); }
NearcastError NearcastError::checksumMismatch() { return NearcastError(Case::checksumMismatch); }
NearcastError NearcastError::notAccepting() { return NearcastError(Case::notAccepting); }
NearcastError NearcastError::insufficientStorage() { return NearcastError(Case::insufficientStorage); }
NearcastError NearcastError::alreadyPaired() { return NearcastError(Case::alreadyPaired); }

// A body that decodes as an error object supplies token and message. With no body, or one that
// does not decode, both are made from the status: a bare 404 becomes token "http_404" with message
// "Not Found".
NearcastError NearcastError::fromHTTPStatus(int status, const std::optional<QByteArray> &body)
{
    if (body) {
        if (const auto decoded = NearcastErrorBody::fromJson(*body))
            return remote(status, decoded->error, decoded->message);
    }
    return remote(status, QStringLiteral("http_%1").arg(status), standardHTTPStatusPhrase(status));
}

QString NearcastError::code() const
{
    switch (m_case) {
    case Case::badRequest: return QStringLiteral("bad_request");
    case Case::tooLarge: return QStringLiteral("too_large");
    case Case::unsupportedType: return QStringLiteral("unsupported_type");
    case Case::internalFailure: return QStringLiteral("internal_error");
    case Case::unsupportedAuthMode: return QStringLiteral("unsupported_auth");
    case Case::transportFailure: return QStringLiteral("transport_failure");
    case Case::malformedResponse: return QStringLiteral("malformed_response");
    // The stored token is returned even when it matches none of the tokens in this switch, so
    // callers must expect unknown strings.
    case Case::remote: return m_token;
    case Case::truncated: return QStringLiteral("truncated");
    case Case::unauthorized: return QStringLiteral("unauthorized");
    case Case::declined: return QStringLiteral("declined");
    case Case::notFound: return QStringLiteral("not_found");
    case Case::methodNotAllowed: return QStringLiteral("method_not_allowed");
    case Case::acceptTimeout: return QStringLiteral("accept_timeout");
    case Case::checksumMismatch: return QStringLiteral("checksum_mismatch");
    case Case::notAccepting: return QStringLiteral("not_accepting");
    case Case::insufficientStorage: return QStringLiteral("insufficient_storage");
    case Case::alreadyPaired: return QStringLiteral("already_paired");
    }
    // Having no default label lets compilers warn when an enumerator is not handled above; this
    // line covers a value that matches none.
    return {};
}

// The free-text cases return the stored text unchanged. The others use fixed sentences, with the
// limit or type worked in when it is known: a limit of 1048576 gives "File exceeds the
// 1048576-byte limit."
QString NearcastError::message() const
{
    switch (m_case) {
    case Case::badRequest:
    case Case::internalFailure:
    case Case::transportFailure:
    case Case::malformedResponse:
    case Case::remote:
        return m_text;
    case Case::tooLarge:
        return m_limit ? QStringLiteral("File exceeds the %1-byte limit.").arg(*m_limit)
                       : QStringLiteral("File is too large.");
    case Case::unsupportedType:
        return m_mimeType ? QStringLiteral("Recipient does not accept %1.").arg(*m_mimeType)
                          : QStringLiteral("Recipient does not accept this file type.");
    case Case::unsupportedAuthMode:
        return QStringLiteral("This peer requires an authentication mode this app does not support (") + m_text
               + QStringLiteral(").");
    case Case::truncated: return QStringLiteral("Body shorter than Content-Length.");
    case Case::unauthorized: return QStringLiteral("Authentication failed.");
    case Case::declined: return QStringLiteral("The recipient declined this transfer.");
    case Case::notFound: return QStringLiteral("No such endpoint.");
    case Case::methodNotAllowed: return QStringLiteral("Method not allowed for this endpoint.");
    case Case::acceptTimeout: return QStringLiteral("The recipient did not respond in time.");
    case Case::checksumMismatch: return QStringLiteral("Checksum did not match; the file was discarded.");
    case Case::notAccepting: return QStringLiteral("The recipient is not accepting files right now.");
    case Case::insufficientStorage: return QStringLiteral("Not enough free space on the recipient.");
    case Case::alreadyPaired: return QStringLiteral("This device is already paired with that peer.");
    }
    return {};
}

// A status alone does not always name the case: truncated and badRequest both give 400, and code()
// tells them apart.
int NearcastError::httpStatus() const
{
    switch (m_case) {
    case Case::badRequest: return 400;
    case Case::tooLarge: return 413;
    case Case::unsupportedType: return 415;
    case Case::internalFailure: return 500;
    // These three have no HTTP status of their own; 0 marks that and must not be taken for a real
    // one.
    case Case::unsupportedAuthMode:
    case Case::transportFailure:
    case Case::malformedResponse:
        return 0;
    case Case::remote: return m_status;
    case Case::truncated: return 400;
    case Case::unauthorized: return 401;
    case Case::declined: return 403;
    case Case::notFound: return 404;
    case Case::methodNotAllowed: return 405;
    case Case::acceptTimeout: return 408;
    case Case::checksumMismatch: return 422;
    case Case::notAccepting: return 503;
    case Case::insufficientStorage: return 507;
    // HTTPResponse::reasonPhrase() does not list 409 itself, so the phrase "Conflict" comes from
    // standardHTTPStatusPhrase().
    case Case::alreadyPaired: return 409;
    }
    return 0;
}

bool NearcastError::isRetryable() const
{
    switch (m_case) {
    case Case::internalFailure:
    case Case::transportFailure:
    case Case::notAccepting:
    case Case::insufficientStorage:
        return true;
    case Case::remote:
        // The retryable cases above that have a status give 500, 503 and 507, all inside this
        // range, so such an error keeps its answer after crossing the wire. A remote 408 or 429
        // falls outside and counts as not retryable.
        return m_status >= 500 && m_status <= 599;
    default:
        return false;
    }
}

namespace {

// A text payload as it prints inside a case: quoted, with \ ", line breaks and other control
// characters escaped so that one error stays on one plain log line.
QString quoted(const QString &text)
{
    QString out;
    // Room for the text and its two quotes; escapes may make the string grow past it.
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    // Works on UTF-16 units, so a character outside the basic plane passes as its two surrogate
    // halves, unchanged and in order.
    for (QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QLatin1StringView("\\\""); break;
        // A backslash must be doubled, or a literal backslash followed by n would print the same
        // as a real line break.
        case '\\': out += QLatin1StringView("\\\\"); break;
        case '\n': out += QLatin1StringView("\\n"); break;
        case '\r': out += QLatin1StringView("\\r"); break;
        case '\t': out += QLatin1StringView("\\t"); break;
        case 0: out += QLatin1StringView("\\0"); break;
        default:
            // Other control characters would break or colour the log line.
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                out += QLatin1StringView("\\u{") + QString::number(c.unicode(), 16).toUpper() + QLatin1Char('}');
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

// The enumerator's own spelling, used in plainDescription(). It is separate from code(), whose
// tokens differ by more than letter case in places: internalFailure there is "internal_error".
QString caseName(NearcastError::Case c)
{
    using C = NearcastError::Case;
    switch (c) {
    case C::badRequest: return QStringLiteral("badRequest");
    case C::tooLarge: return QStringLiteral("tooLarge");
    case C::unsupportedType: return QStringLiteral("unsupportedType");
    case C::internalFailure: return QStringLiteral("internalFailure");
    case C::unsupportedAuthMode: return QStringLiteral("unsupportedAuthMode");
    case C::transportFailure: return QStringLiteral("transportFailure");
    case C::malformedResponse: return QStringLiteral("malformedResponse");
    case C::remote: return QStringLiteral("remote");
    case C::truncated: return QStringLiteral("truncated");
    case C::unauthorized: return QStringLiteral("unauthorized");
    case C::declined: return QStringLiteral("declined");
    case C::notFound: return QStringLiteral("notFound");
    case C::methodNotAllowed: return QStringLiteral("methodNotAllowed");
    case C::acceptTimeout: return QStringLiteral("acceptTimeout");
    case C::checksumMismatch: return QStringLiteral("checksumMismatch");
    case C::notAccepting: return QStringLiteral("notAccepting");
    case C::insufficientStorage: return QStringLiteral("insufficientStorage");
    case C::alreadyPaired: return QStringLiteral("alreadyPaired");
    }
    return {};
}

} // namespace

// Writes the case like a call, with its payload if it has one: badRequest("no name"),
// tooLarge(limit: 10), or plain tooLarge without a limit. Payload text goes through quoted(), so a
// line break in it prints as an escape.
QString NearcastError::plainDescription() const
{
    const QString name = caseName(m_case);
    switch (m_case) {
    case Case::badRequest:
    case Case::internalFailure:
    case Case::unsupportedAuthMode:
    case Case::transportFailure:
    case Case::malformedResponse:
        return name + QLatin1Char('(') + quoted(m_text) + QLatin1Char(')');
    case Case::tooLarge:
        return m_limit ? name + QStringLiteral("(limit: %1)").arg(*m_limit) : name;
    case Case::unsupportedType:
        return m_mimeType ? name + QLatin1Char('(') + quoted(*m_mimeType) + QLatin1Char(')') : name;
    case Case::remote:
        // The status goes in first, then both texts in one two-argument arg() call. Chained single
        // calls would also search the token just inserted, so a token containing "%3" would have
        // the message placed inside it.
        return name + QStringLiteral("(status: %1, token: %2, message: %3)").arg(m_status).arg(quoted(m_token), quoted(m_text));
    default:
        return name;
    }
}

// Looks for an exact entry, then falls back to the class of the status, so the result is never
// empty: 404 gives "Not Found", 418 gives "Client Error", and 0 or 600 gives "Unknown Status".
QString standardHTTPStatusPhrase(int status)
{
    // Built once, on the first call; initialisation of a function-local static is thread-safe, and
    // later calls just read it.
    static const QHash<int, QString> phrases = {
        {100, QStringLiteral("Continue")},
        {101, QStringLiteral("Switching Protocols")},
        {200, QStringLiteral("OK")},
        {201, QStringLiteral("Created")},
        {202, QStringLiteral("Accepted")},
        {203, QStringLiteral("Non-Authoritative Information")},
        {204, QStringLiteral("No Content")},
        {205, QStringLiteral("Reset Content")},
        {206, QStringLiteral("Partial Content")},
        {300, QStringLiteral("Multiple Choices")},
        {301, QStringLiteral("Moved Permanently")},
        {302, QStringLiteral("Found")},
        {303, QStringLiteral("See Other")},
        {304, QStringLiteral("Not Modified")},
        {305, QStringLiteral("Use Proxy")},
        {307, QStringLiteral("Temporary Redirect")},
        {308, QStringLiteral("Permanent Redirect")},
        {400, QStringLiteral("Bad Request")},
        {401, QStringLiteral("Unauthorized")},
        {402, QStringLiteral("Payment Required")},
        {403, QStringLiteral("Forbidden")},
        {404, QStringLiteral("Not Found")},
        {405, QStringLiteral("Method Not Allowed")},
        {406, QStringLiteral("Not Acceptable")},
        {407, QStringLiteral("Proxy Authentication Required")},
        {408, QStringLiteral("Request Timeout")},
        {409, QStringLiteral("Conflict")},
        {410, QStringLiteral("Gone")},
        {411, QStringLiteral("Length Required")},
        {412, QStringLiteral("Precondition Failed")},
        {413, QStringLiteral("Content Too Large")},
        {414, QStringLiteral("URI Too Long")},
        {415, QStringLiteral("Unsupported Media Type")},
        {416, QStringLiteral("Range Not Satisfiable")},
        {417, QStringLiteral("Expectation Failed")},
        {421, QStringLiteral("Misdirected Request")},
        {422, QStringLiteral("Unprocessable Content")},
        {426, QStringLiteral("Upgrade Required")},
        {428, QStringLiteral("Precondition Required")},
        {429, QStringLiteral("Too Many Requests")},
        {431, QStringLiteral("Request Header Fields Too Large")},
        {500, QStringLiteral("Internal Server Error")},
        {501, QStringLiteral("Not Implemented")},
        {502, QStringLiteral("Bad Gateway")},
        {503, QStringLiteral("Service Unavailable")},
        {504, QStringLiteral("Gateway Timeout")},
        {505, QStringLiteral("HTTP Version Not Supported")},
        {507, QStringLiteral("Insufficient Storage")},
        {511, QStringLiteral("Network Authentication Required")},
    };
    if (const auto it = phrases.constFind(status); it != phrases.constEnd())
        return it.value();
    // Integer division leaves the hundreds: 418 / 100 is 4. Values below 100, negative ones
    // included, reach the default.
    switch (status / 100) {
    case 1: return QStringLiteral("Informational");
    case 2: return QStringLiteral("Success");
    case 3: return QStringLiteral("Redirection");
    case 4: return QStringLiteral("Client Error");
    case 5: return QStringLiteral("Server Error");
    default: return QStringLiteral("Unknown Status");
    }
}
