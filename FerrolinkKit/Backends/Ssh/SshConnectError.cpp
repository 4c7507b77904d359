#include "FerrolinkKit/Backends/Ssh/SshConnectError.h"

SshConnectError::SshConnectError(Step step, Reason reason, const QString &message)
    : std::runtime_error(message.toStdString()), m_step(step), m_reason(reason)
{
}

QString SshConnectError::stepName(Step step)
{
    switch (step) {
    case Step::Resolve: return QStringLiteral("resolve");
    case Step::TcpConnect: return QStringLiteral("tcpConnect");
    case Step::Handshake: return QStringLiteral("handshake");
    case Step::Authenticate: return QStringLiteral("authenticate");
    case Step::OpenChannel: return QStringLiteral("openChannel");
    }
    return QString();
}

QString SshConnectError::debugDescription()  const
{
    const char *reason = m_reason == Reason::TimedOut ? "timedOut"
                       : m_reason == Reason::Cancelled ? "cancelled" : "failed";
    return QStringLiteral("SshConnectError(step: %1, reason: %2, message: \"%3\")")
        .arg(stepName(m_step), QString::fromLatin1(reason), message());
}
