#pragma once

#include <QByteArray>

#include <chrono>
#include <stop_token>

class SftpClient;

// What a transfer does with its open remote file when it gives up: the replies still owed are
// let go and waited for under a deadline, then the handle is closed. When they don't come in
// time the channel itself is closed, since no later reply could be trusted to match.
namespace SftpTransferCleanup {

void abandonAndClose(SftpClient &client, const QByteArray &handle, std::chrono::milliseconds drainTimeout,
                     std::stop_token lifetime);

} // namespace SftpTransferCleanup
