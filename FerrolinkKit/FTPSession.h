#pragma once

#include "FerrolinkKit/TransferSession.h"

// The session of an FTP site: FTP is not spoken yet, so every operation but disconnect fails at
// once with protocolNotImplemented(FTP), whatever the site says. No network, no files, no log.
class FTPSession final : public TransferSession {
public:
    explicit FTPSession(TransferSite site);

    QCoro::Task<bool> isConnected() override;
    QCoro::Task<void> connect(std::optional<QString> secret, std::stop_token stop = {}) override;
    QCoro::Task<void> disconnect() override;
    QCoro::Task<QString> defaultDirectory(std::stop_token stop = {}) override;
    QCoro::Task<QList<RemoteFile>> list(QString path, std::stop_token stop) override;
    QCoro::Task<QUrl> download(QString remotePath, QUrl to, ProgressHandler progress,
                               std::stop_token stop) override;
    QCoro::Task<QString> upload(QUrl localURL, QString toRemotePath, ExistingTarget existing,
                                ProgressHandler progress, std::stop_token stop) override;
    QCoro::Task<void> makeDirectory(QString path) override;
    QCoro::Task<void> remove(QString path, bool isDirectory) override;
    QCoro::Task<void> rename(QString from, QString to) override;
};
