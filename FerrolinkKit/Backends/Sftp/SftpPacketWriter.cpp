/*
 * Builds a packet by appending big-endian fields to one growing byte array, each call returning
 * the writer so that calls chain. The constructor puts down a zero length and the type, callers
 * add the fields in wire order, and finish() writes the true length over the zero and gives the
 * array away, so it must come last.
 */
#include "FerrolinkKit/Backends/Sftp/SftpPacketWriter.h"

#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/RemoteName.h"

#include <QtEndian>

SftpPacketWriter::SftpPacketWriter(uint8_t type)
{
    m_bytes.reserve(64);
    u32(0);
    u8(type);
}

SftpPacketWriter &SftpPacketWriter::u8(uint8_t value)
{
    m_bytes.append(char(value));
    return *this;
}

SftpPacketWriter &SftpPacketWriter::u32(uint32_t value)
{
    char raw[4];
    qToBigEndian(value, raw);
    m_bytes.append(raw, 4);
    return *this;
}

SftpPacketWriter &SftpPacketWriter::u64(uint64_t value)
{
    char raw[8];
    qToBigEndian(value, raw);
    m_bytes.append(raw, 8);
    return *this;
}

SftpPacketWriter &SftpPacketWriter::string(const char *bytes, qsizetype length)
{
    u32(uint32_t(length));
    m_bytes.append(bytes, length);
    return *this;
}

SftpPacketWriter &SftpPacketWriter::string(const QByteArray &bytes)
{
    return string(bytes.constData(), bytes.size());
}

SftpPacketWriter &SftpPacketWriter::string(const QString &text)
{
    return string(RemoteName::toBytes(text));
}

SftpPacketWriter &SftpPacketWriter::attributes(const SftpAttributes &a)
{
    using namespace SftpProtocol;
    // One flag covers both ids, so a uid without a gid can't be expressed and is left out.
    const bool ids = a.uid && a.gid;
    const bool times = a.accessTime && a.modificationTime;
    uint32_t flags = 0;
    if (a.size)
        flags |= AttrSize;
    if (ids)
        flags |= AttrUidGid;
    if (a.permissions)
        flags |= AttrPermissions;
    if (times)
        flags |= AttrAcModTime;
    if (!a.extended.isEmpty())
        flags |= AttrExtended;
    // The flags must agree with the fields written below, in this order, since a reader has
    // nothing else to find them by.
    u32(flags);
    if (a.size)
        u64(*a.size);
    if (ids)
        u32(*a.uid).u32(*a.gid);
    if (a.permissions)
        u32(*a.permissions);
    if (times)
        u32(*a.accessTime).u32(*a.modificationTime);
    if (!a.extended.isEmpty()) {
        u32(uint32_t(a.extended.size()));
        for (const auto &pair : a.extended)
            string(pair.first).string(pair.second);
    }
    return *this;
}

QByteArray SftpPacketWriter::finish()
{
    // The length leaves out its own 4 bytes: a type and one u32 make 9 bytes and a length of 5.
    qToBigEndian(uint32_t(m_bytes.size() - 4), m_bytes.data());
    return std::move(m_bytes);
}
