#include "FerrolinkKit/Backends/Sftp/SftpTransferCleanup.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"

namespace SftpTransferCleanup {

void abandonAndClose(SftpClient &client, const QByteArray &handle, std::chrono::milliseconds drainTimeout,
                     std::stop_token lifetime)
{
    if (!client.isUsable())
        return;
    client.abandonAll();
    try {
        client.drain(std::chrono::steady_clock::now() + drainTimeout, lifetime);
    } catch (const std::exception &) {
        client.shutdown();
        return;
    }
    try {
        client.close(handle, lifetime);
    } catch (const std::exception &) {
        // Closed or not, the transfer is over; a broken channel fails the next request anyway.
    }
}

} // namespace SftpTransferCleanup
