#pragma once

#include "FerrolinkKit/Backends/Ssh/KnownHostsNames.h"
#include "FerrolinkKit/Backends/Ssh/SshHostKeyPolicy.h"
#include "FerrolinkKit/KnownHostsFiles.h"
#include "FerrolinkKit/SshHostKey.h"

#include <QFuture>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The identity check of one server (the site's host as stored, and its port): trust on first use
// over Ferrolink's own known-hosts file, which it writes, and the files OpenSSH reads by default
// (the user's ~/.ssh/known_hosts and known_hosts2, the system's ssh_known_hosts and
// ssh_known_hosts2), which it only reads and takes as one, as OpenSSH does; and over the keys
// Ferrolink first saw or was told to trust in this run, which it remembers until it quits whether
// or not its file could take them.
//
// The server's names are those of KnownHostsNames (an address in one form; a revocation also
// under the host without its port). A key that an "@revoked" line of any file names for the
// server is refused, whatever else says; so is any key while any file has a line for the server
// that is, or may be, a revocation but cannot be read ("can't be checked"). Otherwise Ferrolink's
// file and the keys remembered decide when they name the server; OpenSSH's files only when they
// do not:
//
//   Ferrolink's file, remembered   OpenSSH's files             the connection
//   this key                       (only revocations)          goes on
//   other keys (any type)          (only revocations)          refused: changed
//   a damaged line, not this key   (only revocations)          refused: can't be checked
//   no line for the server         this key in any of them     goes on
//   no line for the server         other keys                  refused: changed
//   no line for the server         a damaged line              refused: can't be checked
//   no line for the server         no line for the server      goes on; the key is recorded in
//                                                              Ferrolink's file and remembered
//   unusable                       this key in any of them     goes on, nothing recorded
//   unusable                       other keys                  refused: changed
//   unusable                       no line for the server      refused: can't be checked
//   no line, or unusable           no line, one unusable       refused: can't be checked
//
// A missing file has no lines. Unusable: a link (Ferrolink's file only; OpenSSH's may be links),
// not a regular file, unreadable, or (Ferrolink's only) larger than KnownHostsFile::largestFile. A
// file that cannot be read may hold the very line that would refuse the key, and so may a line
// that names the server but cannot be read (KnownHostsFile): neither lets a key through that no
// readable line vouches for. A key that cannot be written to the file is still remembered, and
// the reason is kept for takeUnrememberedNotice(). Refusals throw TransferError (hostKeyRevoked,
// hostKeyChanged, hostKeyUnverifiable) before anything of the login is sent.
//
// Each file is read once for a connection (knownKeyTypes(), which check() then goes by); a key
// about to be recorded is checked again against a fresh reading of Ferrolink's file. Writers of
// that file are serialised within the process and, by an advisory lock beside it
// (KnownHostsFile::WriteLock), across processes, so that connections to a new server cannot
// record two keys, nor lose each other's lines. The wait for another program's lock is bounded
// by the limit given (a connection's: its site's time limit); past it the key is kept for the run
// only.
class SshKnownHosts final : public SshHostKeyPolicy {
public:
    // How long the lock of Ferrolink's file is waited for when no limit is set.
    static constexpr std::chrono::seconds longestWait {60};
    // The wait a site's connection time-out in seconds allows: that time, or longestWait for
    // none (0 or less).
    static std::chrono::milliseconds waitLimit(qint64 connectionTimeout);

    SshKnownHosts(KnownHostsFiles files, QString host, int port, std::chrono::milliseconds lockLimit = longestWait);
    ~SshKnownHosts() override;

    QStringList knownKeyTypes() override;
    void check(ssh_key_struct *serverKey) override;

    // The user's "Trust New Key": Ferrolink's file then names the server with this key alone
    // (the lines that named it alone are replaced; OpenSSH's files are never written), and the
    // key is remembered in its place. A key that cannot be written (the file's lock held by
    // another program for longer than `limit`, among others) is trusted for this run only, with
    // the reason kept for takeUnrememberedNotice(). The reason when it cannot be trusted at all
    // (Ferrolink's file cannot be read, a key revoked in any file, a revocation for the server
    // that cannot be read); nothing changed then. waiting is called, on the calling thread, when
    // another program holds the file's lock and the trust waits for it.
    static std::optional<QString> trust(const KnownHostsFiles &files, const QString &host, int port,
                                        const SshHostKey &key, std::chrono::milliseconds limit = longestWait,
                                        const std::function<void()> &waiting = {});
    // The same on a thread of its own: it rewrites a file that may be large (waiting is called
    // on that thread).
    static QFuture<std::optional<QString>> trustInBackground(KnownHostsFiles files, QString host, int port,
                                                             SshHostKey key, std::chrono::milliseconds limit,
                                                             std::function<void()> waiting = {});

    // What could not be saved, and why ("The key of host:port, a server met for the first time,
    // couldn't be saved: …", or the key the user chose to trust): given the first time it is
    // asked after that happened, and never again in this run.
    static std::optional<QString> takeUnrememberedNotice();
    // Forgets the keys remembered in this run and the notice, as a new run would (tests).
    static void forgetRememberedKeys();

private:
    struct Lookup;
    const Lookup &lookUp();
    void record(ssh_key_struct *serverKey, const SshHostKey &presented);

    KnownHostsFiles m_files;
    QString m_host;
    int m_port;
    KnownHostsNames m_names;
    std::chrono::milliseconds m_lockLimit;
    std::unique_ptr<Lookup> m_lookup;
};
