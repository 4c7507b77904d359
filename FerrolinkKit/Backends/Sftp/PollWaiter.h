#pragma once

#include "FerrolinkKit/Backends/Sftp/SftpTransport.h"

#include <poll.h>

// Waits on file descriptors under a deadline and a stop token. A stop request writes an
// eventfd that is polled with the descriptors, so a cancel wakes the wait at once instead of
// when the peer next speaks.
class PollWaiter {
public:
    PollWaiter();
    ~PollWaiter();
    PollWaiter(const PollWaiter &) = delete;
    PollWaiter &operator=(const PollWaiter &) = delete;

    // Returns once one of fds has an event (revents filled in); throws SftpTransportError
    // TimedOut when the deadline passes first, Cancelled when stop is requested.
    void wait(pollfd *fds, nfds_t count, SftpDeadline deadline, const std::stop_token &stop);

    // Milliseconds left until the deadline, rounded up, within int; 0 once it has passed.
    static int millisecondsLeft(SftpDeadline deadline);

    static void throwIfStopped(const std::stop_token &stop);

private:
    int m_eventFd = -1;
};
