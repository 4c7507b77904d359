#include "FerrolinkKit/SFTPSession.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"
#include "FerrolinkKit/Backends/Sftp/SftpDirectoryOperations.h"
#include "FerrolinkKit/Backends/Sftp/SftpDownload.h"
#include "FerrolinkKit/Backends/Sftp/SftpUpload.h"
#include "FerrolinkKit/Backends/Sftp/SftpStatusError.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"
#include "FerrolinkKit/Backends/Ssh/OpenSshKeyInfo.h"
#include "FerrolinkKit/Backends/Ssh/SshAlgorithms.h"
#include "FerrolinkKit/Backends/Ssh/SshAuthenticationMethod.h"
#include "FerrolinkKit/Backends/Ssh/SshConnectError.h"
#include "FerrolinkKit/Backends/Ssh/SshConnection.h"
#include "FerrolinkKit/Backends/Ssh/SshKnownHosts.h"
#include "OrvoLog/Log.h"
#include "Platform/Async/SerialExecutor.h"

#include <QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <libssh/libssh.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace {

const QString category = QStringLiteral("transmit");
// The name of the connect operation at the head of its error line.
const QString connectOperation = QStringLiteral("SshConnection::connect");
// Seconds beyond this would overflow the clock; no one waits that long anyway.
constexpr qint64 longestTimeout = 1000000000;
// Far above any private key (an RSA key of 16,384 bits is about 13 KB).
constexpr qint64 largestKeyFile = 1024 * 1024;

// What a connection failure before the server said anything shows, in words rather than in the
// system's or libssh's terms; any other failure keeps its own text.
QString connectFailureDetail(const SshConnectError &error)
{
    const QString text = error.message();
    // The connection step carries the system's text for its error, in the system's language.
    const auto systemText = [](int code) { return QString::fromLocal8Bit(std::strerror(code)); };
    if (error.step() == SshConnectError::Step::TcpConnect
        && (text == systemText(ENETUNREACH) || text == systemText(EHOSTUNREACH)))
        return QStringLiteral("there is no route to that host from this network");
    // libssh's words for a connection that ended (or was reset) during the handshake, as one
    // through a relay that cannot reach the server does.
    if (error.step() == SshConnectError::Step::Handshake && text.startsWith(QLatin1String("Socket error:")))
        return QStringLiteral("the connection was closed before the SSH handshake was done");
    return text;
}

// The unqualified name of an error's dynamic type, for the connect's error line.
QString typeName(const std::exception &error)
{
    int status = 0;
    char *demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    QString name = QString::fromLatin1(demangled && status == 0 ? demangled : typeid(error).name());
    std::free(demangled);
    const qsizetype colons = name.lastIndexOf(QLatin1String("::"));
    return colons < 0 ? name : name.mid(colons + 2);
}

QString keyReaderFailure(const OpenSshKeyInfo &info, bool havePassphrase)
{
    if (info.encrypted && !havePassphrase)
        return QStringLiteral("The key is encrypted and no passphrase was given.");
    if (info.encrypted)
        return QStringLiteral("The key couldn't be decrypted: the passphrase is wrong or the key is damaged.");
    return QStringLiteral("The key is damaged or in a form this client can't read.");
}

} // namespace

SFTPSession::SFTPSession(TransferSite site)
    : TransferSession(std::move(site)),
      m_executor(std::make_unique<Platform::SerialExecutor>(QStringLiteral("SFTPSession")))
{
}

SFTPSession::~SFTPSession()
{
    // Whatever waits on the network gives up now; then the connection is let go on its own
    // thread, after every job queued before.
    m_lifetime.request_stop();
    m_executor->run([this] {
        m_sftp.reset();
        m_client.reset();
    }).waitForFinished();
    m_executor.reset();
}

bool SFTPSession::isAuthenticationFailure(const QString &debugDescription)
{
    const QString text = debugDescription.toLower();
    return text.contains(QLatin1String("auth")) || text.contains(QLatin1String("password"))
        || text.contains(QLatin1String("permission denied"));
}

