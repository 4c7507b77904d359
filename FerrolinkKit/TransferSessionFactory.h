#pragma once

#include "FerrolinkKit/TransferSession.h"

#include <memory>

namespace TransferSessionFactory {

// A new, unconnected session for a valid site: SFTPSession, or the FTPSession placeholder.
// Throws TransferError::invalidSite("host and username are required") for an invalid one.
std::shared_ptr<TransferSession> makeSession(const TransferSite &site);

} // namespace TransferSessionFactory
