/*
 * Decodes the big-endian fields of one packet body, moving m_pos forward as each is read, so
 * fields must be asked for in the order they were written. The fixed-width reads check the bytes
 * left through need() before touching them, and strings and attributes are built on top of those
 * reads. A compound read that throws may leave m_pos past the parts it had already taken.
 */
#include "FerrolinkKit/Backends/Sftp/SftpPacketReader.h"

#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"

#include <QtEndian>

SftpPacketReader::SftpPacketReader(QByteArray body) : m_body(std::move(body)) {}

void SftpPacketReader::need(qsizetype count, const char *what) const
{
    if (count < 0 || count > remaining())
        throw SftpTransportError(SftpTransportError::Kind::Malformed,
                                 QStringLiteral("malformed SFTP packet: %1 runs past the end")
                                     .arg(QString::fromLatin1(what)));
}

uint8_t SftpPacketReader::u8()
{
    need(1, "a byte");
    return uint8_t(m_body.at(m_pos++));
}

uint32_t SftpPacketReader::u32()
{
    need(4, "an integer");
    const uint32_t value = qFromBigEndian<uint32_t>(m_body.constData() + m_pos);
    m_pos += 4;
    return value;
}

uint64_t SftpPacketReader::u64()
{
    need(8, "an integer");
    const uint64_t value = qFromBigEndian<uint64_t>(m_body.constData() + m_pos);
    m_pos += 8;
    return value;
}

QByteArray SftpPacketReader::string()
{
    const uint32_t length = u32();
    // Compared in 64 bits, so a claimed length of up to 4294967295 can't turn negative where
    // qsizetype is narrower. need() is then asked for one byte more than remains, which throws.
    if (qint64(length) > qint64(remaining()))
        need(qsizetype(remaining()) + 1, "a string");
    QByteArray bytes = m_body.mid(m_pos, qsizetype(length));
    m_pos += qsizetype(length);
    return bytes;
}

QByteArray SftpPacketReader::takeString()
{
    const qsizetype start = m_pos;
    const uint32_t length = u32();
    if (qint64(length) != qint64(remaining())) {
        // Not the last field, or too long: go back to the length and let string() copy it or
        // throw.
        m_pos = start;
        return string();
    }
    // Dropping the front of an array no one else holds moves its start, not its bytes.
    QByteArray bytes = std::move(m_body);
    bytes.remove(0, m_pos);
    m_body = QByteArray();
    // The body has been given away, so the reader must now stand at its end with nothing
    // remaining.
    m_pos = 0;
    return bytes;
}

QString SftpPacketReader::text()
{
    return QString::fromUtf8(string());
}

SftpAttributes SftpPacketReader::attributes()
{
    using namespace SftpProtocol;
    SftpAttributes a;
    const uint32_t flags = u32();
    // The flags alone tell which fields follow; one that isn't flagged takes no bytes and stays
    // unset.
    if (flags & AttrSize)
        a.size = u64();
    if (flags & AttrUidGid) {
        a.uid = u32();
        a.gid = u32();
    }
    if (flags & AttrPermissions)
        a.permissions = u32();
    if (flags & AttrAcModTime) {
        a.accessTime = u32();
        a.modificationTime = u32();
    }
    if (flags & AttrExtended) {
        const uint32_t count = u32();
        // Each pair takes at least 8 bytes, so a count that cannot fit is caught before looping.
        if (qint64(count) * 8 > qint64(remaining()))
            need(remaining() + 1, "the extended attributes");
        for (uint32_t i = 0; i < count; ++i) {
            QByteArray type = string();
            QByteArray data = string();
            a.extended.append({std::move(type), std::move(data)});
        }
    }
    return a;
}

QByteArray SftpPacketReader::rest()
{
    QByteArray bytes = m_body.mid(m_pos);
    m_pos = m_body.size();
    return bytes;
}
