#pragma once

#include "FerrolinkKit/Backends/Sftp/SftpAttributes.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// Builds one SFTP packet: the length prefix is filled in by finish().
class SftpPacketWriter {
public:
    explicit SftpPacketWriter(uint8_t type);

    SftpPacketWriter &u8(uint8_t value);
    SftpPacketWriter &u32(uint32_t value);
    SftpPacketWriter &u64(uint64_t value);
    SftpPacketWriter &string(const QByteArray &bytes);
    SftpPacketWriter &string(const QString &text); // UTF-8
    SftpPacketWriter &string(const char *bytes, qsizetype length);
    // uid/gid and the two times go out only as complete pairs.
    SftpPacketWriter &attributes(const SftpAttributes &attributes);

    // The whole packet, length prefix included.
    QByteArray finish();

private:
    QByteArray m_bytes;
};
