#pragma once

#include "FerrolinkKit/SshHostKey.h"
#include "FerrolinkKit/TransferProtocolKind.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <exception>
#include <optional>

// The one error of site validation and transfer sessions: a case with its payload, a
// user-facing description and, for some cases, a recovery suggestion. Thrown by value.
class TransferError : public std::exception {
public:
    enum class Kind {
        InvalidSite,
        ProtocolNotImplemented,
        ConnectionFailed,
        AuthenticationFailed,
        KeyFileUnreadable,
        UnsupportedKeyType,
        SessionFailed,
        Remote,
        LocalFileNotFound,
        LocalWriteFailed,
        Underlying,
        NotConnected,
        Cancelled,
        HostKeyChanged,
        HostKeyUnverifiable,
        HostKeyRevoked,
    };

    static TransferError invalidSite(QString reason);
    static TransferError protocolNotImplemented(TransferProtocolKind kind);
    static TransferError connectionFailed(QString host, qint64 port, QString detail);
    static TransferError authenticationFailed(QString detail);
    static TransferError keyFileUnreadable(QString path, QString detail);
    static TransferError unsupportedKeyType(QString message);
    static TransferError sessionFailed(QString detail);
    // code: the SFTP status name ("SSH_FX_NO_SUCH_FILE"); detail: the server's message.
    static TransferError remote(QString code, QString path, QString detail);
    static TransferError localFileNotFound(QUrl url);
    static TransferError localWriteFailed(QUrl url, QString detail);
    static TransferError underlying(QString message);
    static TransferError notConnected();
    static TransferError cancelled();
    // The server proved it holds another key than the one known for it; nothing was sent to it.
    static TransferError hostKeyChanged(QString host, qint64 port, SshHostKey presented, SshHostKey known);
    // The server's key could not be checked because a known-hosts file could not be read (the
    // detail says which and why); nothing was sent to it.
    static TransferError hostKeyUnverifiable(QString host, qint64 port, SshHostKey presented, QString detail);
    // The server showed a key that a known-hosts line marks as revoked (the detail says which
    // line: "line 4 of /path"); nothing was sent to it, and the key must never be trusted.
    static TransferError hostKeyRevoked(QString host, qint64 port, SshHostKey presented, QString detail);

    Kind kind() const { return m_kind; }

    // The payload. Each accessor answers for the cases that carry that field and is empty
    // (or 0, or SFTP) otherwise.
    // reason of invalidSite; detail of connectionFailed, authenticationFailed,
    // keyFileUnreadable, sessionFailed, remote, localWriteFailed, hostKeyUnverifiable,
    // hostKeyRevoked; the whole message of
    // unsupportedKeyType and underlying.
    QString detail() const { return m_detail; }
    QString reason() const { return m_detail; }
    QString message() const { return m_detail; }
    QString host() const { return m_host; }
    qint64 port() const { return m_port; }
    // path of keyFileUnreadable and remote.
    QString path() const { return m_path; }
    QString code() const { return m_code; }
    QUrl url() const { return m_url; }
    TransferProtocolKind protocolKind() const { return m_protocol; }
    // The key the server showed, and the one known for it, of hostKeyChanged (the first also
    // of hostKeyUnverifiable and hostKeyRevoked).
    const SshHostKey &presentedHostKey() const { return m_presentedKey; }
    const SshHostKey &knownHostKey() const { return m_knownKey; }

    // The user-facing message; always present.
    QString description() const;
    std::optional<QString> recoverySuggestion() const;

    // The description in UTF-8.
    const char *what() const noexcept override { return m_what.constData(); }

private:
    explicit TransferError(Kind kind);
    void finish();
    // The refusals of a server's identity: hostKeyChanged, hostKeyUnverifiable, hostKeyRevoked.
    static TransferError identityRefusal(Kind kind, QString host, qint64 port, SshHostKey presented, SshHostKey known,
                                         QString detail);

    Kind m_kind;
    QString m_detail;
    QString m_host;
    qint64 m_port = 0;
    QString m_path;
    QString m_code;
    QUrl m_url;
    TransferProtocolKind m_protocol = TransferProtocolKind::Sftp;
    SshHostKey m_presentedKey;
    SshHostKey m_knownKey;
    QByteArray m_what;
};

