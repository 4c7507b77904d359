/*
 * Translates between the authentication mode and its advertised text. The known words read back to
 * the same mode, and an unknown word survives the round trip in lower case.
 */
#include "OrvoNearcast/PeerAuthMode.h"

PeerAuthMode PeerAuthMode::fromTxtValue(const std::optional<QString> &value)
{
    if (!value)
        return unsupported(QString());
    const QString lowered = value->toLower();
    if (lowered == QLatin1StringView("psk"))
        return psk();
    if (lowered == QLatin1StringView("none"))
        return none();
    if (lowered == QLatin1StringView("hmac"))
        return hmac();
    return unsupported(lowered);
}

QString PeerAuthMode::txtValue() const
{
    switch (m_kind) {
    case Kind::psk: return QStringLiteral("psk");
    case Kind::none: return QStringLiteral("none");
    case Kind::hmac: return QStringLiteral("hmac");
    case Kind::unsupported: return m_name;
    }
    return {};
}

size_t qHash(const PeerAuthMode &mode, size_t seed) noexcept
{
    // The name is hashed only where it tells modes apart. Equality compares kind and name, and the
    // other kinds have an empty name, so equal modes get equal hashes.
    return qHashMulti(seed, static_cast<int>(mode.kind()),
                      mode.kind() == PeerAuthMode::Kind::unsupported ? mode.txtValue() : QString());
}
