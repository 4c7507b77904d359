#pragma once

#include <QByteArray>

#include <chrono>
#include <stop_token>

using SftpDeadline = std::chrono::steady_clock::time_point;

// A byte stream that carries SFTP packets: an SSH channel, or a socket to a local sftp-server
// in tests. Both calls block at most until the deadline and give up promptly when stop is
// requested; they fail only with SftpTransportError.
class SftpTransport {
public:
    virtual ~SftpTransport() = default;

    // Sends a prefix of the bytes (at least one) and returns its length.
    virtual qsizetype send(const char *bytes, qsizetype length, SftpDeadline deadline,
                           std::stop_token stop) = 0;
    // Appends the bytes that arrived (at least one) to buffer, straight into it: no copy of
    // every byte received on the way.
    virtual void receiveInto(QByteArray &buffer, SftpDeadline deadline, std::stop_token stop) = 0;
    // Ends the stream; later calls fail with Closed.
    virtual void close() = 0;
};
