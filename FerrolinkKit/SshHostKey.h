#pragma once

#include <QByteArray>
#include <QString>

// A server's public host key as a known-hosts line names it: the key type ("ssh-ed25519"), the
// key in base64, and its SHA-256 fingerprint ("SHA256:…") as people compare it.
struct SshHostKey {
    QString type;
    QByteArray base64;
    QString fingerprint;

    bool isEmpty() const { return base64.isEmpty(); }
    friend bool operator==(const SshHostKey &, const SshHostKey &) = default;
};
