#pragma once

#include "FerrolinkKit/TransferError.h"

#include <QString>

#include <exception>

// Turns whatever a remote operation threw into the TransferError it reports: a status reply
// names its code, the given path and the server's message; a TransferError passes unchanged;
// a cancelled wait is `cancelled`; anything else is `underlying` with its text.
namespace SftpFailure {

TransferError translate(std::exception_ptr failure, const QString &remotePath);

} // namespace SftpFailure
