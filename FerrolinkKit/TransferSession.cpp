/*
 * Builds two operations shared by all sessions out of the virtual calls a subclass provides:
 * choosing the directory to open first, and trying out a site by connecting and listing it.
 */
#include "FerrolinkKit/TransferSession.h"

#include "FerrolinkKit/RemotePath.h"
#include "FerrolinkKit/Whitespace.h"

TransferSession::TransferSession(TransferSite site) : m_site(std::move(site)) {}

TransferSession::~TransferSession() = default;

QCoro::Task<QString> TransferSession::startingDirectory(std::stop_token stop)
{
    // Null when the session is not owned by a shared_ptr; then the caller keeps it alive.
    const auto self = weak_from_this().lock();
    const QString path = Whitespace::trimmed(m_site.remotePath);
    if (path.isEmpty())
        co_return co_await defaultDirectory(stop);
    // No server reply is needed here, so stop is not looked at on this path.
    if (path.startsWith(u'/'))
        co_return RemotePath::normalise(path);
    const QString base = co_await defaultDirectory(stop);
    co_return RemotePath::join(base, path);
}

QCoro::Task<QList<RemoteFile>> TransferSession::testConnection(std::optional<QString> secret)
{
    const auto self = weak_from_this().lock();
    // Connecting comes first because a relative or blank remote path makes startingDirectory() ask
    // the server. Nothing here disconnects afterwards.
    co_await connect(std::move(secret));
    const QString directory = co_await startingDirectory();
    co_return co_await list(directory, std::stop_token());
}
