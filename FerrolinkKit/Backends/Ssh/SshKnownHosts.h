#pragma once

#include "FerrolinkKit/Backends/Ssh/SshHostKeyPolicy.h"
#include "FerrolinkKit/KnownHostsFiles.h"
#include "FerrolinkKit/SshHostKey.h"

#include <QString>

#include <optional>

// The identity check of one server (the site's host as stored, and its port): trust on first use
// over two known-hosts files, Ferrolink's own, which it writes, and the user's OpenSSH file,
// which it only reads. The user's file is asked only when Ferrolink's does not name the server.
//
//   Ferrolink's file         the user's file          the connection
//   this key                 (not read)               goes on
//   other keys (any type)    (not read)               refused: changed
//   no line for the server   this key                 goes on
//   no line for the server   other keys               refused: changed
//   no line for the server   no line for the server   goes on; the key is recorded in
//                                                     Ferrolink's file (a failure is logged)
//   unusable                 this key                 goes on, nothing recorded
//   unusable                 other keys               refused: changed
//   unusable                 no line for the server   refused: can't be checked
//   no line, or unusable     unusable                 refused: can't be checked
//
// A missing file has no lines. Unusable: a link (Ferrolink's file only; the user's may be one),
// not a regular file, unreadable, or larger than KnownHostsFile::largestFile. A file that cannot
// be read may hold the very line that would refuse the key, so it never lets a key through that
// no readable file vouches for. Lines that cannot be read are skipped. Refusals throw
// TransferError (hostKeyChanged, hostKeyUnverifiable) before anything of the login is sent.
//
// Reading and writing Ferrolink's file is serialised within the process, so that two
// connections to a new server cannot record two keys, nor lose each other's lines.
class SshKnownHosts final : public SshHostKeyPolicy {
public:
    SshKnownHosts(KnownHostsFiles files, QString host, int port);

    QStringList knownKeyTypes() override;
    void check(ssh_key_struct *serverKey) override;

    // The user's "Trust New Key": Ferrolink's file then names the server with this key alone
    // (the lines that named it alone are replaced; the user's file is never written). The
    // reason when it cannot be done; the file is unchanged then.
    static std::optional<QString> trust(const KnownHostsFiles &files, const QString &host, int port,
                                        const SshHostKey &key);

private:
    KnownHostsFiles m_files;
    QString m_host;
    int m_port;
};
