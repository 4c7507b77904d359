#pragma once

#include <QStringList>

struct ssh_session_struct;

// What a connect adds to libssh's own algorithm lists. A fresh value for every connect.
struct SshAlgorithms {
    QStringList ciphers;        // added to libssh's ciphers, both directions
    QStringList macs;           // added to libssh's MACs, both directions
    QStringList keyExchanges;   // added to libssh's key exchanges
    QStringList hostKeys;       // added to the host-key algorithms libssh accepts
    QStringList publicKeyTypes; // added to the signature types libssh uses for our keys
    // Host-key algorithms moved to the front of the merged list, in this order (those of the key
    // types known for the server); names not in the list are left out.
    QStringList preferredHostKeys;

    // libssh 0.10's default lists, as it proposes them with no option set.
    static QStringList defaultCiphers();
    static QStringList defaultMacs();
    static QStringList defaultKeyExchanges();
    static QStringList defaultHostKeys();
    static QStringList defaultPublicKeyTypes();

    // The host-key algorithms of key types ("ssh-rsa" signs as rsa-sha2-512, rsa-sha2-256 and
    // ssh-rsa), in order, each once.
    static QStringList hostKeyAlgorithmsOf(const QStringList &keyTypes);

    // Each list: the defaults, then the additions not already in them (the host keys with the
    // preferred ones first).
    QStringList mergedCiphers() const;
    QStringList mergedMacs() const;
    QStringList mergedKeyExchanges() const;
    QStringList mergedHostKeys() const;
    QStringList mergedPublicKeyTypes() const;

    // Sets the merged lists on a session. libssh silently drops names it does not implement
    // (the two umac names among them). False when libssh refuses a list outright.
    bool apply(ssh_session_struct *session) const;
};

// aes128-ctr; the ETM MAC names of ETMMacAdvertiser; diffie-hellman-group14-sha256 and -sha1;
// ssh-rsa host keys and signatures.
SshAlgorithms sshAlgorithms();
