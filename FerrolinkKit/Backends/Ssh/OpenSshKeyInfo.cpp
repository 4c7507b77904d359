/*
 * Tells a private key's type and whether it is encrypted from OpenSSH's PEM-like text, without a
 * passphrase. The text between the markers is decoded into one blob, which is walked field by
 * field only as far as the first public key; the type is read from inside that key. Text that
 * fails a step gives nullopt.
 */
#include "FerrolinkKit/Backends/Ssh/OpenSshKeyInfo.h"

#include <QByteArray>
#include <QList>
#include <QtEndian>

namespace {

// A bounds-checked walk over the key blob.
class BlobReader {
public:
    explicit BlobReader(const QByteArray &bytes) : m_bytes(bytes) {}
    bool u32(uint32_t &value)
    {
        if (m_bytes.size() - m_pos < 4)
            return false;
        value = qFromBigEndian<uint32_t>(m_bytes.constData() + m_pos);
        m_pos += 4;
        return true;
    }
    bool string(QByteArray &out)
    {
        uint32_t length = 0;
        // Compared as 64-bit against the bytes left, so a huge length fails here before the cast
        // or the advance.
        if (!u32(length) || qint64(length) > qint64(m_bytes.size() - m_pos))
            return false;
        out = m_bytes.mid(m_pos, qsizetype(length));
        m_pos += qsizetype(length);
        return true;
    }
    bool magic(const QByteArray &expected)
    {
        if (!m_bytes.mid(m_pos).startsWith(expected))
            return false;
        m_pos += expected.size();
        return true;
    }

private:
    // A reference, not a copy: the array must outlive the reader.
    const QByteArray &m_bytes;
    qsizetype m_pos = 0;
};

} // namespace

std::optional<OpenSshKeyInfo> OpenSshKeyInfo::read(const QString &text)
{
    const qsizetype begin = text.indexOf(QLatin1String(beginMarker));
    if (begin < 0)
        return std::nullopt;
    const qsizetype bodyStart = begin + qsizetype(qstrlen(beginMarker));
    const qsizetype end = text.indexOf(QLatin1String(endMarker), bodyStart);
    if (end < 0)
        return std::nullopt;
    QByteArray base64;
    for (const QChar c : QStringView(text).mid(bodyStart, end - bodyStart)) {
        // A non-ASCII character becomes '!', which is not base64, so decoding fails instead of a
        // narrowed character passing as a digit.
        if (!c.isSpace())
            base64.append(char(c.unicode() < 128 ? c.unicode() : '!'));
    }
    const auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const QByteArray blob = *decoded;
    BlobReader r(blob);
    QByteArray cipher, kdf, kdfOptions, publicKey;
    uint32_t keyCount = 0;
    // 15 counts the literal's terminating NUL, which belongs to the magic. The reads must keep
    // this order, as each starts where the last ended.
    if (!r.magic(QByteArray("openssh-key-v1", 15)) || !r.string(cipher) || !r.string(kdf)
        || !r.string(kdfOptions) || !r.u32(keyCount) || keyCount < 1 || !r.string(publicKey))
        return std::nullopt;
    QByteArray type;
    BlobReader pub(publicKey);
    if (!pub.string(type))
        return std::nullopt;
    static const QList<QByteArray> known = {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256",
                                            "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};
    if (!known.contains(type))
        return std::nullopt;
    OpenSshKeyInfo info;
    info.keyType = QString::fromLatin1(type);
    info.encrypted = cipher != "none";
    return info;
}