SshAuthenticationMethod SFTPSession::makeAuthenticationMethod(const TransferSite &site,
                                                              const std::optional<QString> &secret)
{
    const bool haveSecret = secret.has_value() && !secret->isEmpty();
    if (site.authMethod == TransferSite::AuthMethod::Password) {
        if (!haveSecret)
            throw TransferError::authenticationFailed(QStringLiteral("no password supplied"));
        return SshAuthenticationMethod::makePassword(site.username, *secret);
    }

    const QString path = site.resolvedKeyPath();
    if (path.isEmpty())
        throw TransferError::invalidSite(QStringLiteral("no private key file chosen"));
    // A device or a pipe picked by mistake would never end (or never open); a key is a few
    // kilobytes, so a large file is not one and is not read whole.
    const QFileInfo fileInfo(path);
    if (fileInfo.exists() && !fileInfo.isFile())
        throw TransferError::keyFileUnreadable(path, QStringLiteral("It isn't a regular file."));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw TransferError::keyFileUnreadable(path, file.errorString());
    const QByteArray bytes = file.read(largestKeyFile + 1);
    if (file.error() != QFileDevice::NoError)
        throw TransferError::keyFileUnreadable(path, file.errorString());
    if (bytes.size() > largestKeyFile)
        throw TransferError::keyFileUnreadable(path, QStringLiteral("The file is too large to be a private key."));
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    if (decoder.hasError())
        throw TransferError::keyFileUnreadable(path, QStringLiteral("The file isn't UTF-8 text."));

    const std::optional<OpenSshKeyInfo> info = OpenSshKeyInfo::read(text);
    if (!info)
        throw TransferError::unsupportedKeyType(
            QStringLiteral("Couldn't identify the key at %1. It must be an OpenSSH-format private key (one starting %2).")
                .arg(path, QLatin1String(OpenSshKeyInfo::beginMarker)));
    SshAuthenticationMethod::Kind kind;
    ssh_keytypes_e expected;
    if (info->keyType == QLatin1String("ssh-ed25519")) {
        kind = SshAuthenticationMethod::Kind::Ed25519Key;
        expected = SSH_KEYTYPE_ED25519;
    } else if (info->keyType == QLatin1String("ssh-rsa")) {
        kind = SshAuthenticationMethod::Kind::RsaKey;
        expected = SSH_KEYTYPE_RSA;
    } else {
        throw TransferError::unsupportedKeyType(
            info->keyType + QStringLiteral(" keys can't be read from disk by this client yet \u2014 only ed25519 and RSA can."));
    }

    const QByteArray passphrase = haveSecret ? secret->toUtf8() : QByteArray();
    ssh_key key = nullptr;
    const int rc = ssh_pki_import_privkey_base64(text.toUtf8().constData(),
                                                 haveSecret ? passphrase.constData() : nullptr,
                                                 nullptr, nullptr, &key);
    if (rc != SSH_OK || !key || ssh_key_type(key) != expected) {
        if (key)
            ssh_key_free(key);
        throw TransferError::keyFileUnreadable(
            path, keyReaderFailure(*info, haveSecret) + QStringLiteral(" \u2014 if the key has a passphrase, make sure it's entered."));
    }
    return SshAuthenticationMethod::makeKey(kind, site.username, key);
}

