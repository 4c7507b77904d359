#pragma once

#include <QHashFunctions>

#include <exception>

// Why a request head could not be read. It carries no message: the receiver answers every case
// with the same 400 reply.
class HTTPParseError : public std::exception {
public:
    enum class Kind {
        malformedRequestLine,
        malformedHeader,
        headTooLarge,
    };

    explicit HTTPParseError(Kind kind) noexcept : m_kind(kind) {}

    Kind kind() const noexcept { return m_kind; }
    const char *what() const noexcept override;

    friend bool operator==(const HTTPParseError &a, const HTTPParseError &b) noexcept
    {
        return a.m_kind == b.m_kind;
    }

private:
    Kind m_kind;
};

inline size_t qHash(const HTTPParseError &error, size_t seed = 0) noexcept
{
    return qHash(static_cast<int>(error.kind()), seed);
}
