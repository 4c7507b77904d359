#pragma once

#include "FerrolinkKit/TransferError.h"

// A refusal of a server's identity of the given kind (hostKeyChanged, hostKeyUnverifiable or
// hostKeyRevoked), with made-up keys, for the tests of what handles or shows such refusals.
inline TransferError identityRefusal(TransferError::Kind kind, const QString &host = QStringLiteral("files.example.test"))
{
    const SshHostKey presented {QStringLiteral("ssh-ed25519"), "AAAAnew", QStringLiteral("SHA256:new")};
    const SshHostKey known {QStringLiteral("ssh-ed25519"), "AAAAold", QStringLiteral("SHA256:old")};
    switch (kind) {
    case TransferError::Kind::HostKeyChanged:
        return TransferError::hostKeyChanged(host, 22, presented, known);
    case TransferError::Kind::HostKeyRevoked:
        return TransferError::hostKeyRevoked(host, 22, presented, QStringLiteral("line 3 of /x/known_hosts"));
    default:
        return TransferError::hostKeyUnverifiable(host, 22, presented, QStringLiteral("/x/known_hosts isn't a regular file."));
    }
}
