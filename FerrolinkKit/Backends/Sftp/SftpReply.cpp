/*
 * Sorts a reply by its type and, for a status, its code, so that callers can test the outcome or
 * have an unwanted one thrown.
 */
#include "FerrolinkKit/Backends/Sftp/SftpReply.h"

#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/Backends/Sftp/SftpStatusError.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"

bool SftpReply::isStatus() const
{
    return type == SftpProtocol::Status;
}

bool SftpReply::isOk() const
{
    return isStatus() && statusCode == SftpProtocol::Ok;
}

bool SftpReply::isEof() const
{
    return isStatus() && statusCode == SftpProtocol::Eof;
}

void SftpReply::throwIfStatusError() const
{
    if (isStatus() && statusCode != SftpProtocol::Ok)
        throw SftpStatusError(statusCode, statusMessage, languageTag);
}

void SftpReply::expect(uint8_t wanted) const
{
    // Comes first, so that a refusal keeps the server's own code and text instead of being
    // reported as an unexpected type.
    throwIfStatusError();
    if (type != wanted)
        throw SftpTransportError(SftpTransportError::Kind::Malformed,
                                 QStringLiteral("unexpected SFTP reply type %1 (expected %2) for request %3")
                                     .arg(type).arg(wanted).arg(id));
}
