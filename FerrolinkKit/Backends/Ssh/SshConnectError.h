#pragma once

#include <QString>

#include <stdexcept>

// A failure of SshConnection: which step failed, how, and libssh's or the system's text.
class SshConnectError : public std::runtime_error {
public:
    enum class Step { Resolve, TcpConnect, Handshake, Authenticate, OpenChannel };
    enum class Reason { Failed, TimedOut, Cancelled };

    SshConnectError(Step step, Reason reason, const QString &message);

    Step step() const { return m_step; }
    Reason reason() const { return m_reason; }
    // The user-facing text.
    QString message() const { return QString::fromUtf8(what()); }
    // Names the type, the step and the text, for the log.
    QString debugDescription() const;

    static QString stepName(Step step);

private:
    Step m_step;
    Reason m_reason;
};
