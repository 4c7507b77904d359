/*
 * Makes random secrets and converts bytes to and from base64url text. Tokens and codes draw their
 * bytes through fillRandom(), which uses the system generator unless a test source is set and
 * throws on failure, so no text is built from unfilled bytes. Tokens and MACs share one encoder,
 * while decoding is done by hand to control which padding and characters are accepted.
 */
#include "OrvoNearcast/PairingSecret.h"

#include "OrvoNearcast/NearcastError.h"

#include <QMessageAuthenticationCode>

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace PairingSecret {

namespace {

bool systemRandom(void *buffer, std::size_t size)
{
    auto *out = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop moves on by what it got until
        // the buffer is full. A call interrupted by a signal is simply repeated.
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += got;
        size -= std::size_t(got);
    }
    return true;
}

std::atomic<RandomSource> testSource{nullptr};

int base64Value(char16_t c)
{
    if (c >= u'A' && c <= u'Z')
        return c - u'A';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 26;
    if (c >= u'0' && c <= u'9')
        return c - u'0' + 52;
    if (c == u'+' || c == u'-')
        return 62;
    if (c == u'/' || c == u'_')
        return 63;
    return -1;
}

} // namespace

void fillRandom(void *buffer, std::size_t size)
{
    // Loaded once, so that the null test and the call use the same pointer even if another thread
    // exchanges the source in between.
    const RandomSource source = testSource.load();
    const bool filled = source ? source(buffer, size) : systemRandom(buffer, size);
    if (!filled) {
        // Never leave a half-made secret behind for a careless caller.
        std::memset(buffer, 0, size);
        throw NearcastError::internalFailure(QStringLiteral("The system random generator failed."));
    }
}

RandomSource exchangeRandomSourceForTesting(RandomSource source)
{
    return testSource.exchange(source);
}

QString randomToken()
{
    unsigned char bytes[32];
    fillRandom(bytes, sizeof bytes);
    return base64URLEncoded(QByteArrayView(bytes, sizeof bytes));
}

QString generateCode()
{
    quint32 value = 0;
    fillRandom(&value, sizeof value);
    return codeFromRandomValue(value);
}

QString codeFromRandomValue(quint32 value)
{
    // 1000042 leaves 42 and becomes "000042"; without the padding, codes would vary in length.
    return QStringLiteral("%1").arg(value % 1000000u, 6, 10, QLatin1Char('0'));
}

QString hmacBase64URL(const QString &message, const QString &key)
{
    return base64URLEncoded(
        QMessageAuthenticationCode::hash(message.toUtf8(), key.toUtf8(), QCryptographicHash::Sha256));
}

QString base64URLEncoded(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toBase64(QByteArray::Base64UrlEncoding
                                                            | QByteArray::OmitTrailingEquals));
}

std::optional<QByteArray> base64URLDecoded(QStringView text)
{
    // Pad to a multiple of four, then read as strict standard base64: padding only at the end,
    // at most two "=" signs.
    qsizetype length = text.size();
    qsizetype padding = 0;
    while (length > 0 && text[length - 1] == u'=') {
        --length;
        ++padding;
    }
    const qsizetype padded = (text.size() + 3) / 4 * 4;
    // Counts the "=" signs present plus those needed to reach a multiple of four. "QUI" and "QUI="
    // both come to 1 and are read; a lone "Q" needs 3 and is refused, since six bits cannot hold a
    // byte.
    padding += padded - text.size();
    if (padding > 2 || (length + padding) % 4 != 0)
        return std::nullopt;

    QByteArray out;
    out.reserve(length * 3 / 4 + 2);
    quint32 accumulator = 0;
    int bits = 0;
    for (qsizetype i = 0; i < length; ++i) {
        const int value = base64Value(text[i].unicode());
        if (value < 0)
            return std::nullopt;
        // At most 6 bits wait here before a new character adds 6 more. Older bits, already written
        // out, drop off the top of the unsigned value, so long input needs no masking here.
        accumulator = (accumulator << 6) | quint32(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.append(char((accumulator >> bits) & 0xFF));
        }
    }
    // Two or four bits may be left over and are dropped: "QUI" carries 18 bits and gives the two
    // bytes "AB". Empty text gives an empty array, not a failure.
    return out;
}

} // namespace PairingSecret
