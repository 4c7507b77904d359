#pragma once

#include "FerrolinkKit/ExistingTarget.h"
#include "FerrolinkKit/TransferProgress.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <stop_token>

class SftpClient;

// One local file copied to a remote path over a session's SFTP client, on the session's thread.
// The bytes go into a staging file that this upload creates exclusively beside the target,
// "<target>.temp", or "<target>-2.temp" … "<target>-1000.temp" (then one with a UUID) when that
// name is taken: a file or folder of that name on the server is someone else's and is left
// alone. Up to 32 writes are in flight; the complete file gets the local modification time
// and is then renamed onto the target (atomically where the server offers
// posix-rename@openssh.com). Only the staging file it made is ever removed. Fails with a
// TransferError only.
class SftpUpload {
public:
    using Progress = std::function<void(TransferProgress)>;

    static constexpr qsizetype chunkLength = 32000;
    static constexpr int maxOutstanding = 32;
    static constexpr int lastNumberedStaging = 1000;

    SftpUpload(SftpClient &client, QUrl localURL, QString remotePath, Progress progress,
               ExistingTarget existing = ExistingTarget::Keep);

    // How long a cancelled transfer waits for the replies still owed before it closes the channel.
    void setDrainTimeout(std::chrono::milliseconds timeout) { m_drainTimeout = timeout; }

    // stop cancels the transfer; lifetime (the session going away) also ends its clean-up.
    // Returns the remote path the file went to.
    QString run(std::stop_token stop, std::stop_token lifetime = {});

private:
    // Opens a new staging file under a name no remote file holds; temporary is set to it.
    QByteArray openStaging(QString &temporary, const std::stop_token &stop);
    void send(const QByteArray &handle, int fd, qint64 total, const std::stop_token &stop);
    void moveIntoPlace(const QString &temporary, const std::stop_token &stop);

    SftpClient &m_client;
    QUrl m_localURL;
    QString m_remotePath;
    Progress m_progress;
    ExistingTarget m_existing;
    QString m_fileName;
    std::chrono::milliseconds m_drainTimeout{5000};
};
