#pragma once

#include "FerrolinkKit/ExistingTarget.h"
#include "FerrolinkKit/RemoteFile.h"
#include "FerrolinkKit/TransferError.h"
#include "FerrolinkKit/TransferProgress.h"
#include "FerrolinkKit/TransferSite.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

// One connection to the server of one site, as the remote browser and the transfer queue see
// it. Every operation is a coroutine started on the main thread; an implementation does its
// network work elsewhere and serialises it per session. Every failure is a TransferError.
//
// Sessions are always owned by std::shared_ptr (make them with std::make_shared): a holder may
// drop its reference while an operation is still suspended, and each running operation keeps
// its session alive through shared_from_this() until it ends.
//
// Arguments are taken by value: a coroutine outlives the caller's temporaries.
class TransferSession : public std::enable_shared_from_this<TransferSession> {
public:
    // Called with each progress report of a download or upload, possibly on another thread
    // and while the transfer is under way: it must be thread-safe and return quickly. An empty
    // function means no reports.
    using ProgressHandler = std::function<void(TransferProgress)>;

    explicit TransferSession(TransferSite site);
    virtual ~TransferSession();

    TransferSession(const TransferSession &) = delete;
    TransferSession &operator=(const TransferSession &) = delete;

    // Fixed at creation.
    const TransferSite &site() const { return m_site; }

    // The session's own record of an open connection; no round trip.
    virtual QCoro::Task<bool> isConnected() = 0;
    // The password of a password site or the passphrase of a key site; nullopt means none.
    // Returns once connected; calling it while connected changes nothing. A stop request ends
    // it with TransferError::cancelled() and leaves no connection open.
    virtual QCoro::Task<void> connect(std::optional<QString> secret, std::stop_token stop = {}) = 0;
    // Never fails; afterwards isConnected() is false. Any state.
    virtual QCoro::Task<void> disconnect() = 0;
    // Absolute path of the login directory. A stop request ends it with
    // TransferError::cancelled() at the server's next reply at the latest.
    virtual QCoro::Task<QString> defaultDirectory(std::stop_token stop = {}) = 0;
    // The entries of a directory without "." and "..", hidden names kept. A stop request ends
    // it with TransferError::cancelled() at the server's next reply at the latest.
    virtual QCoro::Task<QList<RemoteFile>> list(QString path, std::stop_token stop) = 0;
    // Puts the local file in place only once the whole file has arrived, and never over
    // anything: returns where it went, `to`, or the next free name beside it when something
    // took `to` meanwhile. A stop request ends it with TransferError::cancelled() after
    // cleaning up.
    virtual QCoro::Task<QUrl> download(QString remotePath, QUrl to, ProgressHandler progress,
                                       std::stop_token stop) = 0;
    // Puts the file under the full target path only once the whole file has been sent. What
    // holds that name then is replaced only when `existing` says so; otherwise it stays and the
    // file takes the next free name beside it. Returns the remote path the file went to. A stop
    // request ends it with TransferError::cancelled().
    virtual QCoro::Task<QString> upload(QUrl localURL, QString toRemotePath, ExistingTarget existing,
                                        ProgressHandler progress, std::stop_token stop) = 0;
    // One request each; nothing recursive, nothing retried.
    virtual QCoro::Task<void> makeDirectory(QString path) = 0;
    virtual QCoro::Task<void> remove(QString path, bool isDirectory) = 0;
    virtual QCoro::Task<void> rename(QString from, QString to) = 0;

    // The directory a browser opens after connecting: the site's remote path, trimmed; when it
    // is absolute, its normalised form without asking the server; when relative, joined onto
    // defaultDirectory(); when blank, defaultDirectory() as reported. Stops as defaultDirectory().
    QCoro::Task<QString> startingDirectory(std::stop_token stop = {});
    // connect(), startingDirectory(), list() of it; the first failure ends it.
    QCoro::Task<QList<RemoteFile>> testConnection(std::optional<QString> secret);

private:
    const TransferSite m_site;
};

// How the browser and the queue obtain sessions; the application passes the real factory,
// tests a fake one. Throws TransferError for a site no session can be made for.
using TransferSessionMaker = std::function<std::shared_ptr<TransferSession>(const TransferSite &)>;
