#pragma once

#include "FerrolinkKit/KnownHostsFiles.h"
#include "FerrolinkKit/TransferSession.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

namespace Platform {
class SerialExecutor;
}
class SshConnection;
class SftpClient;
struct SshAuthenticationMethod;

// The SFTP session of one site: one SSH connection and one SFTP channel, owned by the session's
// own thread (a SerialExecutor), where every libssh call of the session happens. Operations are
// coroutines on the caller's thread that wait for a job on that thread. The server's host key is
// checked against the known-hosts files of the user who made the session (SshKnownHosts).
class SFTPSession final : public TransferSession {
public:
    explicit SFTPSession(TransferSite site);
    ~SFTPSession() override;

    QCoro::Task<bool> isConnected() override;
    QCoro::Task<void> connect(std::optional<QString> secret, std::stop_token stop = {}) override;
    QCoro::Task<void> disconnect() override;
    QCoro::Task<QString> defaultDirectory(std::stop_token stop = {}) override;
    QCoro::Task<QList<RemoteFile>> list(QString path, std::stop_token stop) override;
    QCoro::Task<QUrl> download(QString remotePath, QUrl to, ProgressHandler progress,
                               std::stop_token stop) override;
    QCoro::Task<QString> upload(QUrl localURL, QString toRemotePath, ExistingTarget existing,
                                ProgressHandler progress, std::stop_token stop) override;
    QCoro::Task<void> makeDirectory(QString path) override;
    QCoro::Task<void> remove(QString path, bool isDirectory) override;
    QCoro::Task<void> rename(QString from, QString to) override;

    // How long one SFTP request may wait for its answer (also bounds opening the channel).
    void setReplyTimeout(std::chrono::milliseconds timeout) { m_replyTimeout = timeout; }
    // A site time-out of 0 or less sets no limit of the session's own; the attempt is still
    // bounded by this (60 s unless a test says otherwise), and reported as a library failure.
    void setUnlimitedConnectBound(std::chrono::milliseconds bound) { m_unlimitedConnectBound = bound; }
    // How long a cancelled transfer waits for the replies still owed before it closes the channel.
    void setDrainTimeout(std::chrono::milliseconds timeout) { m_drainTimeout = timeout; }
    // For tests: the session counts as connected over this SFTP client, already past its INIT
    // (a scripted server on a socketpair), with no SSH connection beneath it. Disconnect
    // closes it like any other.
    void adoptSftpClient(std::unique_ptr<SftpClient> sftp);

    // The login of a site with its secret, or the TransferError that stops it: the password,
    // or the site's key file read and checked here (OpenSSH format, Ed25519 or RSA) and
    // decoded by libssh with the passphrase.
    static SshAuthenticationMethod makeAuthenticationMethod(const TransferSite &site,
                                                            const std::optional<QString> &secret);
    // The text test for a connect error whose failing step is not known: "auth", "password"
    // or "permission denied" in the lower-cased text.
    static bool isAuthenticationFailure(const QString &debugDescription);

private:
    void connectNow(const std::optional<QString> &secret, const std::stop_token &stop);
    void disconnectNow();
    bool connectedNow() const { return m_sftp && (m_client || m_withoutSsh); }
    void forgetStrayReplies();

    // Only touched on the executor's thread.
    std::unique_ptr<SshConnection> m_client;
    std::unique_ptr<SftpClient> m_sftp;
    bool m_withoutSsh = false; // m_sftp was adopted by a test

    const KnownHostsFiles m_knownHosts = KnownHostsFiles::standard();
    std::chrono::milliseconds m_replyTimeout{60000};
    std::chrono::milliseconds m_unlimitedConnectBound{60000};
    std::chrono::milliseconds m_drainTimeout{5000};
    std::stop_source m_lifetime; // stopped when the session goes away
    std::unique_ptr<Platform::SerialExecutor> m_executor;
};
