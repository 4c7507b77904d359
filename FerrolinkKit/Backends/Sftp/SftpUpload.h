#pragma once

#include "FerrolinkKit/TransferProgress.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <stop_token>

class SftpClient;

// One local file copied to a remote path over a session's SFTP client, on the session's thread.
// The bytes go into "<target>.temp" by up to 32 writes in flight; the complete file gets the
// local modification time and is then renamed onto the target (atomically where the server
// offers posix-rename@openssh.com). Fails with a TransferError only.
class SftpUpload {
public:
    using Progress = std::function<void(TransferProgress)>;

    static constexpr qsizetype chunkLength = 32000;
    static constexpr int maxOutstanding = 32;

    SftpUpload(SftpClient &client, QUrl localURL, QString remotePath, Progress progress);

    // How long a cancelled transfer waits for the replies still owed before it closes the channel.
    void setDrainTimeout(std::chrono::milliseconds timeout) { m_drainTimeout = timeout; }

    // stop cancels the transfer; lifetime (the session going away) also ends its clean-up.
    void run(std::stop_token stop, std::stop_token lifetime = {});

private:
    void send(const QByteArray &handle, int fd, qint64 total, const std::stop_token &stop);
    void moveIntoPlace(const QString &temporary, const std::stop_token &stop);

    SftpClient &m_client;
    QUrl m_localURL;
    QString m_remotePath;
    Progress m_progress;
    QString m_fileName;
    std::chrono::milliseconds m_drainTimeout{5000};
};
