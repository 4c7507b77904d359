#pragma once

#include "FerrolinkKit/Backends/Sftp/SftpAttributes.h"
#include "FerrolinkKit/Backends/Sftp/SftpUploadJournal.h"
#include "FerrolinkKit/ExistingTarget.h"
#include "FerrolinkKit/TransferProgress.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

class SftpClient;

// One local file copied to a remote path over a session's SFTP client, on the session's thread.
//
// The bytes go into a staging file that this upload creates exclusively beside the target,
// "<target>.temp", or "<target>-2.temp" … "<target>-1000.temp" (then one with a UUID) when that
// name is taken: a file or folder of that name on the server is someone else's and is left
// alone, also on servers that refuse the exclusive open with an unusual status or ignore it
// (the name is looked at before it is opened). A name that would pass the 255 bytes servers
// allow loses the end of the target's own name instead. Up to 32 writes are in flight; the
// complete file gets the local modification time through its handle and is closed.
//
// Before the move into place the staging name must still hold that file: a regular file of the
// size sent, with the owner and mode the handle reported. Not the time: storage behind some
// servers sets it when the file is closed. Another client's upload of a file named like our
// staging file may have taken the name, and then nothing is moved and nothing removed. Only
// once the name is shown to be ours does a server that would not set times through the handle
// get them by name.
//
// Into place:
// - ExistingTarget::Keep: nothing on the server is replaced. A name taken (before, or meanwhile
//   by another client) makes the file take the next free name beside it by the numbering of
//   downloads ("notes 2.txt", "notes 3.txt" …). A plain SFTP rename, which refuses an existing
//   name on OpenSSH; where a server's rename replaces, the name is looked at first.
// - ExistingTarget::Replace: posix-rename@openssh.com where offered, which replaces in one step.
//   Elsewhere the old file is moved aside ("<target>.old", or a free variant), the new one
//   renamed in and the old one removed; when the rename in fails the old one is moved back. A
//   folder is never replaced.
//
// Only the staging file it made, and the old file it moved aside, are ever removed. Attributes
// prove nothing of a file that is to be removed (another client's may have the same size, owner
// and mode): a name counts as holding what was sent only when blocks read back from it match the
// local file (SftpReadBack), and then the staging file goes on every failure path. When the
// connection is lost before a step's answer, the step's outcome is unknown: the upload's journal
// is kept (see SftpUploadJournal), and the next upload to the same path on the same server finds
// out what the lost one left, by the same proof (the local file unchanged since), and for the
// old file by the sample of it taken before it was moved aside. Only then is the staging file removed, a move that got the
// file in finished (the old file removed) or one that did not undone (the old file moved back);
// anything else is left and named in the log. When the file is in place, also where OpenSSH's
// rename was cut between its link and its unlink, the upload is done without sending it again.
// A connection lost before the old file's removal fails the upload with where it may still be.
// Fails with a TransferError only.
class SftpUpload {
public:
    using Progress = std::function<void(TransferProgress)>;

    static constexpr qsizetype chunkLength = 32000;
    static constexpr int maxOutstanding = 32;
    static constexpr int lastNumberedStaging = 1000;
    // The longest name, in bytes, the names this upload makes up are kept to.
    static constexpr qsizetype maxNameBytes = 255;

    SftpUpload(SftpClient &client, QUrl localURL, QString remotePath, Progress progress,
               ExistingTarget existing = ExistingTarget::Keep);

    // How long a cancelled transfer waits for the replies still owed before it closes the channel.
    void setDrainTimeout(std::chrono::milliseconds timeout) { m_drainTimeout = timeout; }
    // Which server the client talks to ("user@host:port"), for the journal of an upload whose
    // connection is lost; none keeps no journal.
    void setServer(QString server) { m_server = std::move(server); }

    // name with as much of its end cut off as makes name + tail fit in maxNameBytes, never
    // inside a character; name + tail when it fits already.
    static QString fitted(const QString &name, const QString &tail);

    // stop cancels the transfer; lifetime (the session going away) also ends its clean-up.
    // Returns the remote path the file went to.
    QString run(std::stop_token stop, std::stop_token lifetime = {});

private:
    QString runNow(int fd, qint64 total, std::optional<uint32_t> modified, const std::stop_token &stop,
                   const std::stop_token &lifetime);
    // Finds out what an upload whose connection was lost left, and puts it right. Returns where
    // its file went when it got it in place and the local file is as it sent it.
    std::optional<QString> settle(const SftpUploadJournal &lost, qint64 total, std::optional<uint32_t> modified,
                                  const std::stop_token &stop);
    // Opens a new staging file under a name no remote file holds; temporary is set to it.
    QByteArray openStaging(QString &temporary, const std::stop_token &stop);
    // Returns the bytes sent.
    qint64 send(const QByteArray &handle, int fd, qint64 total, const std::stop_token &stop);
    // Gives the sent file its times and closes it. Returns what the server reported for the
    // handle, the size sent in it: what the staging name must show to still be ours. timesLeft:
    // the time the handle would not take, for the name once it is shown to be ours.
    SftpAttributes closeStaging(const QByteArray &handle, qint64 sent, std::optional<uint32_t> modified,
                                std::optional<uint32_t> &timesLeft, const std::stop_token &stop);
    QString moveIntoPlace(const QString &temporary, const SftpAttributes &sent, std::optional<uint32_t> timesLeft,
                          const std::stop_token &stop);
    void replaceTarget(const QString &temporary, const std::stop_token &stop);
    // The target's own name, or "<target>-<n><suffix>", or one with a UUID past the numbered ones.
    QString besideTarget(int n, const QString &suffix) const;
    // The staging file, removed when the client can still say so and the name still holds what
    // was sent there (another client may have put its own file there meanwhile); true once it is
    // gone.
    bool removeStaging(const QString &temporary, const std::stop_token &stop);
    // Whether a name, as looked at, holds what the journal's upload sent to its staging file: no
    // more than was sent, all of it once complete, and the local file's bytes where read back.
    bool holdsSent(const QString &name, const SftpAttributes &named, const SftpUploadJournal &journal,
                   const std::stop_token &stop);
    // Names a file left on the server, since it may hold what the user is looking for.
    void logKept(const QString &name, const QString &why) const;

    SftpClient &m_client;
    QUrl m_localURL;
    QString m_remotePath;
    Progress m_progress;
    ExistingTarget m_existing;
    QString m_fileName;
    std::chrono::milliseconds m_drainTimeout{5000};
    QString m_server;
    SftpUploadJournal m_journal;
    int m_fd = -1; // the local file, while run() has it open
};
