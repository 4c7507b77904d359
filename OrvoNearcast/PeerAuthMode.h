#pragma once

#include <QHashFunctions>
#include <QString>

#include <optional>

// How a peer expects requests to be authenticated. A mode name this build does not know is
// kept as `unsupported` with its text, so it can still be shown and compared.
class PeerAuthMode
{
public:
    enum class Kind { psk, none, hmac, unsupported };

    static PeerAuthMode psk() { return PeerAuthMode(Kind::psk); }
    static PeerAuthMode none() { return PeerAuthMode(Kind::none); }
    static PeerAuthMode hmac() { return PeerAuthMode(Kind::hmac); }
    static PeerAuthMode unsupported(const QString &name) { return PeerAuthMode(Kind::unsupported, name); }

    // From the TXT "auth" value as received: absent gives unsupported(""); the value is
    // lower-cased before matching, and an unknown word is kept lower-cased.
    static PeerAuthMode fromTxtValue(const std::optional<QString> &value);

    Kind kind() const { return m_kind; }
    // "psk", "none", "hmac", or the carried name of an unsupported mode.
    QString txtValue() const;
    bool isSupported() const { return m_kind != Kind::unsupported; }

    friend bool operator==(const PeerAuthMode &, const PeerAuthMode &) = default;

private:
    explicit PeerAuthMode(Kind kind, QString name = {}) : m_kind(kind), m_name(std::move(name)) {}

    Kind m_kind;
    QString m_name; // only for unsupported
};

size_t qHash(const PeerAuthMode &mode, size_t seed = 0) noexcept;
