#pragma once

#include "FerrolinkKit/Backends/Ssh/KnownHostsFile.h"

#include <QByteArray>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <libssh/libssh.h>

// Known-hosts text for tests and benches, made the way OpenSSH makes it.
namespace KnownHostsText {

// The hashed form of a name: "|1|" salt "|" HMAC-SHA1(salt, name), both in base64.
inline QByteArray hashedName(const QByteArray &name, QRandomGenerator &random)
{
    QByteArray salt(20, Qt::Uninitialized);
    for (char &c : salt)
        c = char(random.bounded(256));
    return "|1|" + salt.toBase64() + '|' + QMessageAuthenticationCode::hash(name, salt, QCryptographicHash::Sha1).toBase64();
}

// "<type> <base64>" of a fresh key (bits only for RSA and ECDSA); empty when libssh makes none.
inline QByteArray freshKey(ssh_keytypes_e type, int bits = 0)
{
    ssh_key key = nullptr;
    if (ssh_pki_generate(type, bits, &key) != SSH_OK)
        return {};
    const SshHostKey described = KnownHostsFile::describe(key);
    ssh_key_free(key);
    return described.type.toLatin1() + ' ' + described.base64;
}

} // namespace KnownHostsText
