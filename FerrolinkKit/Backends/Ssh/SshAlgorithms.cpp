#include "FerrolinkKit/Backends/Ssh/SshAlgorithms.h"

#include "FerrolinkKit/ETMMacAdvertiser.h"

#include <libssh/libssh.h>

namespace {

QStringList merged(QStringList base, const QStringList &additions)
{
    for (const QString &name : additions) {
        if (!base.contains(name))
            base.append(name);
    }
    return base;
}

bool set(ssh_session session, ssh_options_e option, const QStringList &names)
{
    return ssh_options_set(session, option, names.join(QLatin1Char(',')).toUtf8().constData()) == SSH_OK;
}

} // namespace

QStringList SshAlgorithms::defaultCiphers()
{
    return {QStringLiteral("chacha20-poly1305@openssh.com"), QStringLiteral("aes256-gcm@openssh.com"),
            QStringLiteral("aes128-gcm@openssh.com"), QStringLiteral("aes256-ctr"),
            QStringLiteral("aes192-ctr"), QStringLiteral("aes128-ctr")};
}

QStringList SshAlgorithms::defaultMacs()
{
    return {QStringLiteral("hmac-sha2-256-etm@openssh.com"), QStringLiteral("hmac-sha2-512-etm@openssh.com"),
            QStringLiteral("hmac-sha2-256"), QStringLiteral("hmac-sha2-512")};
}

QStringList SshAlgorithms::defaultKeyExchanges()
{
    return {QStringLiteral("curve25519-sha256"), QStringLiteral("curve25519-sha256@libssh.org"),
            QStringLiteral("ecdh-sha2-nistp256"), QStringLiteral("ecdh-sha2-nistp384"),
            QStringLiteral("ecdh-sha2-nistp521"), QStringLiteral("diffie-hellman-group18-sha512"),
            QStringLiteral("diffie-hellman-group16-sha512"),
            QStringLiteral("diffie-hellman-group-exchange-sha256"),
            QStringLiteral("diffie-hellman-group14-sha256")};
}

QStringList SshAlgorithms::defaultHostKeys()
{
    return {QStringLiteral("ssh-ed25519"), QStringLiteral("ecdsa-sha2-nistp521"),
            QStringLiteral("ecdsa-sha2-nistp384"), QStringLiteral("ecdsa-sha2-nistp256"),
            QStringLiteral("sk-ssh-ed25519@openssh.com"), QStringLiteral("sk-ecdsa-sha2-nistp256@openssh.com"),
            QStringLiteral("rsa-sha2-512"), QStringLiteral("rsa-sha2-256")};
}

QStringList SshAlgorithms::defaultPublicKeyTypes()
{
    return defaultHostKeys();
}

QStringList SshAlgorithms::mergedCiphers() const { return merged(defaultCiphers(), ciphers); }
QStringList SshAlgorithms::mergedMacs() const { return merged(defaultMacs(), macs); }
QStringList SshAlgorithms::mergedKeyExchanges() const { return merged(defaultKeyExchanges(), keyExchanges); }
QStringList SshAlgorithms::mergedHostKeys() const
{
    const QStringList all = merged(defaultHostKeys(), hostKeys);
    QStringList out;
    for (const QString &name : preferredHostKeys) {
        if (all.contains(name) && !out.contains(name))
            out.append(name);
    }
    return merged(out, all);
}

QStringList SshAlgorithms::hostKeyAlgorithmsOf(const QStringList &keyTypes)
{
    QStringList out;
    for (const QString &type : keyTypes) {
        const QStringList names = type == QLatin1String("ssh-rsa")
            ? QStringList{QStringLiteral("rsa-sha2-512"), QStringLiteral("rsa-sha2-256"), QStringLiteral("ssh-rsa")}
            : QStringList{type};
        out = merged(out, names);
    }
    return out;
}
QStringList SshAlgorithms::mergedPublicKeyTypes() const { return merged(defaultPublicKeyTypes(), publicKeyTypes); }

bool SshAlgorithms::apply(ssh_session_struct *session) const
{
    return set(session, SSH_OPTIONS_CIPHERS_C_S, mergedCiphers())
        && set(session, SSH_OPTIONS_CIPHERS_S_C, mergedCiphers())
        && set(session, SSH_OPTIONS_HMAC_C_S, mergedMacs())
        && set(session, SSH_OPTIONS_HMAC_S_C, mergedMacs())
        && set(session, SSH_OPTIONS_KEY_EXCHANGE, mergedKeyExchanges())
        && set(session, SSH_OPTIONS_HOSTKEYS, mergedHostKeys())
        && set(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, mergedPublicKeyTypes());
}

SshAlgorithms sshAlgorithms()
{
    SshAlgorithms algorithms;
    // The advertiser's own cipher name is not a cipher libssh knows; it would be dropped.
    algorithms.ciphers = {QStringLiteral("aes128-ctr")};
    algorithms.macs = ETMMacAdvertiser::macNames();
    algorithms.keyExchanges = {QStringLiteral("diffie-hellman-group14-sha256"),
                               QStringLiteral("diffie-hellman-group14-sha1")};
    algorithms.hostKeys = {QStringLiteral("ssh-rsa")};
    algorithms.publicKeyTypes = {QStringLiteral("ssh-rsa")};
    return algorithms;
}
