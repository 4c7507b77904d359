#pragma once

#include "OrvoNearcast/NearcastErrorBody.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

// The one error type of the protocol. Each case has a wire code, a user message and, except
// for the three failures seen only by the asking side, the HTTP status a receiver answers
// with. `remote` carries an error another endpoint reported.
class NearcastError : public std::exception
{
public:
    enum class Case {
        badRequest,
        tooLarge,
        unsupportedType,
        internalFailure,
        unsupportedAuthMode,
        transportFailure,
        malformedResponse,
        remote,
        truncated,
        unauthorized,
        declined,
        notFound,
        methodNotAllowed,
        acceptTimeout,
        checksumMismatch,
        notAccepting,
        insufficientStorage,
        alreadyPaired,
    };

    static NearcastError badRequest(const QString &message);
    static NearcastError tooLarge(std::optional<qint64> limit);
    static NearcastError unsupportedType(const std::optional<QString> &mimeType);
    static NearcastError internalFailure(const QString &message);
    static NearcastError unsupportedAuthMode(const QString &mode);
    static NearcastError transportFailure(const QString &message);
    static NearcastError malformedResponse(const QString &message);
    static NearcastError remote(int status, const QString &token, const QString &message);
    static NearcastError truncated();
    static NearcastError unauthorized();
    static NearcastError declined();
    static NearcastError notFound();
    static NearcastError methodNotAllowed();
    static NearcastError acceptTimeout();
    static NearcastError checksumMismatch();
    static NearcastError notAccepting();
    static NearcastError insufficientStorage();
    static NearcastError alreadyPaired();

    // A reply that was not taken as success: `remote` with the status, and the body's code and
    // message when it is an error body, else "http_<status>" and the status's standard phrase.
    // A known code is not mapped back to its own case.
    static NearcastError fromHTTPStatus(int status, const std::optional<QByteArray> &body);

    Case errorCase() const { return m_case; }

    // Payloads: the text of badRequest, internalFailure, unsupportedAuthMode, transportFailure,
    // malformedResponse; the limit of tooLarge; the MIME type of unsupportedType. For remote,
    // httpStatus(), code() and message() give status, token and message.
    QString payloadText() const { return m_text; }
    std::optional<qint64> limit() const { return m_limit; }
    std::optional<QString> mimeType() const { return m_mimeType; }

    QString code() const;
    QString message() const;
    // 0 for unsupportedAuthMode, transportFailure and malformedResponse.
    int httpStatus() const;
    NearcastErrorBody errorBody() const { return {code(), message()}; }
    bool isRetryable() const;

    // The user-facing text; there is no recovery suggestion.
    QString description() const { return message(); }
    QString recoverySuggestion() const { return {}; }

    // The case name with its payload in parentheses, as log lines print an error value:
    // badRequest("Unusable filename."), tooLarge(limit: 5), truncated. An absent optional
    // payload leaves the name alone: tooLarge, unsupportedType.
    QString plainDescription() const;

    const char *what() const noexcept override { return m_what.constData(); }

    friend bool operator==(const NearcastError &a, const NearcastError &b)
    {
        return a.m_case == b.m_case && a.m_text == b.m_text && a.m_limit == b.m_limit
               && a.m_mimeType == b.m_mimeType && a.m_status == b.m_status && a.m_token == b.m_token;
    }

private:
    explicit NearcastError(Case c, QString text = {}, std::optional<qint64> limit = std::nullopt,
                           std::optional<QString> mimeType = std::nullopt, int status = 0, QString token = {});

    Case m_case;
    QString m_text;                    // text payload; the message of remote
    std::optional<qint64> m_limit;     // tooLarge
    std::optional<QString> m_mimeType; // unsupportedType
    int m_status = 0;                  // remote
    QString m_token;                   // remote
    QByteArray m_what;
};

// The standard reason phrase of an HTTP status ("Not Found", "Conflict"); for a code without
// one, the phrase of its class ("Client Error", "Server Error", ...).
QString standardHTTPStatusPhrase(int status);
