/*
 * Gives one thread blocking-style reads and writes on a socket. The socket calls themselves do not
 * block: when one has to wait, waitFor() polls the socket together with an eventfd. cancel() sets
 * a flag, makes that eventfd readable and shuts the socket down, so a wait in progress ends early.
 * Reads and sends turn a cancelled or expired wait into an exception, while closeGracefully()
 * reports it in its Drain. m_closeLock keeps cancel() on another thread and close() apart.
 */
#include "OrvoNearcast/ConnectionIO.h"

#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/TimeoutError.h"

#include <QString>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace {

[[noreturn]] void throwTransportFailure(const QString &text)
{
    throw NearcastError::transportFailure(text);
}

[[noreturn]] void throwSystemFailure(int error)
{
    throwTransportFailure(QString::fromStdString(std::system_category().message(error)));
}

[[noreturn]] void throwCancelled()
{
    throwTransportFailure(QStringLiteral("Connection cancelled."));
}

} // namespace

ConnectionIO::ConnectionIO(int socket, std::stop_token stop)
    : m_socket(socket)
    , m_wakeup(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_wakeup < 0) {
        // The destructor does not run when a constructor throws, so the socket already taken over
        // is closed here. errno is saved first because close() may change it.
        const int error = errno;
        ::close(m_socket);
        throwSystemFailure(error);
    }
    // Last: a token that has already stopped cancels at once.
    if (stop.stop_possible())
        m_stopCallback.emplace(std::move(stop), Canceller{this});
}

ConnectionIO::~ConnectionIO()
{
    // Destroying the callback waits for a cancel() it is running on another thread. It goes first
    // so that such a cancel() still finds the lock and both descriptors alive.
    m_stopCallback.reset();
    close();
    ::close(m_wakeup);
}

void ConnectionIO::cancel()
{
    // Set before the wakeup and the shutdown, so that a thread roused by either can already see
    // the cancel.
    m_cancelled.store(true);
    const quint64 one = 1;
    // Nothing reads the eventfd back, so it stays readable and later polls return at once too. The
    // result does not matter: the write is refused when the counter is full, and then the eventfd
    // is readable anyway.
    [[maybe_unused]] const ssize_t written = ::write(m_wakeup, &one, sizeof one);
    // Under the lock the descriptor is either open or already -1. Without it, close() could come
    // in between and the number could by then belong to another file.
    std::lock_guard guard(m_closeLock);
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
}

void ConnectionIO::evict()
{
    // Set before the cancel, so whoever sees isCancelled() because of this call also sees
    // wasEvicted().
    m_evicted.store(true);
    cancel();
}

void ConnectionIO::close()
{
    std::lock_guard guard(m_closeLock);
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

// Without a deadline this waits until the socket is ready or the connection is cancelled. A cancel
// wins over readiness, and a deadline already past gives timedOut without a look at the socket.
ConnectionIO::Wait ConnectionIO::waitFor(short events, std::optional<Clock::time_point> deadline)
{
    for (;;) {
        if (m_cancelled.load())
            return Wait::cancelled;
        int timeout = -1;
        if (deadline) {
            // Rounded up, so that 0.4 ms left becomes 1 ms; rounded down it would be 0 and count
            // as timed out before the deadline.
            const auto left = std::chrono::ceil<Milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0)
                return Wait::timedOut;
            // poll() takes an int, so a long wait is cut to 2^30 ms, about 12 days, and the loop
            // goes round for the rest.
            timeout = int(qMin<qint64>(left, 1 << 30));
        }
        pollfd fds[2] = {{m_socket, events, 0}, {m_wakeup, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throwSystemFailure(errno);
        }
        if (fds[1].revents != 0 || m_cancelled.load())
            return Wait::cancelled;
        if (fds[0].revents & POLLNVAL)
            throwSystemFailure(EBADF);
        // POLLERR and POLLHUP come unasked and count as ready too: the caller's next socket call
        // brings out the error or the end.
        if (fds[0].revents != 0)
            return Wait::ready;
        // Timed out: the loop checks the deadline again, so a clock that woke early is no issue.
    }
}

void ConnectionIO::waitUntilReady()
{
    if (m_socket < 0)
        throwCancelled();
    switch (waitFor(POLLOUT, std::nullopt)) {
    case Wait::cancelled:
        throwCancelled();
    case Wait::timedOut:
    case Wait::ready:
        break;
    }
    // Writability only says that the connect attempt is over; SO_ERROR says how it ended, with 0
    // for success.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        throwSystemFailure(errno);
    if (error != 0)
        throwSystemFailure(error);
}

ConnectionIO::Chunk ConnectionIO::receiveChunk(qsizetype maximumLength)
{
    return receiveChunk(maximumLength, Clock::now() + m_readTimeout);
}

ConnectionIO::Chunk ConnectionIO::receiveChunk(qsizetype maximumLength, Clock::time_point deadline)
{
    if (m_socket < 0)
        throwCancelled();
    QByteArray buffer(qMax<qsizetype>(1, maximumLength), Qt::Uninitialized);
    const qsizetype got = receiveInto(buffer.data(), buffer.size(), deadline);
    if (got == 0)
        return Chunk{std::nullopt, true};
    buffer.truncate(got);
    return Chunk{std::move(buffer), false};
}

qsizetype ConnectionIO::receiveInto(char *data, qsizetype maximumLength, Clock::time_point deadline)
{
    if (m_socket < 0)
        throwCancelled();
    // At least 1, because a zero-length recv() returns 0, which callers take for the end of the
    // stream.
    const size_t wanted = size_t(qMax<qsizetype>(1, maximumLength));
    // While a body streams in, data is usually waiting already: try it before polling.
    bool waited = false;
    for (;;) {
        if (m_cancelled.load())
            throwCancelled();
        // With the deadline already past on entry, no read is made and the wait below reports the
        // timeout. After a wait that found the socket ready, the read is made whatever the clock
        // says.
        if (waited || Clock::now() < deadline) {
            const ssize_t got = ::recv(m_socket, data, wanted, MSG_DONTWAIT);
            if (got >= 0)
                return qsizetype(got);
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                if (m_cancelled.load())
                    throwCancelled();
                throwSystemFailure(errno);
            }
        }
        switch (waitFor(POLLIN, deadline)) {
        case Wait::cancelled:
            throwCancelled();
        case Wait::timedOut:
            throw Nearcast::TimeoutError();
        case Wait::ready:
            waited = true;
            break;
        }
    }
}

