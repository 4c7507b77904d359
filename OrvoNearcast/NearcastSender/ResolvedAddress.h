#pragma once

#include <QHostAddress>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <optional>

// A peer's address as it goes into a URL: a bracketed IPv6 address with its zone written
// "%25<zone>", an IPv4 address, or a host name without an interface suffix.
struct ResolvedAddress {
    QString host;
    quint16 port = 0;

    // "http://<host>:<port><path>"; nothing when that does not parse as a URL.
    std::optional<QUrl> url(const QString &path) const;
    std::optional<QUrl> baseURL() const;

    // The URL host text of an address or of a host name (which may be an address literal).
    static QString hostText(const QHostAddress &address);
    static QString hostText(const QString &hostName);

    friend bool operator==(const ResolvedAddress &, const ResolvedAddress &) = default;
};
