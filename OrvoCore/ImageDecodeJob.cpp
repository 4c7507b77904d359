/*
 * Turns jobs and results into flat byte strings and back, and moves such strings over a socket.
 * jobBody with readJob, and resultHead with readResultHead, are pairs that must keep the same
 * fields in the same order and widths, since nothing in the bytes tells one field from the next.
 * Pixels stay out of a result's head: resultHead gives their count, and readResultHead builds an
 * image of the same layout for its caller to fill. Reader remembers a failure, so a run of fields
 * can be read first and ok() asked afterwards.
 */
#include "OrvoCore/ImageDecodeJob.h"

#include "OrvoCore/ImageDecodeBudget.h"
#include "OrvoCore/ImageUtilities.h"

#include <QColorSpace>
#include <QtEndian>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

// A thumbnail without maxPixelSize is decoded at full size, so it falls under the larger limit
// with the other kinds.
qint64 ImageDecodeJob::maximumCost() const
{
    // A full picture may take the whole budget; a thumbnail only what a thumbnail ever should.
    return kind == Kind::Thumbnail && maxPixelSize ? ImageUtilities::maximumThumbnailDecodeBytes
                                                   : ImageDecodeBudget::sharedBytes;
}

namespace ImageDecodeWire {

void Writer::u32(quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    m_bytes.append(b, 4);
}

void Writer::u64(quint64 v)
{
    char b[8];
    qToLittleEndian(v, b);
    m_bytes.append(b, 8);
}

void Writer::f64(double v)
{
    // The bit pattern passes through an integer to get the same byte order as the other fields.
    // NaN and infinity cross unchanged, so readers must check for them.
    quint64 bits = 0;
    std::memcpy(&bits, &v, 8);
    u64(bits);
}

void Writer::bytes(const QByteArray &b)
{
    // The length goes first, in 8 bytes: "abc" takes 11 bytes, an empty array 8.
    u64(quint64(b.size()));
    m_bytes.append(b);
}

const char *Reader::take(qsizetype n)
{
    // A failure sticks: once m_ok is false each later read fails too, and m_at stays where it was.
    // The remainder is compared instead of m_at + n, which could overflow for a huge n. With 10
    // bytes and m_at at 8, a take of 4 fails because 2 < 4.
    if (!m_ok || n < 0 || m_bytes.size() - m_at < n) {
        m_ok = false;
        return nullptr;
    }
    const char *at = m_bytes.constData() + m_at;
    m_at += n;
    return at;
}

quint8 Reader::u8()
{
    const char *b = take(1);
    return b ? quint8(*b) : 0;
}

quint32 Reader::u32()
{
    const char *b = take(4);
    return b ? qFromLittleEndian<quint32>(b) : 0;
}

quint64 Reader::u64()
{
    const char *b = take(8);
    return b ? qFromLittleEndian<quint64>(b) : 0;
}

double Reader::f64()
{
    const quint64 bits = u64();
    double v = 0;
    std::memcpy(&v, &bits, 8);
    return v;
}

QByteArray Reader::bytes(quint64 limit)
{
    const quint64 length = u64();
    // The limit is checked while the length is still unsigned, so a huge value cannot turn
    // negative in the cast below. Empty data and a failure both return an empty array; ok() tells
    // them apart.
    if (length > limit) {
        m_ok = false;
        return {};
    }
    const char *b = take(qsizetype(length));
    return b ? QByteArray(b, qsizetype(length)) : QByteArray();
}

QByteArray jobBody(const ImageDecodeJob &job, quint64 processorMs, quint64 memoryBytes)
{
    Writer w;
    w.u8(quint8(job.kind));
    // The flag keeps "no size" apart from a size of 0. The number is written either way, so the
    // fields after it keep their places.
    w.u8(job.maxPixelSize ? 1 : 0);
    w.u32(quint32(job.maxPixelSize.value_or(0)));
    w.u64(processorMs);
    w.u64(memoryBytes);
    w.bytes(job.path.toUtf8());
    w.bytes(job.bytes);
    return w.data();
}

std::optional<ImageDecodeJob> readJob(const QByteArray &body, quint64 *processorMs, quint64 *memoryBytes)
{
    Reader r(body);
    ImageDecodeJob job;
    const quint8 kind = r.u8();
    const bool sized = r.u8() != 0;
    const int maxPixelSize = int(r.u32());
    *processorMs = r.u64();
    *memoryBytes = r.u64();
    job.path = QString::fromUtf8(r.bytes(maximumBody));
    job.bytes = r.bytes(maximumBody);
    // The kind is compared as a plain number before it becomes an enum value. Readable is the last
    // kind, so one added after it is refused until this bound moves.
    if (!r.ok() || kind > quint8(ImageDecodeJob::Kind::Readable))
        return std::nullopt;
    job.kind = ImageDecodeJob::Kind(kind);
    if (sized)
        job.maxPixelSize = maxPixelSize;
    return job;
}

QByteArray resultHead(const ImageDecodeResult &result, quint64 *pixelBytes)
{
    Writer w;
    *pixelBytes = 0;
    w.u8(result.readable ? 1 : 0);
    w.u8(result.size ? 1 : 0);
    w.f64(result.size ? result.size->width() : 0);
    w.f64(result.size ? result.size->height() : 0);
    w.u8(result.image ? 1 : 0);
    if (result.image) {
        const QImage &image = *result.image;
        w.u32(quint32(image.width()));
        w.u32(quint32(image.height()));
        w.u32(quint32(image.format()));
        // Sent so that the reader can tell whether its own image pads lines alike. An RGB888
        // picture 3 pixels wide has 9 bytes of colour in a line of 12.
        w.u64(quint64(image.bytesPerLine()));
        w.u32(quint32(image.dotsPerMeterX()));
        w.u32(quint32(image.dotsPerMeterY()));
        w.f64(image.devicePixelRatio());
        const QList<QRgb> colours = image.colorTable();
        w.u32(quint32(colours.size()));
        for (const QRgb colour : colours)
            w.u32(colour);
        // An empty profile stands for no valid colour space, and the reader then sets none.
        w.bytes(image.colorSpace().isValid() ? image.colorSpace().iccProfile() : QByteArray());
        *pixelBytes = quint64(image.sizeInBytes());
        w.u64(*pixelBytes);
    }
    return w.data();
}

std::optional<ImageDecodeResult> readResultHead(const QByteArray &body, qint64 maximumBytes, quint64 *pixelBytes)
{
    Reader r(body);
    ImageDecodeResult result;
    *pixelBytes = 0;
    result.readable = r.u8() != 0;
    const bool sized = r.u8() != 0;
    const double width = r.f64();
    const double height = r.f64();
    if (sized)
        result.size = QSizeF(width, height);
    if (r.u8() != 0) {
        const int w = int(r.u32());
        const int h = int(r.u32());
        const quint32 format = r.u32();
        const quint64 bytesPerLine = r.u64();
        const int dpmX = int(r.u32());
        const int dpmY = int(r.u32());
        const double ratio = r.f64();
        const quint32 colours = r.u32();
        // Checked before the counts are used: colours bounds the loop below, and a width or height
        // too large for an int has become negative and is refused.
        if (!r.ok() || colours > 256 || format == QImage::Format_Invalid || format >= QImage::NImageFormats || w <= 0
            || h <= 0)
            return std::nullopt;
        QList<QRgb> table;
        for (quint32 i = 0; i < colours; ++i)
            table.append(r.u32());
        const QByteArray icc = r.bytes(16 * 1024 * 1024);
        *pixelBytes = r.u64();
        // What the worker says the picture holds must be what such a picture holds, and no more
        // than the job may cost: it is allocated here before the pixels are read.
        if (!r.ok() || qint64(*pixelBytes) > maximumBytes || bytesPerLine * quint64(h) != *pixelBytes)
            return std::nullopt;
        QImage image(w, h, QImage::Format(format));
        // Pixels arrive as one block across all lines, so a different line length would shear the
        // picture. The image is null when its memory could not be had.
        if (image.isNull() || quint64(image.bytesPerLine()) != bytesPerLine)
            return std::nullopt;
        image.setColorTable(table);
        image.setDotsPerMeterX(dpmX);
        image.setDotsPerMeterY(dpmY);
        if (ratio > 0 && std::isfinite(ratio))
            image.setDevicePixelRatio(ratio);
        if (!icc.isEmpty())
            image.setColorSpace(QColorSpace::fromIccProfile(icc));
        result.image = std::move(image);
    }
    // Covers a result without a picture, whose flags and size have not been checked yet.
    if (!r.ok())
        return std::nullopt;
    return result;
}

bool writeAll(int fd, const char *data, qint64 length)
{
    while (length > 0) {
        // A send may take less than it was given, so the loop moves on by what was taken.
        // MSG_NOSIGNAL turns a closed peer into an error return.
        const ssize_t n = ::send(fd, data, size_t(std::min<qint64>(length, 1 << 20)), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= n;
    }
    return true;
}

bool readAll(int fd, char *data, qint64 length)
{
    while (length > 0) {
        const ssize_t n = ::read(fd, data, size_t(std::min<qint64>(length, 1 << 20)));
        if (n < 0 && errno == EINTR)
            continue;
        // The end of the stream is a failure even after some bytes came, and data is then partly
        // filled. There is no time limit here.
        if (n <= 0)
            return false;
        data += n;
        length -= n;
    }
    return true;
}

bool writeMessage(int fd, Type type, const QByteArray &body, quint64 extraLength)
{
    Header header;
    header.type = quint32(type);
    // The length counts bytes the caller still has to send: a body of 208 with 1000 to follow
    // announces 1208. If they do not follow at once, the other side takes the next header for part
    // of this message.
    header.length = quint64(body.size()) + extraLength;
    return writeAll(fd, reinterpret_cast<const char *>(&header), sizeof header) && writeAll(fd, body.constData(), body.size());
}

} // namespace ImageDecodeWire
