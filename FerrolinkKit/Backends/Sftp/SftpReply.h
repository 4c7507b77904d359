#pragma once

#include "FerrolinkKit/Backends/Sftp/SftpDirEntry.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

// One reply of the server, matched to its request by id. Only the fields of its type are set.
struct SftpReply {
    uint32_t id = 0;
    uint8_t type = 0; // SftpProtocol::PacketType
    qsizetype wireSize = 0; // bytes of the packet as it came

    // Status
    uint32_t statusCode = 0;
    QString statusMessage;
    QString languageTag;
    // Handle
    QByteArray handle;
    // Data; also the raw body of an ExtendedReply
    QByteArray data;
    // Name
    QList<SftpDirEntry> names;
    // Attrs
    SftpAttributes attributes;

    bool isStatus() const;
    bool isOk() const; // a status reply with SSH_FX_OK
    bool isEof() const; // a status reply with SSH_FX_EOF
    // Throws SftpStatusError for a status reply other than SSH_FX_OK.
    void throwIfStatusError() const;
    // Throws SftpStatusError for an error status, SftpTransportError(Malformed) for any other
    // type than the one asked for (an OK status where data was expected included).
    void expect(uint8_t wanted) const;
};
