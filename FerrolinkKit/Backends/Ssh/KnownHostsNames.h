#pragma once

#include <QByteArrayList>
#include <QString>

// The names one server (a host as a site writes it, and a port) goes by in known-hosts lines,
// as OpenSSH looks it up: the host lower-cased, an address in its one numeric form
// ("0:0:0:0:0:0:0:1" is "::1", "127.1" is "127.0.0.1"), and "[host]:port" for a port other
// than 22. A revocation is also looked up under the host without its port, as OpenSSH does; a
// pin is not (OpenSSH takes such a pin of another key for no pin at all).
struct KnownHostsNames {
    // What Ferrolink writes into its lines, and remembers keys by.
    QString name;
    // The names a pin must name: name, and the host as the site writes it where that is another
    // form of the address (the lines recorded under that form before).
    QByteArrayList pins;
    // The names a revocation may name: the pins, and each without its port.
    QByteArrayList revocations;

    static KnownHostsNames of(const QString &host, int port);
    // The names of a server name as a line writes it ("[host]:port" or "host"), for tests.
    static KnownHostsNames ofServerName(const QString &serverName);
};
