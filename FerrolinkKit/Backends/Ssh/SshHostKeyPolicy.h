#pragma once

#include <QStringList>

struct ssh_key_struct;

// What a connection asks about the server's identity: which host-key types to prefer in the key
// exchange, and, once the server has proved it holds its key, whether the key is the server's.
// Both are asked on the connection's own thread.
class SshHostKeyPolicy {
public:
    virtual ~SshHostKeyPolicy() = default;

    // Key types ("ssh-ed25519", "ssh-rsa") already known for the server, to be negotiated first:
    // a server that has such a key then shows it rather than one of another type.
    virtual QStringList knownKeyTypes() = 0;
    // After the key exchange and before anything is sent for the login; throws to end the
    // connection there.
    virtual void check(ssh_key_struct *serverKey) = 0;
};
