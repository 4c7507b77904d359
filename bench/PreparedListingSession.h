#pragma once

// A session that hands back a prepared listing, so a benchmark measures the browser or the views
// and not a server. Everything else is refused or does nothing.

#include "FerrolinkKit/TransferError.h"
#include "FerrolinkKit/TransferSession.h"

#include <QList>

class PreparedListingSession : public TransferSession {
public:
    PreparedListingSession(TransferSite site, QList<RemoteFile> listing)
        : TransferSession(std::move(site)), m_listing(std::move(listing)) {}

    QCoro::Task<bool> isConnected() override { co_return true; }
    QCoro::Task<void> connect(std::optional<QString>, std::stop_token) override { co_return; }
    QCoro::Task<void> disconnect() override { co_return; }
    QCoro::Task<QString> defaultDirectory(std::stop_token) override { co_return QStringLiteral("/data"); }
    QCoro::Task<QList<RemoteFile>> list(QString, std::stop_token) override { co_return m_listing; }
    QCoro::Task<QUrl> download(QString, QUrl, ProgressHandler, std::stop_token) override
    {
        throw TransferError::notConnected();
        co_return {};
    }
    QCoro::Task<QString> upload(QUrl, QString, ExistingTarget, ProgressHandler, std::stop_token) override
    {
        throw TransferError::notConnected();
        co_return {};
    }
    QCoro::Task<void> makeDirectory(QString) override { co_return; }
    QCoro::Task<void> remove(QString, bool) override { co_return; }
    QCoro::Task<void> rename(QString, QString) override { co_return; }

private:
    QList<RemoteFile> m_listing;
};
