/*
 * Maps each protocol to its text, port and abilities; parsing reuses the text written out, so both
 * directions agree.
 */
#include "FerrolinkKit/TransferProtocolKind.h"

namespace TransferProtocolKinds {

QList<TransferProtocolKind> allCases()
{
    return {TransferProtocolKind::Sftp, TransferProtocolKind::Ftp};
}

QString toString(TransferProtocolKind kind)
{
    switch (kind) {
    case TransferProtocolKind::Sftp:
        return QStringLiteral("SFTP");
    case TransferProtocolKind::Ftp:
        return QStringLiteral("FTP");
    }
    // Reached only by a value outside the enumerators, since both cases return above.
    return QStringLiteral("SFTP");
}

std::optional<TransferProtocolKind> fromString(const QString &text)
{
    // Compares against toString of each listed kind, so a kind missing from allCases never parses.
    for (TransferProtocolKind kind : allCases()) {
        if (toString(kind) == text)
            return kind;
    }
    return std::nullopt;
}

QString displayName(TransferProtocolKind kind)
{
    return toString(kind);
}

qint64 defaultPort(TransferProtocolKind kind)
{
    return kind == TransferProtocolKind::Ftp ? 21 : 22;
}

bool isImplemented(TransferProtocolKind kind)
{
    return kind == TransferProtocolKind::Sftp;
}

bool supportsKeyAuth(TransferProtocolKind kind)
{
    return kind == TransferProtocolKind::Sftp;
}

} // namespace TransferProtocolKinds
