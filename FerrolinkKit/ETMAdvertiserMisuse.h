#pragma once

#include <QString>

#include <exception>

// Raised by every operation of ETMMacAdvertiser: it only advertises names and cannot encrypt.
class ETMAdvertiserMisuse : public std::exception {
public:
    const char *what() const noexcept override;
    static QString description();
};
