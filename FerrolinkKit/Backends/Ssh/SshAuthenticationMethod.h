#pragma once

#include <QString>

#include <memory>

struct ssh_key_struct;

// How a connect logs in: a password, or an Ed25519 or RSA private key read by libssh. The
// user name is the site's, exactly as stored.
struct SshAuthenticationMethod {
    enum class Kind { Password, Ed25519Key, RsaKey };

    Kind kind = Kind::Password;
    QString username;
    QString password;
    std::shared_ptr<ssh_key_struct> key;

    static SshAuthenticationMethod makePassword(QString username, QString password);
    static SshAuthenticationMethod makeKey(Kind kind, QString username, ssh_key_struct *key); // takes the key
};
