#pragma once

#include <QString>

#include <optional>

// What the unencrypted header of an OpenSSH-format ("openssh-key-v1") private key says: the
// key type of its first public key and whether the private part is encrypted. Read by us so
// that keys libssh should not be handed (ECDSA, PEM) are turned away with our own texts.
struct OpenSshKeyInfo {
    QString keyType;  // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", …
    bool encrypted = false;

    static constexpr const char *beginMarker = "-----BEGIN OPENSSH PRIVATE KEY-----";
    static constexpr const char *endMarker = "-----END OPENSSH PRIVATE KEY-----";

    // Nothing when the text is not an OpenSSH-format private key, or names a key type other
    // than ssh-ed25519, ssh-rsa and the three ECDSA curves.
    static std::optional<OpenSshKeyInfo> read(const QString &text);
};
