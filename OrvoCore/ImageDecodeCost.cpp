#include "OrvoCore/ImageDecodeCost.h"

#include "OrvoCore/ImageUtilities.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QList>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr qint64 jpegHeadLength = 512 * 1024;
constexpr qint64 gifHeadLength = 10;
// Icon entries looked at: a directory may state thousands.
constexpr int iconEntriesRead = 64;

quint32 littleEndian(QByteArrayView bytes, qsizetype at, int width)
{
    quint32 value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

quint32 bigEndian32(QByteArrayView bytes, qsizetype at)
{
    quint32 value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// The largest picture an icon's entries hold: the size the directory states (0 for 256), and
// the size of the PNG or the bitmap each entry holds, which is what Qt's reader decodes. An
// invalid size when the directory cannot be read.
QSize iconSize(QByteArrayView icon)
{
    if (icon.size() < 6)
        return {};
    const int count = int(littleEndian(icon, 4, 2));
    int width = 0;
    int height = 0;
    for (int i = 0; i < std::min(count, iconEntriesRead); ++i) {
        const qsizetype entry = 6 + 16 * qsizetype(i);
        if (entry + 16 > icon.size())
            return {};
        const auto side = [](unsigned char b) { return b == 0 ? 256 : int(b); };
        width = std::max(width, side(static_cast<unsigned char>(icon.at(entry))));
        height = std::max(height, side(static_cast<unsigned char>(icon.at(entry + 1))));
        const qint64 offset = littleEndian(icon, entry + 12, 4);
        if (offset + 24 > icon.size())
            continue;
        const QByteArrayView held = icon.sliced(offset);
        if (held.startsWith("\x89PNG\r\n\x1A\n") && held.size() >= 24) {
            width = std::max<qint64>(width, std::min<quint32>(bigEndian32(held, 16), 1u << 30));
            height = std::max<qint64>(height, std::min<quint32>(bigEndian32(held, 20), 1u << 30));
        } else if (held.size() >= 12) {
            // A bitmap's header, its height counting the mask too.
            const qint64 w = std::abs(qint64(qint32(littleEndian(held, 4, 4))));
            const qint64 h = std::abs(qint64(qint32(littleEndian(held, 8, 4))));
            width = int(std::max<qint64>(width, std::min<qint64>(w, 1 << 30)));
            height = int(std::max<qint64>(height, std::min<qint64>(h, 1 << 30)));
        }
    }
    return count > 0 ? QSize(width, height) : QSize();
}

// What a JPEG's head says about its decode: the frame (size, progressive or not, each
// component's sampling) and the components of its first scan.
struct JpegLayout {
    bool progressive = true;
    QSize size;
    QList<QSize> sampling; // horizontal and vertical factor of each component
    int firstScanComponents = 0; // 0: no scan header in the head
};

// Reads the markers up to the first scan. Only the head of the file is looked at; a head whose
// frame header is not found there gives none.
std::optional<JpegLayout> jpegLayout(const QByteArray &head)
{
    const auto byte = [&head](qsizetype i) { return static_cast<unsigned char>(head.at(i)); };
    const auto word = [&byte](qsizetype i) { return (int(byte(i)) << 8) | byte(i + 1); };
    std::optional<JpegLayout> layout;
    qsizetype i = 2; // after SOI
    while (i + 4 <= head.size()) {
        if (byte(i) != 0xFF)
            break;
        const unsigned char marker = byte(i + 1);
        if (marker == 0xFF) { // fill byte
            ++i;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;
            continue;
        }
        const int length = word(i + 2);
        const qsizetype body = i + 4;
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (body + 6 > head.size())
                break;
            JpegLayout frame;
            frame.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            frame.size = QSize(word(body + 3), word(body + 1));
            const int components = byte(body + 5);
            for (int c = 0; c < components && body + 6 + 3 * c + 2 < head.size(); ++c) {
                const unsigned char factors = byte(body + 6 + 3 * c + 1);
                frame.sampling.append(QSize(std::max(1, factors >> 4), std::max(1, factors & 0x0F)));
            }
            layout = frame;
        } else if (marker == 0xDA) {
            if (layout && body < head.size())
                layout->firstScanComponents = byte(body);
            break;
        }
        i += 2 + length;
    }
    return layout;
}

// The libjpeg scale (1, 2, 4 or 8) for a decode at the given size, as Qt's reader picks it: the
// largest that still gives at least the size asked for.
int jpegScale(QSize stored, QSize scaled)
{
    if (!scaled.isValid() || scaled.isEmpty())
        return 1;
    const int ratio = std::min(stored.width() / scaled.width(), stored.height() / scaled.height());
    return ratio >= 8 ? 8 : ratio >= 4 ? 4 : ratio >= 2 ? 2 : 1;
}

} // namespace

