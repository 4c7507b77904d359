#pragma once

#include "FerrolinkKit/Backends/Sftp/PollWaiter.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransport.h"

// SFTP over a stream socket (one end of a socketpair to a local sftp-server). Takes ownership
// of the descriptor and switches it to non-blocking.
class SftpFdTransport : public SftpTransport {
public:
    explicit SftpFdTransport(int fd);
    ~SftpFdTransport() override;

    qsizetype send(const char *bytes, qsizetype length, SftpDeadline deadline,
                   std::stop_token stop) override;
    void receiveInto(QByteArray &buffer, SftpDeadline deadline, std::stop_token stop) override;
    void close() override;

private:
    int m_fd;
    PollWaiter m_waiter;
};
