/*
 * Maps a status code to its name through a table whose order must follow the codes from 0; a code
 * past its end, such as 11, becomes SSH_FX_11.
 */
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"

namespace SftpProtocol {

QString statusCodeName(uint32_t code)
{
    static const char *const names[] = {
        "SSH_FX_OK",          "SSH_FX_EOF",           "SSH_FX_NO_SUCH_FILE",
        "SSH_FX_PERMISSION_DENIED", "SSH_FX_FAILURE", "SSH_FX_BAD_MESSAGE",
        "SSH_FX_NO_CONNECTION", "SSH_FX_CONNECTION_LOST", "SSH_FX_OP_UNSUPPORTED",
    };
    if (code < sizeof(names) / sizeof(names[0]))
        return QString::fromLatin1(names[code]);
    return QStringLiteral("SSH_FX_%1").arg(code);
}

} // namespace SftpProtocol
