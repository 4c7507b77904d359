/*
 * Carries a failed login item operation as a case, a path and a reason, with texts for the user
 * and one for logs. The log text is built once in the constructor and handed out by what().
 */
#include "OrvoUIKit/LoginItemError.h"

// debugDescription() reads the other three members, so they have to be initialised before m_what.
LoginItemError::LoginItemError(Case errorCase, QString path, QString reason)
    : m_case(errorCase)
    , m_path(std::move(path))
    , m_reason(std::move(reason))
    , m_what(debugDescription().toUtf8())
{
}

QString LoginItemError::description() const
{
    switch (m_case) {
    case Case::WriteFailed:
        return QStringLiteral("The autostart entry could not be written: %1").arg(m_reason);
    case Case::RemoveFailed:
        return QStringLiteral("The autostart entry could not be removed: %1").arg(m_reason);
    case Case::SwitchedOffByUser:
        return QStringLiteral("The login item was switched off in Settings.");
    }
    return {};
}

QString LoginItemError::recoverySuggestion() const
{
    switch (m_case) {
    case Case::WriteFailed:
    case Case::RemoveFailed:
        return QStringLiteral("Check the permissions of the autostart folder.");
    case Case::SwitchedOffByUser:
        return QStringLiteral("Turn it back on in your desktop's startup settings.");
    }
    return {};
}

QString LoginItemError::debugDescription() const
{
    // Indexed by the number of the case, so the names must follow the order of the enum.
    static const char *const names[] = {"writeFailed", "removeFailed", "switchedOffByUser"};
    QString text = QStringLiteral("LoginItemError.%1(path: \"%2\"")
                       .arg(QLatin1String(names[static_cast<int>(m_case)]), m_path);
    if (!m_reason.isEmpty())
        text += QStringLiteral(", reason: \"%1\"").arg(m_reason);
    return text + QLatin1Char(')');
}

// The pointer stays valid only as long as this object lives.
const char *LoginItemError::what() const noexcept
{
    return m_what.constData();
}
