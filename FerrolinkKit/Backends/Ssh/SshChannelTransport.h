#pragma once

#include "FerrolinkKit/Backends/Sftp/PollWaiter.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransport.h"

struct ssh_session_struct;
struct ssh_channel_struct;

// SFTP over a libssh channel in non-blocking mode. Owns the channel (not the session, which
// must outlive it). Writes only as much as the peer's window takes, and while it waits for
// more window it keeps reading, so libssh goes on granting window to the server and neither
// side can stall the other.
class SshChannelTransport : public SftpTransport {
public:
    SshChannelTransport(ssh_session_struct *session, ssh_channel_struct *channel);
    ~SshChannelTransport() override;

    qsizetype send(const char *bytes, qsizetype length, SftpDeadline deadline,
                   std::stop_token stop) override;
    void receiveInto(QByteArray &buffer, SftpDeadline deadline, std::stop_token stop) override;
    void close() override;

private:
    // Appends what libssh has buffered for the channel to into (up to mostBuffered bytes in
    // all); false at end of stream.
    bool pump(QByteArray &into);
    void waitForSocket(SftpDeadline deadline, const std::stop_token &stop);
    [[noreturn]] void failFromSession(const char *what);

    ssh_session_struct *m_session;
    ssh_channel_struct *m_channel;
    QByteArray m_received;
    // libssh keeps the window it grants the server between 640,000 and 1,280,000 bytes unless
    // a read asks for more than that. A transfer keeps about 1 MB of requests out, and over a
    // slow link such a window has the server waiting for our WINDOW_ADJUST: ask for a larger
    // one once half of it has been read.
    static constexpr uint32_t receiveWindow = 4 * 1024 * 1024;

    QByteArray m_buffer; // stderr, which is read only to be dropped
    uint32_t m_sinceWindowGrown = receiveWindow; // bytes read since the window was last grown
    PollWaiter m_waiter;
};
