#pragma once

#include "FerrolinkKit/TransferProgress.h"

#include <QString>

#include <chrono>
#include <functional>
#include <stop_token>

class SftpClient;

// One remote file copied to a local one over a session's SFTP client, on the session's thread.
// The bytes go into a staging file of its own beside the destination ("<destination>.part"
// unless that name is taken), and only a complete copy is moved to the destination, never over
// anything there (see DownloadLocation::place). A file with a known size is fetched by up to
// 32 ranged reads in flight, each written at its offset as it comes (by a thread of its own for
// a large file, so that writing and receiving overlap); one without a size by one
// read after another until the server says the file has ended. Fails with a TransferError only.
class SftpDownload {
public:
    using Progress = std::function<void(TransferProgress)>;

    static constexpr uint32_t chunkLength = 32000;
    static constexpr int maxOutstanding = 32;
    // From this size on the file is written by a thread of its own while the next chunks come.
    static constexpr qint64 offThreadWritesFrom = 4 * 1024 * 1024;

    SftpDownload(SftpClient &client, QString remotePath, QString destination, Progress progress);

    // How long a cancelled transfer waits for the replies still owed before it closes the channel.
    void setDrainTimeout(std::chrono::milliseconds timeout) { m_drainTimeout = timeout; }

    // stop cancels the transfer; lifetime (the session going away) also ends its clean-up.
    // Returns where the file went: the destination, or the next free name beside it when the
    // destination was taken meanwhile.
    QString run(std::stop_token stop, std::stop_token lifetime = {});

private:
    void transferRanged(const QByteArray &handle, int fd, qint64 total, const std::stop_token &stop);
    void transferSequential(const QByteArray &handle, int fd, const std::stop_token &stop);
    void report(qint64 total);

    SftpClient &m_client;
    QString m_remotePath;
    QString m_destination;
    Progress m_progress;
    QString m_fileName;
    qint64 m_written = 0;
    std::chrono::milliseconds m_drainTimeout{5000};
};
