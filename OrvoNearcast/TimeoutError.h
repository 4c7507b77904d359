#pragma once

#include <QHashFunctions>

#include <exception>

namespace Nearcast {

// Ends a Nearcast wait whose time limit passed first. Namespaced: the transfer kit has an unrelated
// error of the same name.
class TimeoutError : public std::exception {
public:
    enum class Kind { elapsed };

    explicit TimeoutError(Kind kind = Kind::elapsed) noexcept : m_kind(kind) {}

    Kind kind() const noexcept { return m_kind; }
    const char *what() const noexcept override { return "time limit elapsed"; }

    friend bool operator==(const TimeoutError &a, const TimeoutError &b) noexcept
    {
        return a.m_kind == b.m_kind;
    }

private:
    Kind m_kind;
};

inline size_t qHash(const TimeoutError &error, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(error.kind()), seed);
}

} // namespace Nearcast
