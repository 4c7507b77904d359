#pragma once

#include <QMetaType>
#include <QString>

#include <optional>

// One SSH or SFTP server seen on the local network, identified by its advertised name.
struct DiscoveredServer {
    enum class Liveness { Unknown, Probing, Alive, Unreachable };
    static QString toString(Liveness liveness);
    static std::optional<Liveness> livenessFromString(const QString &text);

    QString id;                      // the service instance name as advertised
    std::optional<QString> hostname; // resolved host name, without the trailing "."
    std::optional<qint64> port;      // resolved port; none when unresolved or not positive
    bool advertisesSFTP = false;
    Liveness liveness = Liveness::Unknown;

    friend bool operator==(const DiscoveredServer &, const DiscoveredServer &) = default;

    QString suggestedHost() const;
    qint64 suggestedPort() const { return port.value_or(22); }
    bool isResolved() const { return hostname.has_value(); }

    // The name as a DNS label: quotation marks dropped, every run of characters other than
    // ASCII letters and digits made one "-", no "-" at either end. May be empty.
    static QString dnsName(const QString &id);
};

Q_DECLARE_METATYPE(DiscoveredServer)
