#pragma once

#include "FerrolinkKit/Backends/Sftp/SftpAttributes.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// Reads the fields of one packet body. Every read checks the bytes that remain; a field that
// runs past the end throws SftpTransportError(Malformed), whatever length the field claims.
class SftpPacketReader {
public:
    explicit SftpPacketReader(QByteArray body);

    uint8_t u8();
    uint32_t u32();
    uint64_t u64();
    QByteArray string();
    // The next string, which must end the body: taken out of it without a copy.
    QByteArray takeString();
    QString text(); // a string read as UTF-8
    SftpAttributes attributes();
    QByteArray rest(); // whatever is left

    qsizetype remaining() const { return m_body.size() - m_pos; }
    bool atEnd() const { return remaining() == 0; }

private:
    void need(qsizetype count, const char *what) const;

    QByteArray m_body;
    qsizetype m_pos = 0;
};
