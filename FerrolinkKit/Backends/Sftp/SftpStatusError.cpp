/*
 * Joins the code's name and the server's message into the what() text.
 */
#include "FerrolinkKit/Backends/Sftp/SftpStatusError.h"

#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"

// The base is initialised before the members, so message is read here before it is moved from.
SftpStatusError::SftpStatusError(uint32_t code, QString message, QString languageTag)
    : std::runtime_error((SftpProtocol::statusCodeName(code) + QStringLiteral(": ") + message)
                             .toStdString()),
      m_code(code),
      m_message(std::move(message)),
      m_languageTag(std::move(languageTag))
{
}

QString SftpStatusError::codeName() const
{
    return SftpProtocol::statusCodeName(m_code);
}
