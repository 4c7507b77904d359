#include "FerrolinkKit/Backends/Ssh/KnownHostsNames.h"

#include <netdb.h>
#include <sys/socket.h>

namespace {

// ASCII only, as OpenSSH lower-cases a name byte by byte before it looks it up or hashes it.
QByteArray asciiLower(QByteArray bytes)
{
    for (char &c : bytes) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return bytes;
}

// The numeric form the system gives an address written any way it reads ("127.1", "0::1",
// "::FFFF:7f00:1"), as OpenSSH puts an address it is given; empty for a name.
QByteArray numericForm(const QByteArray &host)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *list = nullptr;
    if (host.isEmpty() || ::getaddrinfo(host.constData(), nullptr, &hints, &list) != 0 || !list)
        return {};
    char text[NI_MAXHOST];
    const bool ok = ::getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0;
    ::freeaddrinfo(list);
    return ok ? asciiLower(QByteArray(text)) : QByteArray();
}

QByteArray withPort(const QByteArray &host, int port)
{
    return port == 22 ? host : '[' + host + "]:" + QByteArray::number(port);
}

} // namespace

KnownHostsNames KnownHostsNames::of(const QString &host, int port)
{
    const QByteArray written = asciiLower(host.toUtf8());
    const QByteArray numeric = host.contains(QChar(0)) ? QByteArray() : numericForm(host.toUtf8());
    const QByteArray canonical = numeric.isEmpty() ? written : numeric;
    KnownHostsNames names;
    names.name = QString::fromUtf8(withPort(canonical, port));
    names.pins << withPort(canonical, port);
    if (written != canonical)
        names.pins << withPort(written, port);
    names.revocations = names.pins;
    if (port != 22) {
        names.revocations << canonical;
        if (written != canonical)
            names.revocations << written;
    }
    return names;
}

KnownHostsNames KnownHostsNames::ofServerName(const QString &serverName)
{
    const qsizetype close = serverName.lastIndexOf(QLatin1String("]:"));
    bool ok = false;
    const int port = serverName.startsWith(u'[') && close > 0 ? serverName.mid(close + 2).toInt(&ok) : 22;
    if (!ok || port == 22)
        return of(serverName, 22);
    return of(serverName.mid(1, close - 1), port);
}
