/*
 * Blocks in poll on the caller's descriptors plus one private eventfd, so that a deadline or a
 * stop request can end the wait as well as traffic. A stop callback, registered for the length of
 * one wait, writes the eventfd; the woken loop drains it and turns the stop into a Cancelled
 * error. A spent deadline becomes TimedOut and a failing system call Failed.
 */
#include "FerrolinkKit/Backends/Sftp/PollWaiter.h"

#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

PollWaiter::PollWaiter() : m_eventFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_eventFd < 0)
        throw SftpTransportError(SftpTransportError::Kind::Failed,
                                 QStringLiteral("eventfd: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
}

PollWaiter::~PollWaiter()
{
    ::close(m_eventFd);
}

int PollWaiter::millisecondsLeft(SftpDeadline deadline)
{
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Rounding up keeps 0.3 ms from becoming 0, which wait would take for a passed deadline.
    return left > INT_MAX ? INT_MAX : int(left);
}

void PollWaiter::throwIfStopped(const std::stop_token &stop)
{
    if (stop.stop_requested())
        throw SftpTransportError(SftpTransportError::Kind::Cancelled, QStringLiteral("cancelled"));
}

void PollWaiter::wait(pollfd *fds, nfds_t count, SftpDeadline deadline, const std::stop_token &stop)
{
    throwIfStopped(stop);
    const int eventFd = m_eventFd;
    // If the stop comes between the check above and this registration, the callback runs at once,
    // so the request is not lost.
    std::stop_callback wake(stop, [eventFd] {
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(eventFd, &one, sizeof one);
    });
    // Waits happen once per batch of replies: no allocation for the usual one or two descriptors.
    pollfd few[4];
    std::vector<pollfd> many;
    pollfd *all = few;
    if (count + 1 > std::size(few)) {
        many.resize(count + 1);
        all = many.data();
    }
    std::copy(fds, fds + count, all);
    all[count] = {m_eventFd, POLLIN, 0};
    for (;;) {
        for (nfds_t i = 0; i <= count; ++i)
            all[i].revents = 0;
        const int timeout = millisecondsLeft(deadline);
        const int rc = ::poll(all, count + 1, timeout);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            throw SftpTransportError(SftpTransportError::Kind::Failed,
                                     QStringLiteral("poll: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
        if (all[count].revents) {
            uint64_t value = 0;
            // Resets the counter. A wake left over from an earlier wait is only drained here, and
            // the loop goes on.
            [[maybe_unused]] auto got = ::read(m_eventFd, &value, sizeof value);
            throwIfStopped(stop);
        }
        bool any = false;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = all[i].revents;
            any = any || all[i].revents;
        }
        if (any)
            return;
        // A poll that ran out with a nonzero timeout goes round again, because INT_MAX may have
        // cut a longer one short.
        if (rc == 0 && timeout == 0)
            throw SftpTransportError(SftpTransportError::Kind::TimedOut,
                                     QStringLiteral("timed out waiting for the server"));
    }
}
