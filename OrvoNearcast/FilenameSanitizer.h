#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

// Turns a name offered by a sender into one safe file name: a single path component, no
// control characters, none of / \ : * ? " < > | NUL, trimmed, never "", "." or "..", and at
// most NearcastProtocol::maxFilenameBytes of UTF-8 with its extension kept where possible.
namespace FilenameSanitizer {

class Failure : public std::exception
{
public:
    enum class Case {
        unusable,    // nothing usable remains of the name
        undecodable, // the percent-encoding is invalid
    };

    explicit Failure(Case c) : m_case(c) {}

    Case failureCase() const { return m_case; }
    QString description() const;
    QString recoverySuggestion() const { return {}; }
    const char *what() const noexcept override;

    friend bool operator==(const Failure &a, const Failure &b) { return a.m_case == b.m_case; }

private:
    Case m_case;
};

size_t qHash(const Failure &failure, size_t seed = 0) noexcept;

// Throws Failure(unusable).
QString sanitize(const QString &name);

// "%XX" becomes that byte and the bytes must be UTF-8; throws Failure(undecodable) otherwise,
// then sanitizes the decoded text.
QString sanitizePercentEncoded(const QString &percentEncoded);

// Percent-decoding alone: nothing for a "%" without two hex digits after it or bytes that are
// not UTF-8. Plain characters pass through.
std::optional<QString> percentDecoded(const QString &text);

// The name cut to at most maxBytes of UTF-8 on grapheme boundaries, keeping the extension
// (from the last dot that is not the first character) when some of the stem still fits.
QString truncate(const QString &name, int maxBytes);

// Existence as the file system sees it: a dangling symbolic link exists. A check that cannot
// tell (permission denied) counts as no item.
using ExistsCheck = std::function<bool(const QString &path)>;
bool itemExists(const QString &path);

// Candidate n (from 2) for a taken name: "<stem>-<n><extension>", the stem cut so that the
// counter and the extension always survive the 255-byte limit.
QString numberedName(const QString &name, int n);
// "<stem>-<8 upper-case hex digits of a new UUID><extension>", cut the same way.
QString randomSuffixName(const QString &name);

// A name under which nothing exists in the folder at the moment of the checks: the name, else
// the first free numbered name for n = 2..10000, else a checked random-suffix name.
QString uniqueName(const QString &name, const QString &folder, const ExistsCheck &exists = itemExists);

} // namespace FilenameSanitizer