ImageDecodeCost::Picture::Picture(const QString &path) : m_file(path)
{
    if (m_file.open(QIODevice::ReadOnly) && m_file.size() > 0) {
        if (const uchar *mapped = m_file.map(0, m_file.size()))
            m_view = QByteArrayView(reinterpret_cast<const char *>(mapped), m_file.size());
    }
}

QSize ImageDecodeCost::decodedSize(const QImageReader &reader, QByteArrayView picture)
{
    const QSize stated = reader.size();
    if (reader.format() == "ico" || reader.format() == "cur") {
        const QSize held = iconSize(picture);
        if (!held.isValid() || !stated.isValid())
            return held.isValid() ? held : stated;
        return QSize(std::max(stated.width(), held.width()), std::max(stated.height(), held.height()));
    }
    if (reader.format() != "gif" || !stated.isValid())
        return stated;
    if (picture.size() < gifHeadLength)
        return stated;
    const auto word = [&picture](int i) { return int(static_cast<unsigned char>(picture.at(i)))
                                                  | int(static_cast<unsigned char>(picture.at(i + 1))) << 8; };
    return QSize(std::max(stated.width(), word(6)), std::max(stated.height(), word(8)));
}

// A JPEG is decoded scaled by libjpeg, but one of several scans (progressive, or components in
// scans of their own) first gathers every coefficient of the whole picture, at full size: two
// bytes per coefficient, 64 per block of each component. Anything else is decoded whole and
// then scaled. (A drawing has its own estimate: VectorDocument.)
qint64 ImageDecodeCost::estimate(const QImageReader &reader, QByteArrayView picture, QSize stored, QSize scaled)
{
    const QSize target = scaled.isValid() ? scaled : stored;
    const qint64 targetBytes = qint64(target.width()) * target.height() * 4;
    if (reader.format() != "jpeg") {
        const int bits = QImage::toPixelFormat(reader.imageFormat()).bitsPerPixel();
        const qint64 pixelBytes = std::max(4, bits / 8);
        // An icon's picture is decoded by a reader of its own and then converted: twice.
        const int copies = reader.format() == "ico" || reader.format() == "cur" ? 2 : 1;
        return copies * qint64(stored.width()) * stored.height() * pixelBytes + 2 * targetBytes;
    }
    const QByteArray head = picture.first(std::min<qsizetype>(picture.size(), jpegHeadLength)).toByteArray();
    const int scale = jpegScale(stored, scaled);
    const qint64 outputBytes =
        qint64((stored.width() + scale - 1) / scale) * ((stored.height() + scale - 1) / scale) * 4 + 2 * targetBytes;
    // Row buffers of a decode in one pass.
    const qint64 rowBytes = qint64(stored.width()) * 64;
    const std::optional<JpegLayout> layout = jpegLayout(head);
    // Without a readable head, the dearest case: three full components in several scans.
    const QList<QSize> sampling = layout && !layout->sampling.isEmpty() ? layout->sampling
                                                                         : QList<QSize>(3, QSize(1, 1));
    const bool severalScans = !layout || layout->progressive || layout->firstScanComponents < sampling.size();
    if (!severalScans)
        return outputBytes + rowBytes;
    int maxH = 1;
    int maxV = 1;
    for (const QSize &factors : sampling) {
        maxH = std::max(maxH, factors.width());
        maxV = std::max(maxV, factors.height());
    }
    const auto ceilDiv = [](qint64 a, qint64 b) { return (a + b - 1) / b; };
    qint64 blocks = 0;
    for (const QSize &factors : sampling) {
        // Blocks across and down, rounded up to whole units of the component's own sampling.
        const qint64 across = ceilDiv(ceilDiv(qint64(stored.width()) * factors.width(), maxH), 8);
        const qint64 down = ceilDiv(ceilDiv(qint64(stored.height()) * factors.height(), maxV), 8);
        blocks += ceilDiv(across, factors.width()) * factors.width() * ceilDiv(down, factors.height()) * factors.height();
    }
    return blocks * 64 * 2 + outputBytes + rowBytes;
}

