#include "OrvoCore/ImageDecodeCost.h"

#include "OrvoCore/ImageUtilities.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QList>

#include <algorithm>

namespace {

constexpr qint64 jpegHeadLength = 512 * 1024;
constexpr qint64 gifHeadLength = 10;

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

qint64 ImageDecodeCost::headLength(const QImageReader &reader)
{
    if (reader.format() == "jpeg")
        return jpegHeadLength;
    if (reader.format() == "gif")
        return gifHeadLength;
    return 0;
}

QSize ImageDecodeCost::decodedSize(const QImageReader &reader, const QByteArray &head)
{
    const QSize stated = reader.size();
    if (reader.format() != "gif" || !stated.isValid())
        return stated;
    if (head.size() < gifHeadLength)
        return stated;
    const auto word = [&head](int i) { return int(static_cast<unsigned char>(head.at(i)))
                                               | int(static_cast<unsigned char>(head.at(i + 1))) << 8; };
    return QSize(std::max(stated.width(), word(6)), std::max(stated.height(), word(8)));
}

// A JPEG is decoded scaled by libjpeg, but one of several scans (progressive, or components in
// scans of their own) first gathers every coefficient of the whole picture, at full size: two
// bytes per coefficient, 64 per block of each component. Anything else is decoded whole and
// then scaled. (A drawing has its own estimate: VectorDocument.)
qint64 ImageDecodeCost::estimate(const QImageReader &reader, const QByteArray &head, QSize stored, QSize scaled)
{
    const QSize target = scaled.isValid() ? scaled : stored;
    const qint64 targetBytes = qint64(target.width()) * target.height() * 4;
    if (reader.format() != "jpeg") {
        const int bits = QImage::toPixelFormat(reader.imageFormat()).bitsPerPixel();
        const qint64 pixelBytes = std::max(4, bits / 8);
        return qint64(stored.width()) * stored.height() * pixelBytes + 2 * targetBytes;
    }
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
    const QByteArray head = bytes.left(headLength(reader));
    const QSize stored = decodedSize(reader, head);
    if (!stored.isValid() || stored.isEmpty()
        || qint64(stored.width()) * stored.height() > ImageUtilities::maximumDecodedPixels)
        return std::nullopt;
    // Made ready to draw: a copy converted to the painter's format, as large as the picture.
    const qint64 cost = estimate(reader, head, stored, QSize());
    if (cost > maximumCost)
        return std::nullopt;
    return cost;
}