void SFTPSession::connectNow(const std::optional<QString> &secret, const std::stop_token &callerStop)
{
    const TransferSite &s = site();
    if (!s.isValid())
        throw TransferError::invalidSite(QStringLiteral("host and username are required"));
    if (connectedNow())
        return;
    // Stopped while it waited its turn: nothing goes out.
    if (callerStop.stop_requested())
        throw TransferError::cancelled();
    const SshAuthenticationMethod method = makeAuthenticationMethod(s, secret);
    Log::shared().info(category, QStringLiteral("SFTP connect \u2192 %1:%2 user=%3 auth=%4")
                                     .arg(s.host)
                                     .arg(s.port)
                                     .arg(s.username,
                                          s.authMethod == TransferSite::AuthMethod::Password
                                              ? QStringLiteral("password")
                                              : QStringLiteral("privateKey")));

    const qint64 timeout = s.connectionTimeout;
    const bool raced = timeout >= 1;
    const auto now = std::chrono::steady_clock::now();
    const SftpDeadline deadline = raced ? now + std::chrono::seconds(std::min(timeout, longestTimeout))
                                        : now + m_unlimitedConnectBound;
    // The caller's stop and the session going away both end the attempt.
    std::stop_source either;
    std::stop_callback byCaller(callerStop, [&either] { either.request_stop(); });
    std::stop_callback bySession(m_lifetime.get_token(), [&either] { either.request_stop(); });
    const std::stop_token stop = either.get_token();

    std::unique_ptr<SshConnection> connection;
    try {
        // Another program's lock on Ferrolink's known-hosts file is waited for as long as the
        // site allows, apart from the network's share of the limit.
        SshKnownHosts hostKeys(m_knownHosts, s.host, int(s.port),
                               raced ? SshKnownHosts::waitLimit(timeout) : m_unlimitedConnectBound);
        connection = SshConnection::connect(s.host, int(s.port), method, sshAlgorithms(), hostKeys, deadline, stop);
    } catch (const TransferError &) {
        // A server whose identity was refused; the check has logged why.
        throw;
    } catch (const SshConnectError &error) {
        // Given up on purpose: not a failure of the server or of the library.
        if (error.reason() == SshConnectError::Reason::Cancelled && stop.stop_requested())
            throw TransferError::cancelled();
        if (raced && error.reason() == SshConnectError::Reason::TimedOut)
            throw TransferError::connectionFailed(s.host, s.port, QStringLiteral("timed out after %1s").arg(timeout));
        Log::shared().error(category, QStringLiteral("%1 threw: type=%2 raw=%3")
                                          .arg(connectOperation, typeName(error), error.debugDescription()));
        // The step decides: a refused login is an authentication failure, whatever the host
        // is called; everything before it, and a login that stalled or was given up, is a
        // connection failure.
        if (error.step() == SshConnectError::Step::Authenticate && error.reason() == SshConnectError::Reason::Failed)
            throw TransferError::authenticationFailed(error.message());
        throw TransferError::connectionFailed(s.host, s.port, connectFailureDetail(error));
    } catch (const std::exception &error) {
        // Not one of ours: only its text can tell.
        const QString text = QString::fromUtf8(error.what());
        Log::shared().error(category, QStringLiteral("%1 threw: type=%2 raw=%3").arg(connectOperation, typeName(error), text));
        if (isAuthenticationFailure(text))
            throw TransferError::authenticationFailed(text);
        throw TransferError::connectionFailed(s.host, s.port, text);
    }

    std::unique_ptr<SftpClient> sftp;
    try {
        const SftpDeadline openDeadline = std::chrono::steady_clock::now() + m_replyTimeout;
        sftp = std::make_unique<SftpClient>(connection->openSftpChannel(openDeadline, stop));
        sftp->setReplyTimeout(m_replyTimeout);
        sftp->init(stop);
    } catch (const std::exception &error) {
        sftp.reset();
        connection->close();
        if (stop.stop_requested())
            throw TransferError::cancelled();
        throw TransferError::sessionFailed(QString::fromUtf8(error.what()));
    }

    m_client = std::move(connection);
    m_sftp = std::move(sftp);
    Log::shared().info(category, QStringLiteral("SFTP subsystem open on %1").arg(s.host));
}

void SFTPSession::adoptSftpClient(std::unique_ptr<SftpClient> sftp)
{
    m_executor->run([this, &sftp] {
        m_sftp = std::move(sftp);
        m_withoutSsh = true;
    }).waitForFinished();
}

void SFTPSession::disconnectNow()
{
    if (m_sftp)
        m_sftp->shutdown();
    m_sftp.reset();
    m_withoutSsh = false;
    if (m_client)
        m_client->close();
    m_client.reset();
    Log::shared().info(category, QStringLiteral("Disconnected from %1").arg(site().host));
}

QCoro::Task<bool> SFTPSession::isConnected()
{
    auto self = shared_from_this();
    co_return co_await m_executor->run([this] { return connectedNow(); });
}

QCoro::Task<void> SFTPSession::connect(std::optional<QString> secret, std::stop_token stop)
{
    auto self = shared_from_this();
    // Made outside the co_await: g++ 12 destroys a temporary of a co_await expression twice,
    // which would drop the secret's reference count once too often.
    QFuture<void> done = m_executor->run([this, secret, stop] { connectNow(secret, stop); });
    co_await done;
}

QCoro::Task<void> SFTPSession::disconnect()
{
    auto self = shared_from_this();
    co_await m_executor->run([this] { disconnectNow(); });
}

QCoro::Task<QString> SFTPSession::defaultDirectory(std::stop_token stop)
{
    auto self = shared_from_this();
    QFuture<QString> done = m_executor->run([this, stop]() -> QString {
        if (!connectedNow())
            throw TransferError::notConnected();
        if (stop.stop_requested())
            throw TransferError::cancelled();
        std::stop_source either;
        std::stop_callback byCaller(stop, [&either] { either.request_stop(); });
        std::stop_callback bySession(m_lifetime.get_token(), [&either] { either.request_stop(); });
        try {
            return SftpDirectoryOperations::defaultDirectory(*m_sftp, either.get_token());
        } catch (...) {
            forgetStrayReplies();
            throw;
        }
    });
    co_return co_await done;
}

