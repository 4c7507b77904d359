#pragma once

#include <QString>

#include <stdexcept>

// Anything that went wrong other than a STATUS reply: the channel, the deadline, a cancel, or
// a server that sent bytes we cannot make sense of. After any of these but Unsupported the
// channel is in an unknown state and should be closed.
class SftpTransportError : public std::runtime_error {
public:
    enum class Kind {
        TimedOut,    // the deadline passed
        Cancelled,   // the stop token was triggered
        Closed,      // the peer closed the channel
        Malformed,   // a packet that breaks the protocol
        Failed,      // the channel or the socket failed
        Unsupported, // the server does not offer what was asked for
        TooLarge,    // an answer past what any real one holds (the stream itself is intact)
    };

    SftpTransportError(Kind kind, const QString &message);

    Kind kind() const { return m_kind; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    Kind m_kind;
};