std::optional<qint64> ImageDecodeCost::ofWholePicture(const QByteArray &bytes, qint64 maximumCost)
{
    QByteArray data = bytes; // the buffer only reads it
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImageReader reader(&buffer);
    if (!reader.canRead() || reader.format() == "svg" || reader.format() == "svgz")
        return std::nullopt;
    const QSize stored = decodedSize(reader, bytes);
    if (!stored.isValid() || stored.isEmpty()
        || qint64(stored.width()) * stored.height() > ImageUtilities::maximumDecodedPixels
        || jpegBlockPasses(reader, bytes) > maximumJpegBlockPasses)
        return std::nullopt;
    // Made ready to draw: a copy converted to the painter's format, as large as the picture.
    const qint64 cost = estimate(reader, bytes, stored, QSize());
    if (cost > maximumCost)
        return std::nullopt;
    return cost;
}

qint64 ImageDecodeCost::jpegBlockPasses(const QImageReader &reader, QByteArrayView picture)
{
    if (reader.format() != "jpeg")
        return 0;
    const qsizetype size = picture.size();
    const auto byte = [&picture](qsizetype i) { return static_cast<unsigned char>(picture.at(i)); };
    const auto word = [&byte](qsizetype i) { return (int(byte(i)) << 8) | byte(i + 1); };
    const auto ceilDiv = [](qint64 a, qint64 b) { return (a + b - 1) / b; };
    // Each component's identifier and blocks, from the frame header.
    QList<std::pair<int, qint64>> components;
    qint64 passes = 0;
    qsizetype i = 2; // after SOI
    while (i + 4 <= size) {
        if (byte(i) != 0xFF) {
            ++i; // stray bytes between segments, which libjpeg skips too
            continue;
        }
        const unsigned char marker = byte(i + 1);
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        if (marker == 0xD9)
            break;
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;
            continue;
        }
        const int length = word(i + 2);
        const qsizetype body = i + 4;
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC && body + 6 <= size) {
            const qint64 width = word(body + 3);
            const qint64 height = word(body + 1);
            const int count = byte(body + 5);
            QList<std::pair<int, QSize>> sampling;
            int maxH = 1;
            int maxV = 1;
            for (int c = 0; c < count && body + 6 + 3 * c + 2 < size; ++c) {
                const unsigned char factors = byte(body + 6 + 3 * c + 1);
                const QSize f(std::max(1, factors >> 4), std::max(1, factors & 0x0F));
                maxH = std::max(maxH, f.width());
                maxV = std::max(maxV, f.height());
                sampling.append({byte(body + 6 + 3 * c), f});
            }
            components.clear();
            for (const auto &[id, f] : sampling) {
                const qint64 across = ceilDiv(ceilDiv(width * f.width(), maxH), 8);
                const qint64 down = ceilDiv(ceilDiv(height * f.height(), maxV), 8);
                components.append({id, across * down});
            }
        } else if (marker == 0xDA && body < size) {
            const int count = byte(body);
            for (int c = 0; c < count && body + 1 + 2 * c < size; ++c) {
                for (const auto &[id, blocks] : std::as_const(components)) {
                    if (id == byte(body + 1 + 2 * c)) {
                        passes += blocks;
                        break;
                    }
                }
            }
            // The scan's data runs to the next marker that is not a stuffed byte or a restart.
            qsizetype at = i + 2 + length;
            while (at + 1 < size) {
                const void *found = std::memchr(picture.data() + at, 0xFF, size_t(size - at - 1));
                if (!found) {
                    at = size;
                    break;
                }
                at = static_cast<const char *>(found) - picture.data();
                const unsigned char next = byte(at + 1);
                if (next == 0x00 || next == 0xFF || (next >= 0xD0 && next <= 0xD7)) {
                    at += next == 0xFF ? 1 : 2;
                    continue;
                }
                break;
            }
            i = at;
            continue;
        }
        i += 2 + length;
    }
    return passes;
}