void ConnectionIO::send(QByteArrayView bytes)
{
    if (m_socket < 0)
        throwCancelled();
    const auto deadline = Clock::now() + m_sendTimeout;
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        if (m_cancelled.load())
            throwCancelled();
        const ssize_t sent = ::send(m_socket, bytes.data() + offset, size_t(bytes.size() - offset),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            // The kernel may take only a part: if it takes 60 of 100 bytes, offset is 60 and the
            // next call offers the other 40.
            offset += qsizetype(sent);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            if (m_cancelled.load())
                throwCancelled();
            throwSystemFailure(errno);
        }
        switch (waitFor(POLLOUT, deadline)) {
        case Wait::cancelled:
            throwCancelled();
        case Wait::timedOut:
            throw Nearcast::TimeoutError();
        case Wait::ready:
            break;
        }
    }
}

ConnectionIO::Drain ConnectionIO::closeGracefully(Milliseconds lingerTime, qint64 maxDrainBytes)
{
    using End = Drain::End;
    Drain drain;
    if (m_socket < 0)
        return drain;
    if (::shutdown(m_socket, SHUT_WR) != 0) {
        // No longer connected: the peer reset it, unless this side cancelled.
        if (errno == ENOTCONN && !m_cancelled.load())
            drain.end = Drain::End::peerClosed;
        close();
        return drain;
    }
    const auto deadline = Clock::now() + lingerTime;
    char scratch[16384];
    std::optional<End> end;
    bool timeUp = false;
    while (!end) {
        if (m_cancelled.load()) {
            end = End::cut;
            break;
        }
        if (drain.bytes >= maxDrainBytes) {
            end = End::full;
            break;
        }
        // Capped by what is left of the limit, so bytes cannot pass it: with a limit of 20000, the
        // first read asks for 16384 and, once that is filled, the next for 3616.
        const size_t wanted = size_t(std::min<qint64>(qint64(sizeof scratch), maxDrainBytes - drain.bytes));
        const ssize_t got = ::recv(m_socket, scratch, wanted, MSG_DONTWAIT);
        if (got > 0) {
            drain.bytes += got;
            continue;
        }
        // A cancel shuts the socket down, which also reads as an end.
        if (m_cancelled.load()) {
            end = End::cut;
        } else if (got == 0) {
            end = End::peerClosed;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            end = errno == ECONNRESET ? End::peerClosed : End::cut;
        } else if (timeUp) {
            end = End::timeUp;
        } else {
            try {
                switch (waitFor(POLLIN, deadline)) {
                case Wait::ready:
                    break;
                case Wait::timedOut:
                    // One more look: what came in time counts, also when this thread woke late.
                    timeUp = true;
                    break;
                case Wait::cancelled:
                    end = End::cut;
                    break;
                }
            } catch (const std::exception &) {
                // Swallowed, so that the socket is still closed below and the caller gets its
                // Drain.
                end = End::cut;
            }
        }
    }
    // Read enough: no more is taken, so a peer still sending stalls on a full window, but the
    // connection stays until the peer hangs up or the time is over. Closing at once would reset
    // it, and a peer that had not yet read the reply would lose it.
    if (end == End::full) {
        try {
            // POLLRDHUP rather than POLLIN, since input left unread would make POLLIN ready at
            // once. The deadline is the one set before draining, so both phases share lingerTime.
            if (waitFor(POLLRDHUP, deadline) == Wait::ready && !m_cancelled.load())
                end = End::peerClosed;
        } catch (const std::exception &) {
        }
    }
    drain.end = *end;
    close();
    return drain;
}
