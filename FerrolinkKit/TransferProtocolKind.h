#pragma once

#include <QList>
#include <QString>

#include <optional>

// The protocol a site speaks. The stored text is also the display text and the identity.
enum class TransferProtocolKind {
    Sftp,
    Ftp,
};

namespace TransferProtocolKinds {

// In the order the site editor offers them.
QList<TransferProtocolKind> allCases();

// "SFTP" or "FTP".
QString toString(TransferProtocolKind kind);
// Exact, case-sensitive: "SFTP" converts, "sftp" does not.
std::optional<TransferProtocolKind> fromString(const QString &text);

QString displayName(TransferProtocolKind kind);
qint64 defaultPort(TransferProtocolKind kind);
bool isImplemented(TransferProtocolKind kind);
bool supportsKeyAuth(TransferProtocolKind kind);

} // namespace TransferProtocolKinds
