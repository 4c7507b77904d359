#pragma once

// Peers of the receiver tests that come from addresses of their own: the test process enters a
// network namespace of its own with extra addresses on its loopback, so that one test host plays
// devices of several hosts and networks.

#include "ReceiverHarness.h"

#include "OrvoNearcast/PairingAuthenticator.h"

#include <QHostAddress>

#include <sched.h>

#include <cstdio>
#include <cstring>

namespace ReceiverHarness {

// Enters a network namespace of the process's own and puts the addresses ("192.0.2.1",
// "2001:db8::1") on its loopback. Call it from main() before any thread exists: the namespace is
// the calling thread's, and threads made later share it. False when it cannot (not root).
inline bool enterPrivateNetwork(const QStringList &addresses)
{
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    FILE *ip = ::popen("ip -batch - >/dev/null 2>&1", "w");
    if (!ip)
        return false;
    std::fputs("link set lo up\n", ip);
    for (const QString &address : addresses) {
        const bool v6 = QHostAddress(address).protocol() == QAbstractSocket::IPv6Protocol;
        const QByteArray line = "addr add " + address.toLatin1() + (v6 ? "/128 dev lo nodad\n" : "/32 dev lo\n");
        std::fputs(line.constData(), ip);
    }
    return ::pclose(ip) == 0;
}

// A connection to the receiver from the given local address, IPv4 or IPv6. Loopback addresses
// reach the receiver on the loopback of their family ("::ffff:127.0.0.2" goes over IPv6 to the
// IPv4-mapped loopback); any other address reaches it at that address itself.
inline int connectFrom(quint16 port, const QString &from)
{
    const QHostAddress local(from);
    if (local.protocol() == QAbstractSocket::IPv4Protocol) {
        if (local.isLoopback())
            return connectTo(port, qPrintable(from));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(local.toIPv4Address());
        address.sin_port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        address.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 source{};
    source.sin6_family = AF_INET6;
    const Q_IPV6ADDR bytes = local.toIPv6Address();
    std::memcpy(&source.sin6_addr, &bytes, 16);
    sockaddr_in6 target = source;
    target.sin6_port = htons(port);
    if (from.startsWith(QLatin1StringView("::ffff:")))
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &target.sin6_addr);
    else if (local.isLoopback())
        ::inet_pton(AF_INET6, "::1", &target.sin6_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0
        || ::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the receiver closed the connection (end of stream or reset) within the limit.
inline bool closedByPeer(int fd, std::chrono::milliseconds limit)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0)
        return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

inline QByteArray authHeader(const QString &key = psk)
{
    return "X-Nearcast-Auth: " + PairingAuthenticator::sharedKeyHeaderValue(key).toLatin1() + "\r\n";
}

inline QByteArray infoRequest()
{
    return "GET /info HTTP/1.1\r\n" + authHeader() + "\r\n";
}

// One raw request from the address; its reply (status 0 when the connection was closed
// unanswered). thenStop: the sending side is closed after the request.
inline Reply requestFrom(quint16 port, const QString &from, const QByteArray &request, bool thenStop = false)
{
    return aside([port, from, request, thenStop] {
        const int fd = connectFrom(port, from);
        if (fd < 0)
            return Reply{};
        sendAll(fd, request);
        if (thenStop)
            ::shutdown(fd, SHUT_WR);
        const Reply reply = parseReply(readToEnd(fd));
        ::close(fd);
        return reply;
    });
}

} // namespace ReceiverHarness
