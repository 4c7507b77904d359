/*
 * Builds transfer errors and words them for the user. A named factory stores the kind and the
 * details that go with it, then calls finish(), which renders description() once into m_what as
 * UTF-8. The three host key errors share identityRefusal() for this. description() and
 * recoverySuggestion() both choose by kind and read only the members that kind's factory filled,
 * so a new kind needs a factory and a text that agree on them. Details are set before finish(),
 * because m_what does not follow later changes.
 */
#include "FerrolinkKit/TransferError.h"

#include "FerrolinkKit/RemoteName.h"

namespace {

const QString dashSeparator = QStringLiteral(" \u2014 ");
const QString nothingSent = QStringLiteral("No password or key was sent.");
// Must stay below nothingSent: constants at namespace scope in one source file are initialised in
// the order they are defined, and this one copies the other's text.
const QString interceptionWarning =
    QStringLiteral("This can mean someone is intercepting the connection. ") + nothingSent;
const QString trustAdvice = QStringLiteral(
    "Trust the new key only if you know the server's keys were replaced, for example from its administrator.");

// The file-system path of a location; for anything but a file URL, its decoded path.
QString fileSystemPath(const QUrl &url)
{
    if (url.isLocalFile())
        return url.toLocalFile();
    // Full decoding turns percent escapes into the characters they stand for, so "/a%20b" reads
    // "/a b".
    return url.path(QUrl::FullyDecoded);
}

// Last component as a path reads it: trailing slashes ignored, "/" for the root.
QString lastPathComponent(const QUrl &url)
{
    // For "/srv/data/" the loop leaves "/srv/data", the last slash is at 4, and the result is
    // "data". A path without a slash is returned whole, an empty one as empty.
    QString path = fileSystemPath(url);
    // Stopping at one character keeps the root: "//" becomes "/" and not an empty string.
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    // Without this the root would be cut after its only slash and give an empty name.
    if (path == QStringLiteral("/"))
        return path;
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// A name or path inside a message: on one line, readable, and short enough to read.
QString quoted(const QString &name)
{
    // Made readable first, so that the shortening works on the text as it will be shown.
    return RemoteName::shortened(RemoteName::readable(name));
}

} // namespace

// Sets the kind alone; m_what stays unfilled until a factory calls finish().
TransferError::TransferError(Kind kind) : m_kind(kind) {}

void TransferError::finish()
{
    m_what = description().toUtf8();
}

// The reason lands between a fixed opening and a full stop, so it comes without its own: "no host"
// gives "This site isn't configured yet: no host."
TransferError TransferError::invalidSite(QString reason)
{
    TransferError e(Kind::InvalidSite);
    e.m_detail = std::move(reason);
    e.finish();
    return e;
}

TransferError TransferError::protocolNotImplemented(TransferProtocolKind kind)
{
    TransferError e(Kind::ProtocolNotImplemented);
    e.m_protocol = kind;
    e.finish();
    return e;
}

TransferError TransferError::connectionFailed(QString host, qint64 port, QString detail)
{
    TransferError e(Kind::ConnectionFailed);
    e.m_host = std::move(host);
    e.m_port = port;
    e.m_detail = std::move(detail);
    e.finish();
    return e;
}

TransferError TransferError::authenticationFailed(QString detail)
{
    TransferError e(Kind::AuthenticationFailed);
    e.m_detail = std::move(detail);
    e.finish();
    return e;
}

TransferError TransferError::keyFileUnreadable(QString path, QString detail)
{
    TransferError e(Kind::KeyFileUnreadable);
    e.m_path = std::move(path);
    e.m_detail = std::move(detail);
    e.finish();
    return e;
}

// The message becomes the whole description with nothing put around it, so it has to make sense
// alone. underlying() works the same way.
TransferError TransferError::unsupportedKeyType(QString message)
{
    TransferError e(Kind::UnsupportedKeyType);
    e.m_detail = std::move(message);
    e.finish();
    return e;
}

TransferError TransferError::sessionFailed(QString detail)
{
    TransferError e(Kind::SessionFailed);
    e.m_detail = std::move(detail);
    e.finish();
    return e;
}

// The detail may be empty here; description() then leaves out the parentheses as well.
TransferError TransferError::remote(QString code, QString path, QString detail)
{
    TransferError e(Kind::Remote);
    e.m_code = std::move(code);
    e.m_path = std::move(path);
    e.m_detail = std::move(detail);
    e.finish();
    return e;
}

TransferError TransferError::localFileNotFound(QUrl url)
{
    TransferError e(Kind::LocalFileNotFound);
    e.m_url = std::move(url);
    e.finish();
    return e;
}

TransferError TransferError::localWriteFailed(QUrl url, QString detail)
{
    TransferError e(Kind::LocalWriteFailed);
    e.m_url = std::move(url);
    e.m_detail = std::move(detail);
    e.finish();
    return e;
}

TransferError TransferError::underlying(QString message)
{
    TransferError e(Kind::Underlying);
    e.m_detail = std::move(message);
    e.finish();
    return e;
}

// Has no details to store, but still needs finish(), or m_what would lack the fixed text.
TransferError TransferError::notConnected()
{
    TransferError e(Kind::NotConnected);
    e.finish();
    return e;
}

TransferError TransferError::cancelled()
{
    TransferError e(Kind::Cancelled);
    e.finish();
    return e;
}

// Common path of the three host key errors. A caller passes an empty key or detail for what its
// kind does not use; description() reads the known key for HostKeyChanged only.
TransferError TransferError::identityRefusal(Kind kind, QString host, qint64 port, SshHostKey presented,
                                             SshHostKey known, QString detail)
{
    TransferError e(kind);
    e.m_host = std::move(host);
    e.m_port = port;
    e.m_presentedKey = std::move(presented);
    e.m_knownKey = std::move(known);
    e.m_detail = std::move(detail);
    e.finish();
    return e;
}

TransferError TransferError::hostKeyChanged(QString host, qint64 port, SshHostKey presented, SshHostKey known)
{
    return identityRefusal(Kind::HostKeyChanged, std::move(host), port, std::move(presented), std::move(known), {});
}

// The detail is followed directly by a space and the sentence that nothing was sent, so it must be
// a full sentence with its own full stop. The presented key is stored but does not appear in the
// text.
TransferError TransferError::hostKeyUnverifiable(QString host, qint64 port, SshHostKey presented, QString detail)
{
    return identityRefusal(Kind::HostKeyUnverifiable, std::move(host), port, std::move(presented), {}, std::move(detail));
}

TransferError TransferError::hostKeyRevoked(QString host, qint64 port, SshHostKey presented, QString detail)
{
    return identityRefusal(Kind::HostKeyRevoked, std::move(host), port, std::move(presented), {}, std::move(detail));
}

QString TransferError::description() const
{
    // There is no default case, so a compiler that checks switches over enumerations can point out
    // a kind without a text.
    switch (m_kind) {
    case Kind::InvalidSite:
        return QStringLiteral("This site isn't configured yet: ") + m_detail + u'.';
    case Kind::ProtocolNotImplemented:
        return TransferProtocolKinds::toString(m_protocol)
            + QStringLiteral(" isn't supported yet \u2014 this build speaks SFTP only.");
    // Host "nas", port 2222 and detail "timed out" give "Couldn't reach nas:2222 — timed out".
    case Kind::ConnectionFailed:
        return QStringLiteral("Couldn't reach ") + m_host + u':' + QString::number(m_port)
            + dashSeparator + m_detail;
    case Kind::AuthenticationFailed:
        return QStringLiteral("Authentication failed") + dashSeparator + m_detail;
    case Kind::KeyFileUnreadable:
        return QStringLiteral("Couldn't read the private key at ") + quoted(m_path) + dashSeparator
            + m_detail;
    case Kind::UnsupportedKeyType:
        return m_detail;
    case Kind::SessionFailed:
        return QStringLiteral("SFTP session failed") + dashSeparator + m_detail;
    case Kind::Remote:
        if (m_detail.isEmpty())
            return m_code + dashSeparator + quoted(m_path);
        return m_code + dashSeparator + quoted(m_path) + QStringLiteral(" (") + m_detail + u')';
    // Shows the full path, since the user has to find out which file is gone; a failed write below
    // names only the last component.
    case Kind::LocalFileNotFound:
        return QStringLiteral("Local file not found: ") + quoted(fileSystemPath(m_url));
    case Kind::LocalWriteFailed:
        return QStringLiteral("Couldn't write ") + quoted(lastPathComponent(m_url)) + dashSeparator
            + m_detail;
    case Kind::Underlying:
        return m_detail;
    case Kind::NotConnected:
        return QStringLiteral("Not connected. Connect to the site first.");
    case Kind::Cancelled:
        return QStringLiteral("Transfer cancelled.");
    // The presented key comes first and the known one second; swapping them would tell the user
    // that the old key is the new one.
    case Kind::HostKeyChanged:
        return QStringLiteral("The identity of ") + m_host + u':' + QString::number(m_port)
            + QStringLiteral(" has changed") + dashSeparator + QStringLiteral("it now shows the ")
            + m_presentedKey.type + QStringLiteral(" key ") + m_presentedKey.fingerprint
            + QStringLiteral(", where the ") + m_knownKey.type + QStringLiteral(" key ")
            + m_knownKey.fingerprint + QStringLiteral(" was known. ") + interceptionWarning;
    case Kind::HostKeyUnverifiable:
        return QStringLiteral("Couldn't check the identity of ") + m_host + u':' + QString::number(m_port)
            + dashSeparator + m_detail + u' ' + nothingSent;
    case Kind::HostKeyRevoked:
        return m_host + u':' + QString::number(m_port) + QStringLiteral(" shows a revoked key") + dashSeparator
            + QStringLiteral("the ") + m_presentedKey.type + QStringLiteral(" key ") + m_presentedKey.fingerprint
            + QStringLiteral(" is marked @revoked on ") + m_detail
            + QStringLiteral(". Whoever holds a revoked key may not be the server. ") + nothingSent;
    }
    // Only a value outside the enumerators gets here.
    return m_detail;
}

// Kinds without advice give nullopt through the default case, so a new kind has no suggestion
// until one is added here.
std::optional<QString> TransferError::recoverySuggestion() const
{
    switch (m_kind) {
    case Kind::ProtocolNotImplemented:
        return QStringLiteral("Use SFTP on port 22 for now.");
    case Kind::ConnectionFailed:
        return QStringLiteral(
            "Check the hostname and port, and that you can reach the server from this network.");
    case Kind::AuthenticationFailed:
        return QStringLiteral("Check the username and password. If the server requires a key, "
                              "switch the site to SSH Private Key.");
    case Kind::UnsupportedKeyType:
        return QStringLiteral("Convert the key to ed25519 or RSA, or use password authentication.");
    case Kind::HostKeyChanged:
    case Kind::HostKeyUnverifiable:
        return trustAdvice;
    // Kept apart from the two kinds above, whose advice allows trusting a new key under a
    // condition; for a revoked key there is no such condition.
    case Kind::HostKeyRevoked:
        return QStringLiteral("A revoked key is never trusted. Ask the server's administrator for its current key.");
    default:
        return std::nullopt;
    }
}
