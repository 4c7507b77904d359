#include "FerrolinkKit/Backends/Sftp/SftpFdTransport.h"

#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

[[noreturn]] void fail(const char *what)
{
    const int error = errno;
    const auto kind = (error == EPIPE || error == ECONNRESET) ? SftpTransportError::Kind::Closed
                                                              : SftpTransportError::Kind::Failed;
    throw SftpTransportError(kind, QStringLiteral("%1: %2").arg(QString::fromLatin1(what),
                                                                QString::fromLocal8Bit(std::strerror(error))));
}

} // namespace

SftpFdTransport::SftpFdTransport(int fd) : m_fd(fd)
{
    const int flags = ::fcntl(m_fd, F_GETFL);
    ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
}

SftpFdTransport::~SftpFdTransport()
{
    close();
}

void SftpFdTransport::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

qsizetype SftpFdTransport::send(const char *bytes, qsizetype length, SftpDeadline deadline,
                                std::stop_token stop)
{
    for (;;) {
        if (m_fd < 0)
            throw SftpTransportError(SftpTransportError::Kind::Closed, QStringLiteral("channel closed"));
        PollWaiter::throwIfStopped(stop);
        const ssize_t n = ::send(m_fd, bytes, size_t(length), MSG_NOSIGNAL);
        if (n > 0)
            return qsizetype(n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            fail("send");
        pollfd p{m_fd, POLLOUT, 0};
        m_waiter.wait(&p, 1, deadline, stop);
    }
}

QByteArray SftpFdTransport::receive(SftpDeadline deadline, std::stop_token stop)
{
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        if (m_fd < 0)
            throw SftpTransportError(SftpTransportError::Kind::Closed, QStringLiteral("channel closed"));
        PollWaiter::throwIfStopped(stop);
        const ssize_t n = ::recv(m_fd, buffer.data(), size_t(buffer.size()), 0);
        if (n > 0) {
            buffer.truncate(qsizetype(n));
            return buffer;
        }
        if (n == 0)
            throw SftpTransportError(SftpTransportError::Kind::Closed,
                                     QStringLiteral("the server closed the channel"));
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            fail("recv");
        pollfd p{m_fd, POLLIN, 0};
        m_waiter.wait(&p, 1, deadline, stop);
    }
}