QCoro::Task<QList<RemoteFile>> SFTPSession::list(QString path, std::stop_token stop)
{
    auto self = shared_from_this();
    QFuture<QList<RemoteFile>> done = m_executor->run([this, path, stop]() -> QList<RemoteFile> {
        if (!connectedNow())
            throw TransferError::notConnected();
        // Left while it waited its turn: nothing is asked of the server.
        if (stop.stop_requested())
            throw TransferError::cancelled();
        // The caller's stop and the session going away both end the listing.
        std::stop_source either;
        std::stop_callback byCaller(stop, [&either] { either.request_stop(); });
        std::stop_callback bySession(m_lifetime.get_token(), [&either] { either.request_stop(); });
        try {
            return SftpDirectoryOperations::list(*m_sftp, path, either.get_token());
        } catch (...) {
            forgetStrayReplies();
            throw;
        }
    });
    co_return co_await done;
}

QCoro::Task<QUrl> SFTPSession::download(QString remotePath, QUrl to, ProgressHandler progress,
                                        std::stop_token stop)
{
    auto self = shared_from_this();
    QFuture<QString> done = m_executor->run([this, remotePath, to, progress, stop]() -> QString {
        if (!connectedNow())
            throw TransferError::notConnected();
        if (!to.isLocalFile() || to.toLocalFile().isEmpty())
            throw TransferError::localWriteFailed(to, QStringLiteral("the destination isn't a local file"));
        // The caller's cancel and the session going away both end the transfer.
        std::stop_source either;
        std::stop_callback byCaller(stop, [&either] { either.request_stop(); });
        std::stop_callback bySession(m_lifetime.get_token(), [&either] { either.request_stop(); });
        SftpDownload download(*m_sftp, remotePath, to.toLocalFile(), progress);
        download.setDrainTimeout(m_drainTimeout);
        try {
            return download.run(either.get_token(), m_lifetime.get_token());
        } catch (...) {
            forgetStrayReplies();
            throw;
        }
    });
    co_return QUrl::fromLocalFile(co_await done);
}

QCoro::Task<QString> SFTPSession::upload(QUrl localURL, QString toRemotePath, ExistingTarget existing,
                                         ProgressHandler progress, std::stop_token stop)
{
    auto self = shared_from_this();
    // What an upload cut off by a lost connection leaves is found by the next one to this server.
    const QString server = QStringLiteral("%1@%2:%3").arg(site().username, site().host).arg(site().port);
    QFuture<QString> done = m_executor->run([this, localURL, toRemotePath, existing, progress, stop, server]() -> QString {
        if (!connectedNow())
            throw TransferError::notConnected();
        std::stop_source either;
        std::stop_callback byCaller(stop, [&either] { either.request_stop(); });
        std::stop_callback bySession(m_lifetime.get_token(), [&either] { either.request_stop(); });
        SftpUpload upload(*m_sftp, localURL, toRemotePath, progress, existing);
        upload.setDrainTimeout(m_drainTimeout);
        upload.setServer(server);
        try {
            return upload.run(either.get_token(), m_lifetime.get_token());
        } catch (...) {
            forgetStrayReplies();
            throw;
        }
    });
    co_return co_await done;
}

void SFTPSession::forgetStrayReplies()
{
    // A request given up half way still gets its answer; it must not be taken for the answer
    // to a later one.
    if (m_sftp && m_sftp->outstanding() > 0)
        m_sftp->abandonAll();
}

QCoro::Task<void> SFTPSession::makeDirectory(QString path)
{
    auto self = shared_from_this();
    QFuture<void> done = m_executor->run([this, path] {
        if (!connectedNow())
            throw TransferError::notConnected();
        SftpDirectoryOperations::makeDirectory(*m_sftp, path, m_lifetime.get_token());
    });
    co_await done;
}

QCoro::Task<void> SFTPSession::remove(QString path, bool isDirectory)
{
    auto self = shared_from_this();
    QFuture<void> done = m_executor->run([this, path, isDirectory] {
        if (!connectedNow())
            throw TransferError::notConnected();
        SftpDirectoryOperations::remove(*m_sftp, path, isDirectory, m_lifetime.get_token());
    });
    co_await done;
}

QCoro::Task<void> SFTPSession::rename(QString from, QString to)
{
    auto self = shared_from_this();
    QFuture<void> done = m_executor->run([this, from, to] {
        if (!connectedNow())
            throw TransferError::notConnected();
        SftpDirectoryOperations::rename(*m_sftp, from, to, m_lifetime.get_token());
    });
    co_await done;
}
