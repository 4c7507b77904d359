/*
 * Accepts loopback connections one at a time on a worker thread, reads one whole request from
 * each, answers by its path and closes the socket. The constructor opens the listener before it
 * starts the thread; the destructor raises a stop flag, joins, and only then closes the listener.
 * Socket waits poll in short slices so that they notice the flag. The test thread follows progress
 * through atomic counters, while the plain public settings must be in place before a request is
 * sent.
 */
#pragma once

#include <QByteArray>
#include <QList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

// A peer on 127.0.0.1, served by a thread of plain sockets, that answers requests for one path
// with a reply that never ends: a head, then body bytes for as long as the other side takes
// them. Other paths get a small well-formed answer. Writes stop at `safetyLimit` (so that a
// sender that reads everything still comes to an end), and `bodyBytesWritten` tells how much
// the sender let into its side of the connection.
class EndlessPeer {
public:
    enum class Framing {
        declaredHuge,
        closeDelimited,
        chunked,
        endlessHeaders,    // header lines without end
        endlessHeaderLine, // one header line without end
        endlessStatusLine, // a status line without end
        trickled,          // a small body, a byte every tricklePace
        interimOnly,       // interimHeads heads of the (1xx) status, then the connection closes
    };
    int interimHeads = 1;
    std::chrono::milliseconds tricklePace{100};

    EndlessPeer(QByteArray endlessPath, int status, Framing framing, QByteArray otherAnswer)
        : m_path(std::move(endlessPath)), m_status(status), m_framing(framing), m_other(std::move(otherAnswer))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // The port is left at zero, so bind picks a free one and getsockname below reads it back.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 8);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~EndlessPeer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    quint16 port() const { return m_port; }
    static constexpr qint64 safetyLimit = 256LL * 1024 * 1024;
    // Adds up across requests and counts framing and header padding too. A chunked block adds
    // 65545: 7 bytes of size line, 65536 of data and 2 of line end.
    std::atomic<qint64> bodyBytesWritten{0};
    std::atomic<int> endlessRequests{0};
    std::atomic<int> closedBySender{0};

private:
    bool waitFor(int fd, short events)
    {
        pollfd p{fd, events, 0};
        while (!m_stop) {
            // A positive result also covers hang-up and error, which the caller then meets in its
            // own recv or send. A timeout or failed poll goes round again.
            if (::poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    }
    // False means that a send failed or the stop flag came up while waiting; part of the data may
    // already have gone out.
    bool writeAll(int fd, const QByteArray &data)
    {
        qsizetype done = 0;
        while (done < data.size()) {
            if (!waitFor(fd, POLLOUT))
                return false;
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the test process.
            const ssize_t n = ::send(fd, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
    void run()
    {
        while (!m_stop) {
            if (!waitFor(m_listener, POLLIN))
                return;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // A small send buffer limits what the kernel takes in while the sender is not reading,
            // which would otherwise swell bodyBytesWritten.
            const int small = 64 * 1024;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            serve(fd);
            ::close(fd);
        }
    }
    void serve(int fd)
    {
        QByteArray in;
        char buffer[65536];
        qsizetype headEnd = -1;
        qint64 bodyLength = 0;
        while (headEnd < 0 || in.size() < headEnd + 4 + bodyLength) {
            if (!waitFor(fd, POLLIN))
                return;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            in.append(buffer, n);
            if (headEnd < 0 && (headEnd = in.indexOf("\r\n\r\n")) >= 0) {
                const qsizetype at = in.toLower().indexOf("\r\ncontent-length:");
                // 17 is the length of the search text with its leading line break. With at = 40
                // and the next break at 60, mid(57, 3) gives " 12", trimmed to 12. Searching from
                // at + 2 steps over the break that opens the match.
                if (at >= 0 && at < headEnd)
                    bodyLength = in.mid(at + 17, in.indexOf("\r\n", at + 2) - at - 17).trimmed().toLongLong();
            }
        }
        const QByteArray path = in.left(in.indexOf("\r\n")).split(' ').value(1);
        if (path != m_path) {
            writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
                             + QByteArray::number(m_other.size()) + "\r\n\r\n" + m_other);
            return;
        }
        ++endlessRequests;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(m_status) + " X\r\nContent-Type: application/json\r\n";
        const QByteArray piece(64 * 1024, 'x');
        QByteArray chunk = piece;
        switch (m_framing) {
        case Framing::declaredHuge: head += "Content-Length: 1099511627776\r\n\r\n"; break;
        case Framing::closeDelimited: head += "Connection: close\r\n\r\n"; break;
        case Framing::chunked:
            head += "Transfer-Encoding: chunked\r\n\r\n";
            // 10000 is hexadecimal for the 65536 bytes of piece. No zero-length chunk follows, so
            // the body has no end marker.
            chunk = "10000\r\n" + piece + "\r\n";
            break;
        case Framing::endlessHeaders: {
            // No blank line is ever sent, so the head stays open; the names start again at X-Pad-0
            // with each block.
            chunk.clear();
            for (int i = 0; i < 2048; ++i)
                chunk += "X-Pad-" + QByteArray::number(i) + ": padding\r\n";
            break;
        }
        case Framing::endlessHeaderLine: head += "X-Long: "; break;
        // Replaces the head instead of adding to it, so no line break ends the status line.
        case Framing::endlessStatusLine: head = "HTTP/1.1 " + QByteArray::number(m_status) + " "; break;
        case Framing::interimOnly:
            writeAll(fd, ("HTTP/1.1 " + QByteArray::number(m_status) + " Continue\r\n\r\n").repeated(interimHeads));
            return;
        case Framing::trickled: {
            // Well-formed once whole, but it would take a thousand paces.
            if (!writeAll(fd, head + "Content-Length: 1000\r\n\r\n"))
                return;
            for (int i = 0; i < 1000 && !m_stop; ++i) {
                if (!writeAll(fd, " ")) {
                    ++closedBySender;
                    return;
                }
                ++bodyBytesWritten;
                // This poll is both pace and watch: without input it lasts one tricklePace, and a
                // recv of 0 shows that the sender closed. At 100 ms a byte, the whole body takes
                // about 100 seconds.
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, int(tricklePace.count())) > 0) {
                    char byte;
                    if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
                        ++closedBySender;
                        return;
                    }
                }
            }
            return;
        }
        }
        if (!writeAll(fd, head))
            return;
        // Tested before each block, so the total can pass the limit by less than one block.
        while (bodyBytesWritten < safetyLimit) {
            if (!writeAll(fd, chunk)) {
                ++closedBySender;
                return;
            }
            bodyBytesWritten += chunk.size();
        }
    }

    QByteArray m_path;
    int m_status;
    Framing m_framing;
    QByteArray m_other;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
