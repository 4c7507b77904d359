#pragma once

#include "FerrolinkKit/Backends/Sftp/SftpTransport.h"
#include "FerrolinkKit/Backends/Ssh/SshAlgorithms.h"
#include "FerrolinkKit/Backends/Ssh/SshAuthenticationMethod.h"

#include <QString>

#include <memory>
#include <stop_token>

class SshHostKeyPolicy;
struct ssh_session_struct;

// One authenticated SSH connection, driven by libssh in non-blocking mode on the thread that
// made it (and only there). Name lookup, TCP connect, key exchange and login all run under one
// deadline and a stop token; nothing waits without a bound. The policy is asked for the key
// types it knows before anything goes out, and the server's host key is put to it between the
// key exchange and the login; the time the policy takes moves the deadline on by as much. There
// is no ssh_config and no reconnection.
class SshConnection {
public:
    // Fails with SshConnectError naming the step that failed, or with whatever the policy's
    // check throws, before any part of the login has been sent.
    static std::unique_ptr<SshConnection> connect(const QString &host, int port,
                                                  const SshAuthenticationMethod &authentication,
                                                  const SshAlgorithms &algorithms, SshHostKeyPolicy &hostKeys,
                                                  SftpDeadline deadline, std::stop_token stop);
    ~SshConnection();
    SshConnection(const SshConnection &) = delete;
    SshConnection &operator=(const SshConnection &) = delete;

    // A channel with the "sftp" subsystem started; SshConnectError(OpenChannel) on failure.
    std::unique_ptr<SftpTransport> openSftpChannel(SftpDeadline deadline, std::stop_token stop);

    // "SHA256:…" of the server's host key, and its type name.
    const QString &hostKeyFingerprint() const { return m_fingerprint; }
    const QString &hostKeyType() const { return m_hostKeyType; }
    // The negotiated algorithms, for the log and for tests.
    QString negotiatedKeyExchange() const;
    QString negotiatedCipher() const;
    QString negotiatedMac() const;

    // Sends a disconnect and frees the session. Safe to call more than once.
    void close();

private:
    explicit SshConnection(ssh_session_struct *session);

    ssh_session_struct *m_session;
    int m_fd = -1; // ours: libssh closes a socket handed to it only when it finds it broken
    bool m_fdHandedOver = false;
    QString m_fingerprint;
    QString m_hostKeyType;
};
