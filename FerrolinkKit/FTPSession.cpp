/*
 * Turns down FTP work through refuse(), called from coroutines, so the error is stored in the
 * returned task and appears when the caller awaits it. isConnected() answers false and
 * disconnect() ends normally, so clean-up code can run on such a session.
 */
#include "FerrolinkKit/FTPSession.h"

namespace {

[[noreturn]] void refuse()
{
    throw TransferError::protocolNotImplemented(TransferProtocolKind::Ftp);
}

} // namespace

FTPSession::FTPSession(TransferSite site) : TransferSession(std::move(site)) {}

QCoro::Task<bool> FTPSession::isConnected()
{
    co_return false;
}

QCoro::Task<void> FTPSession::connect(std::optional<QString>, std::stop_token)
{
    refuse();
    // Never reached, yet it makes this function a coroutine: without it refuse() would throw
    // straight out of the call.
    co_return;
}

QCoro::Task<void> FTPSession::disconnect()
{
    co_return;
}

QCoro::Task<QString> FTPSession::defaultDirectory(std::stop_token)
{
    refuse();
    co_return QString();
}

QCoro::Task<QList<RemoteFile>> FTPSession::list(QString, std::stop_token)
{
    refuse();
    co_return {};
}

QCoro::Task<QUrl> FTPSession::download(QString, QUrl, ProgressHandler, std::stop_token)
{
    refuse();
    co_return {};
}

QCoro::Task<QString> FTPSession::upload(QUrl, QString, ExistingTarget, ProgressHandler, std::stop_token)
{
    refuse();
    co_return {};
}

QCoro::Task<void> FTPSession::makeDirectory(QString)
{
    refuse();
    co_return;
}

QCoro::Task<void> FTPSession::remove(QString, bool)
{
    refuse();
    co_return;
}

QCoro::Task<void> FTPSession::rename(QString, QString)
{
    refuse();
    co_return;
}
