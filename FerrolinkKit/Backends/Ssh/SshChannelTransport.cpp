#include "FerrolinkKit/Backends/Ssh/SshChannelTransport.h"

#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"

#include <libssh/libssh.h>

#include <algorithm>

#include <poll.h>
#include <sys/ioctl.h>

using Kind = SftpTransportError::Kind;

namespace {
constexpr int readChunk = 256 * 1024;
// Far more than the replies we ever owe at once (about 1 MB); a server that sends more while
// it takes none of our data is not answering requests, and buffering it would have no bound.
constexpr qsizetype mostBuffered = 8 * 1024 * 1024;
// What one receive gathers at most while more is coming: some eight replies to reads.
constexpr qsizetype batchBytes = 256 * 1024;
// What libssh reads of the socket at most per call.
constexpr int libsshSocketRead = 4096;
}

SshChannelTransport::SshChannelTransport(ssh_session_struct *session, ssh_channel_struct *channel)
    : m_session(session), m_channel(channel)
{
}

SshChannelTransport::~SshChannelTransport()
{
    close();
}

void SshChannelTransport::close()
{
    if (!m_channel)
        return;
    // Non-blocking: CHANNEL_CLOSE goes out if the socket takes it; we do not wait for the answer.
    ssh_channel_close(m_channel);
    ssh_channel_free(m_channel);
    m_channel = nullptr;
}

void SshChannelTransport::failFromSession(const char *what)
{
    const QString text = QString::fromUtf8(ssh_get_error(m_session));
    throw SftpTransportError(Kind::Failed, QStringLiteral("%1: %2")
                                               .arg(QString::fromLatin1(what),
                                                    text.isEmpty() ? QStringLiteral("SSH error") : text));
}

bool SshChannelTransport::pump(QByteArray &into)
{
    const qsizetype before = into.size();
    if (m_sinceWindowGrown >= receiveWindow / 2 && ssh_channel_is_open(m_channel) && !ssh_channel_is_eof(m_channel)) {
        // Asking for more than is buffered and granted grows the window (the buffer must hold
        // all that may be buffered); a failure here shows up in the reads below.
        m_sinceWindowGrown = 0;
        const qsizetype end = into.size();
        into.resize(end + qsizetype(receiveWindow));
        const int n = ssh_channel_read_timeout(m_channel, into.data() + end, receiveWindow, 0, 0);
        into.resize(end + std::max(n, 0));
    }
    // The sftp subsystem should write nothing to stderr; drain it so it cannot hold the window.
    // Drained first: reading either stream lets libssh take in new packets, and data that
    // lands in the stdout buffer during the last read before a wait would never wake the poll.
    if (m_buffer.size() != readChunk)
        m_buffer.resize(readChunk);
    while (ssh_channel_read_nonblocking(m_channel, m_buffer.data(), uint32_t(m_buffer.size()), 1) > 0) {
    }
    // Straight into the caller's buffer: no copy of ours between libssh and the packet parser.
    // libssh takes in at most 4 KiB of the socket per call, so one of our packets comes after
    // several calls that give nothing. What the socket already holds is read on here rather
    // than after a wait: a wait costs more, and the replies then reach the parser, and the
    // requests that follow them leave, several at a time. The socket is asked how much it
    // holds only when the calls that its last answer covers have been made.
    const int fd = ssh_get_fd(m_session);
    int covered = 0;
    int fruitlessChecks = 0;
    for (;;) {
        const qsizetype end = into.size();
        into.resize(end + readChunk);
        const int n = ssh_channel_read_nonblocking(m_channel, into.data() + end, uint32_t(readChunk), 0);
        into.resize(end + std::max(n, 0));
        if (n > 0) {
            fruitlessChecks = 0;
            if (into.size() - before >= batchBytes)
                break;
            continue;
        }
        if (n == SSH_ERROR)
            failFromSession("SFTP channel read");
        if (n < 0)
            break; // the end of the stream
        if (covered > 0) {
            --covered;
            continue;
        }
        // A socket that keeps holding bytes that libssh makes nothing of (closed, or in
        // error) is left to the wait, which tells those apart.
        if (++fruitlessChecks > 3 || ssh_channel_is_eof(m_channel) || ssh_channel_is_closed(m_channel))
            break;
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0)
            break;
        covered = queued / libsshSocketRead;
    }
    m_sinceWindowGrown += uint32_t(into.size() - before);
    return !(ssh_channel_is_eof(m_channel) || ssh_channel_is_closed(m_channel));
}

void SshChannelTransport::waitForSocket(SftpDeadline deadline, const std::stop_token &stop)
{
    pollfd p{ssh_get_fd(m_session), POLLIN, 0};
    if (ssh_get_poll_flags(m_session) & SSH_WRITE_PENDING)
        p.events |= POLLOUT;
    m_waiter.wait(&p, 1, deadline, stop);
    if (p.revents & POLLNVAL)
        throw SftpTransportError(Kind::Failed, QStringLiteral("the SSH socket is gone"));
}

qsizetype SshChannelTransport::send(const char *bytes, qsizetype length, SftpDeadline deadline,
                                    std::stop_token stop)
{
    for (;;) {
        if (!m_channel)
            throw SftpTransportError(Kind::Closed, QStringLiteral("the SFTP channel is closed"));
        PollWaiter::throwIfStopped(stop);
        const uint32_t window = ssh_channel_window_size(m_channel);
        if (window > 0) {
            const uint32_t count = uint32_t(std::min<qint64>(qint64(window), qint64(length)));
            const int n = ssh_channel_write(m_channel, bytes, count);
            if (n == SSH_ERROR) {
                if (ssh_channel_is_closed(m_channel))
                    throw SftpTransportError(Kind::Closed, QStringLiteral("the server closed the SFTP channel"));
                failFromSession("SFTP channel write");
            }
            if (n > 0)
                return n;
        }
        // No window: read what has come (libssh grants the server window as we read), then wait.
        if (!pump(m_received) && ssh_channel_is_closed(m_channel))
            throw SftpTransportError(Kind::Closed, QStringLiteral("the server closed the SFTP channel"));
        if (m_received.size() >= mostBuffered)
            throw SftpTransportError(Kind::Malformed,
                                     QStringLiteral("the server sent more than %1 bytes while taking none of ours")
                                         .arg(mostBuffered));
        if (ssh_channel_window_size(m_channel) == 0)
            waitForSocket(deadline, stop);
    }
}

void SshChannelTransport::receiveInto(QByteArray &buffer, SftpDeadline deadline, std::stop_token stop)
{
    for (;;) {
        if (!m_received.isEmpty()) {
            // What came in while a send waited for window.
            buffer.append(m_received);
            m_received.clear();
            return;
        }
        if (!m_channel)
            throw SftpTransportError(Kind::Closed, QStringLiteral("the SFTP channel is closed"));
        PollWaiter::throwIfStopped(stop);
        const qsizetype before = buffer.size();
        const bool open = pump(buffer);
        if (buffer.size() > before)
            return;
        if (!open)
            throw SftpTransportError(Kind::Closed, QStringLiteral("the server closed the SFTP channel"));
        waitForSocket(deadline, stop);
    }
}
