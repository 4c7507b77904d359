/*
 * Rethrows a captured exception so that ordinary catch clauses can sort it by type, from the
 * project's own errors down to a catch-all, and hands back a single TransferError by value.
 */
#include "FerrolinkKit/Backends/Sftp/SftpFailure.h"

#include "FerrolinkKit/Backends/Sftp/SftpStatusError.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"

namespace SftpFailure {

TransferError translate(std::exception_ptr failure, const QString &remotePath)
{
    try {
        // failure must not be null: rethrowing a null exception_ptr is undefined behaviour.
        std::rethrow_exception(failure);
    } catch (const TransferError &error) {
        return error;
    } catch (const SftpStatusError &error) {
        return TransferError::remote(error.codeName(), remotePath, error.message());
    } catch (const SftpTransportError &error) {
        if (error.kind() == SftpTransportError::Kind::Cancelled)
            return TransferError::cancelled();
        return TransferError::underlying(error.message());
    } catch (const std::exception &error) {
        return TransferError::underlying(QString::fromUtf8(error.what()));
    } catch (...) {
        return TransferError::underlying(QStringLiteral("An unknown error occurred."));
    }
}

} // namespace SftpFailure
