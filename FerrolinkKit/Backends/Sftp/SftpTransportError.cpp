/*
 * Keeps the message as UTF-8 in what(), from which message() decodes it again.
 */
#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"

SftpTransportError::SftpTransportError(Kind kind, const QString &message)
    : std::runtime_error(message.toStdString()), m_kind(kind)
{
}
