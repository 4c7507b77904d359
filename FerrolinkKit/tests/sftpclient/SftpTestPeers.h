#pragma once

// Peers for the SFTP client tests: the real OpenSSH sftp-server as a child on a socketpair, and
// a scripted server on a socketpair for replies a real server never sends.

#include "FerrolinkKit/Backends/Sftp/SftpAttributes.h"
#include "FerrolinkKit/Backends/Sftp/SftpFdTransport.h"
#include "FerrolinkKit/Backends/Sftp/SftpPacketWriter.h"
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"

#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

extern char **environ;

inline const char *sftpServerPath()
{
    return "/usr/lib/openssh/sftp-server";
}

// /usr/lib/openssh/sftp-server speaking on one end of a socketpair.
class SftpServerChild {
public:
    explicit SftpServerChild(const QString &startDir)
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
        posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
        const QByteArray dir = startDir.toLocal8Bit();
        char *argv[] = {const_cast<char *>("sftp-server"), const_cast<char *>("-e"),
                        const_cast<char *>("-l"), const_cast<char *>("ERROR"),
                        const_cast<char *>("-d"), const_cast<char *>(dir.constData()), nullptr};
        if (::posix_spawn(&m_pid, sftpServerPath(), &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(sv[1]);
        m_fd = sv[0];
    }
    ~SftpServerChild()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    bool started() const { return m_pid > 0 && m_fd >= 0; }
    pid_t pid() const { return m_pid; }
    // Hands the client's end over (once).
    std::unique_ptr<SftpTransport> takeTransport()
    {
        const int fd = m_fd;
        m_fd = -1;
        return std::make_unique<SftpFdTransport>(fd);
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
};

// A NAME reply of `count` plain files named file-<first>.dat onwards, each name padded with
// `padding` more characters.
inline QByteArray nameBatch(uint32_t id, int first, int count, int padding = 0)
{
    SftpPacketWriter w(SftpProtocol::Name);
    w.u32(id).u32(uint32_t(count));
    SftpAttributes a;
    a.size = 1234;
    a.permissions = 0100644;
    a.accessTime = 1600000000;
    a.modificationTime = 1600000000;
    for (int i = first; i < first + count; ++i) {
        const QByteArray name = "file-" + QByteArray::number(i) + QByteArray(padding, 'n') + ".dat";
        w.string(name).string("-rw-r--r--    1 u g 1234 Sep 13  2020 " + name).attributes(a);
    }
    return w.finish();
}

// A scripted server on a thread: reads whole packets and answers as its script says.
class FakeSftpServer {
public:
    struct Packet {
        uint8_t type = 0;
        uint32_t id = 0;
        QByteArray body; // after type (and id, when the type has one)
    };
    using Script = std::function<void(FakeSftpServer &)>;

    explicit FakeSftpServer(Script script)
    {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        m_clientFd = sv[0];
        m_fd = sv[1];
        m_thread = std::thread([this, script = std::move(script)] {
            script(*this);
        });
    }
    ~FakeSftpServer()
    {
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    std::unique_ptr<SftpTransport> takeTransport()
    {
        const int fd = m_clientFd;
        m_clientFd = -1;
        return std::make_unique<SftpFdTransport>(fd);
    }

    // --- used by scripts ---
    bool readPacket(Packet &packet)
    {
        char header[4];
        if (!readAll(header, 4))
            return false;
        const uint32_t length = qFromBigEndian<uint32_t>(header);
        QByteArray body(qsizetype(length), Qt::Uninitialized);
        if (!readAll(body.data(), body.size()) || body.isEmpty())
            return false;
        packet.type = uint8_t(body.at(0));
        if (packet.type == 1) { // INIT carries a version, not an id
            packet.id = 0;
            packet.body = body.mid(1);
        } else {
            packet.id = body.size() >= 5 ? qFromBigEndian<uint32_t>(body.constData() + 1) : 0;
            packet.body = body.mid(5);
        }
        return true;
    }
    void sendRaw(const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += n;
        }
    }
    // Answers INIT with VERSION 3 and the given extension pairs.
    void handshake(const QList<QPair<QByteArray, QByteArray>> &extensions = {})
    {
        Packet init;
        readPacket(init);
        SftpPacketWriter w(2);
        w.u32(3);
        for (const auto &e : extensions)
            w.string(e.first).string(e.second);
        sendRaw(w.finish());
    }
    void status(uint32_t id, uint32_t code, const QByteArray &message, const QByteArray &language)
    {
        SftpPacketWriter w(101);
        w.u32(id).u32(code).string(message).string(language);
        sendRaw(w.finish());
    }
    void closeConnection()
    {
        ::shutdown(m_fd, SHUT_RDWR);
    }
    // Whether the client has sent more, waiting up to the given time for it.
    bool inputWaiting(int milliseconds)
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, milliseconds) > 0;
    }
    // Blocks until the client closes its end.
    void waitForClientClose()
    {
        char c;
        while (::recv(m_fd, &c, 1, 0) > 0) {
        }
    }

private:
    bool readAll(char *out, qsizetype count)
    {
        qsizetype done = 0;
        while (done < count) {
            const ssize_t n = ::recv(m_fd, out + done, size_t(count - done), 0);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    int m_fd = -1;
    int m_clientFd = -1;
    std::thread m_thread;
};
