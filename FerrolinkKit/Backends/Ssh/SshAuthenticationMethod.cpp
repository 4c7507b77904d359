#include "FerrolinkKit/Backends/Ssh/SshAuthenticationMethod.h"

#include <libssh/libssh.h>

SshAuthenticationMethod SshAuthenticationMethod::makePassword(QString username, QString password)
{
    SshAuthenticationMethod method;
    method.kind = Kind::Password;
    method.username = std::move(username);
    method.password = std::move(password);
    return method;
}

SshAuthenticationMethod SshAuthenticationMethod::makeKey(Kind kind, QString username, ssh_key_struct *key)
{
    SshAuthenticationMethod method;
    method.kind = kind;
    method.username = std::move(username);
    method.key = std::shared_ptr<ssh_key_struct>(key, [](ssh_key_struct *k) { ssh_key_free(k); });
    return method;
}
