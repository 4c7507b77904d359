#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// A second SFTP server implementation for the tests: asyncssh-sftp-server.py beside this file
// (python3-asyncssh), serving one folder as its root on 127.0.0.1 to any user with the given
// password, with one host key for all the servers of a test process. Options make it act as
// other servers do (see the script); none gives asyncssh's own behaviour. The server ends when
// this object goes (its standard input closes).
class AsyncsshSftpServer {
public:
    AsyncsshSftpServer(QString root, QStringList options = {});
    ~AsyncsshSftpServer();
    AsyncsshSftpServer(const AsyncsshSftpServer &) = delete;
    AsyncsshSftpServer &operator=(const AsyncsshSftpServer &) = delete;

    // Starts it and waits until it listens (at most two minutes: a busy machine is slow to start
    // Python). False, with the reason in failure(), when it could not start.
    bool start();
    QString failure() const { return m_failure; }

    quint16 port() const { return m_port; }
    static QString password() { return QStringLiteral("asyncssh-test"); }
    // Whether the server process has ended (some options make it die on purpose).
    bool hasEnded() const;

private:
    QString m_root;
    QStringList m_options;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_failure;
};
