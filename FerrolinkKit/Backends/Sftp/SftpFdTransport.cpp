/*
 * Moves raw bytes over a non-blocking socket, trying the system call first and polling only when
 * it would block. Both directions loop alike: check that the descriptor is open, check for a stop,
 * try, then wait on the shared m_waiter with the caller's deadline and stop token. Socket errors
 * leave as SftpTransportError, with a hung-up peer told apart from other failures.
 */
#include "FerrolinkKit/Backends/Sftp/SftpFdTransport.h"

#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

[[noreturn]] void fail(const char *what)
{
    // Taken first, before building the message can overwrite errno.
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
    // Keeps a second call, such as the destructor's after an explicit close, from closing a number
    // the system has since reused, and makes later sends and receives report a closed channel.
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
        // This may be fewer than length; sending the rest is up to the caller.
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

void SftpFdTransport::receiveInto(QByteArray &buffer, SftpDeadline deadline, std::stop_token stop)
{
    constexpr qsizetype room = 64 * 1024;
    const qsizetype before = buffer.size();
    for (;;) {
        if (m_fd < 0)
            throw SftpTransportError(SftpTransportError::Kind::Closed, QStringLiteral("channel closed"));
        PollWaiter::throwIfStopped(stop);
        buffer.resize(before + room);
        const ssize_t n = ::recv(m_fd, buffer.data() + before, size_t(room), 0);
        // Saved because resize() may change errno; put back below for fail(), which reads it.
        const int error = errno;
        // Trims the room to what came, so a failed read leaves the old length: with 10 bytes held
        // and 100 received, the size goes 10, 65546, 110.
        buffer.resize(before + std::max<qsizetype>(n, 0));
        if (n > 0)
            return;
        if (n == 0)
            throw SftpTransportError(SftpTransportError::Kind::Closed,
                                     QStringLiteral("the server closed the channel"));
        if (error == EINTR)
            continue;
        errno = error;
        if (error != EAGAIN && error != EWOULDBLOCK)
            fail("recv");
        pollfd p{m_fd, POLLIN, 0};
        m_waiter.wait(&p, 1, deadline, stop);
    }
}
