#include "FerrolinkKit/Backends/Ssh/SshKnownHosts.h"

#include "FerrolinkKit/Backends/Ssh/KnownHostsFile.h"
#include "FerrolinkKit/TransferError.h"
#include "OrvoLog/Log.h"

#include <libssh/libssh.h>

#include <mutex>

namespace {

const QString category = QStringLiteral("transmit");

std::mutex &ferrolinkFileLock()
{
    static std::mutex lock;
    return lock;
}

void logSkipped(const KnownHostsFile &file)
{
    if (file.skippedLines() > 0)
        Log::shared().info(category, QStringLiteral("Skipped %1 unreadable line(s) of %2")
                                         .arg(file.skippedLines())
                                         .arg(file.path()));
}

} // namespace

SshKnownHosts::SshKnownHosts(KnownHostsFiles files, QString host, int port)
    : m_files(std::move(files)), m_host(std::move(host)), m_port(port)
{
}

QStringList SshKnownHosts::knownKeyTypes()
{
    const QString name = KnownHostsFile::serverName(m_host, m_port);
    const KnownHostsFile own = KnownHostsFile::read(m_files.ferrolink, name, KnownHostsFile::Links::Refuse);
    if (!own.entries().empty())
        return own.keyTypes();
    const KnownHostsFile user = KnownHostsFile::read(m_files.user, name, KnownHostsFile::Links::Follow);
    return user.keyTypes();
}

void SshKnownHosts::check(ssh_key_struct *serverKey)
{
    const SshHostKey presented = KnownHostsFile::describe(serverKey);
    const QString server = QStringLiteral("%1:%2").arg(m_host).arg(m_port);
    const QString keyLine = QStringLiteral("SSH host key of %1: %2 %3").arg(server, presented.type, presented.fingerprint);
    const QString name = KnownHostsFile::serverName(m_host, m_port);

    std::lock_guard lock(ferrolinkFileLock());
    const KnownHostsFile own = KnownHostsFile::read(m_files.ferrolink, name, KnownHostsFile::Links::Refuse);
    logSkipped(own);

    auto refuseChanged = [&](const KnownHostsFile &file, const SshHostKey &known) {
        Log::shared().info(category, keyLine);
        Log::shared().error(category, QStringLiteral("The host key of %1 doesn't match the %2 key %3 known in %4; "
                                                     "the connection ends before the login")
                                          .arg(server, known.type, known.fingerprint, file.path()));
        throw TransferError::hostKeyChanged(m_host, m_port, presented, known);
    };
    auto refuseUnverifiable = [&](const QString &problem) {
        Log::shared().info(category, keyLine);
        Log::shared().error(category, QStringLiteral("The host key of %1 couldn't be checked; the connection "
                                                     "ends before the login: %2")
                                          .arg(server, problem));
        throw TransferError::hostKeyUnverifiable(m_host, m_port, presented, problem);
    };

    SshHostKey known;
    switch (own.match(serverKey, &known)) {
    case KnownHostsFile::Match::Matching:
        Log::shared().info(category, keyLine);
        return;
    case KnownHostsFile::Match::Changed:
    case KnownHostsFile::Match::OtherTypes:
        refuseChanged(own, known);
        return;
    case KnownHostsFile::Match::NotListed:
        break;
    }

    const KnownHostsFile user = KnownHostsFile::read(m_files.user, name, KnownHostsFile::Links::Follow);
    logSkipped(user);
    switch (user.match(serverKey, &known)) {
    case KnownHostsFile::Match::Matching:
        Log::shared().info(category, keyLine);
        return;
    case KnownHostsFile::Match::Changed:
    case KnownHostsFile::Match::OtherTypes:
        refuseChanged(user, known);
        return;
    case KnownHostsFile::Match::NotListed:
        break;
    }
    if (own.status() == KnownHostsFile::Status::Unusable)
        refuseUnverifiable(own.problem());
    if (user.status() == KnownHostsFile::Status::Unusable)
        refuseUnverifiable(user.problem());

    // Seen for the first time: it goes on, and is recorded when it can be.
    std::optional<QString> problem;
    if (!KnownHostsFile::isWritableName(name))
        problem = QStringLiteral("the name %1 can't be written into a known-hosts line").arg(name);
    else
        problem = KnownHostsFile::write(own.path(), own.replacing(KnownHostsFile::line(name, presented)));
    if (problem) {
        Log::shared().info(category, keyLine + QStringLiteral(" (new)"));
        Log::shared().error(category, QStringLiteral("Couldn't record the host key of %1: %2").arg(server, *problem));
        return;
    }
    Log::shared().info(category, keyLine + QStringLiteral(" (new; recorded in %1)").arg(own.path()));
}

std::optional<QString> SshKnownHosts::trust(const KnownHostsFiles &files, const QString &host, int port,
                                            const SshHostKey &key)
{
    const QString name = KnownHostsFile::serverName(host, port);
    if (!KnownHostsFile::isWritableName(name))
        return QStringLiteral("The name %1 can't be written into a known-hosts line.").arg(name);
    ssh_key parsed = nullptr;
    const ssh_keytypes_e type = ssh_key_type_from_name(key.type.toLatin1().constData());
    if (type == SSH_KEYTYPE_UNKNOWN
        || ssh_pki_import_pubkey_base64(key.base64.constData(), type, &parsed) != SSH_OK || !parsed) {
        return QStringLiteral("The server's key can't be read.");
    }
    ssh_key_free(parsed);

    std::lock_guard lock(ferrolinkFileLock());
    const KnownHostsFile own = KnownHostsFile::read(files.ferrolink, name, KnownHostsFile::Links::Refuse);
    // Rewriting a file that could not be read would lose every line in it.
    if (own.status() == KnownHostsFile::Status::Unusable)
        return own.problem();
    if (std::optional<QString> problem = KnownHostsFile::write(own.path(), own.replacing(KnownHostsFile::line(name, key))))
        return problem;
    Log::shared().info(category, QStringLiteral("Trusted the new host key of %1:%2: %3 %4 (in %5)")
                                     .arg(host)
                                     .arg(port)
                                     .arg(key.type, key.fingerprint, own.path()));
    return std::nullopt;
}
