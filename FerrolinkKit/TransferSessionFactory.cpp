/*
 * Checks a site before choosing its session class, so an invalid one throws before any session
 * object exists; every protocol other than Ftp gets an SFTPSession.
 */
#include "FerrolinkKit/TransferSessionFactory.h"

#include "FerrolinkKit/FTPSession.h"
#include "FerrolinkKit/SFTPSession.h"

namespace TransferSessionFactory {

std::shared_ptr<TransferSession> makeSession(const TransferSite &site)
{
    if (!site.isValid())
        throw TransferError::invalidSite(QStringLiteral("host and username are required"));
    if (site.transferProtocol == TransferProtocolKind::Ftp)
        return std::make_shared<FTPSession>(site);
    return std::make_shared<SFTPSession>(site);
}

} // namespace TransferSessionFactory
