#include "OrvoCore/ImageUtilities.h"

#include "OrvoCore/ImageDecodeBudget.h"
#include "OrvoCore/VectorDocument.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

namespace ImageUtilities {
namespace {

const QString rawRootType = QStringLiteral("image/x-dcraw");

bool isImageType(const QMimeType &type)
{
    const QString image = QStringLiteral("image/");
    if (type.name().startsWith(image))
        return true;
    const QStringList ancestors = type.allAncestors();
    for (const QString &ancestor : ancestors) {
        if (ancestor.startsWith(image))
            return true;
    }
    return false;
}

bool isRawType(const QMimeType &type)
{
    return type.isValid() && type.inherits(rawRootType);
}

// One opened image: either bytes (or a file) that Qt decodes itself, or the largest preview
// embedded in a camera-raw file, with the raw file's own orientation and size.
struct Source {
    QString path;
    QByteArray bytes;
    bool raw = false;
    int orientation = 1;
    std::optional<QSize> storedSize;

    std::unique_ptr<QImageReader> reader() const
    {
        std::unique_ptr<QImageReader> r;
        if (!path.isEmpty()) {
            r = std::make_unique<QImageReader>(path);
        } else {
            auto buffer = std::make_unique<QBuffer>();
            buffer->setData(bytes);
            buffer->open(QIODevice::ReadOnly);
            r = std::make_unique<QImageReader>(buffer.get());
            // The reader does not own its device; tie the buffer's life to it.
            buffers.push_back(std::move(buffer));
        }
        r->setAutoTransform(false);
        return r;
    }

    mutable std::vector<std::unique_ptr<QBuffer>> buffers;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void initialiseExiv2Once()
{
    // Exiv2's XMP parser must be set up before more than one thread reads metadata.
    static std::once_flag once;
    std::call_once(once, [] { Exiv2::XmpParser::initialize(); });
}

// The camera-raw containers whose previews are read. Exiv2 also parses video and ISO media
// files, and a damaged one can keep its parser busy for good: those are never handed to it.
bool isRawContainer(int exiv2Type)
{
    switch (exiv2Type) {
    case Exiv2::ImageType::cr2:
    case Exiv2::ImageType::crw:
    case Exiv2::ImageType::tiff: // DNG, NEF, ARW, PEF, SRW and other TIFF-based raws
    case Exiv2::ImageType::mrw:
    case Exiv2::ImageType::orf:
    case Exiv2::ImageType::raf:
    case Exiv2::ImageType::rw2:
        return true;
    default:
        return false;
    }
}

// Reads the largest embedded preview of a file Qt cannot decode (camera-raw formats).
std::optional<Source> openRawPreview(const QString &path, const QByteArray &data)
{
    initialiseExiv2Once();
    try {
        const int type = path.isEmpty()
            ? Exiv2::ImageFactory::getType(reinterpret_cast<const Exiv2::byte *>(data.constData()),
                                           static_cast<long>(data.size()))
            : Exiv2::ImageFactory::getType(std::string(QFile::encodeName(path).constData()));
        if (!isRawContainer(type))
            return std::nullopt;
        Exiv2::Image::AutoPtr image = path.isEmpty()
            ? Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(data.constData()),
                                        static_cast<long>(data.size()))
            : Exiv2::ImageFactory::open(std::string(QFile::encodeName(path).constData()));
        if (!image.get())
            return std::nullopt;
        image->readMetadata();
        Exiv2::PreviewManager previews(*image);
        const Exiv2::PreviewPropertiesList list = previews.getPreviewProperties();
        if (list.empty())
            return std::nullopt;
        const Exiv2::PreviewImage preview = previews.getPreviewImage(list.back());
        Source source;
        source.raw = true;
        source.bytes = QByteArray(reinterpret_cast<const char *>(preview.pData()),
                                  static_cast<qsizetype>(preview.size()));
        const Exiv2::ExifData &exif = image->exifData();
        const auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (orientation != exif.end() && orientation->count() > 0) {
            const long value = orientation->toLong();
            if (value >= 1 && value <= 8)
                source.orientation = static_cast<int>(value);
        }
        if (image->pixelWidth() > 0 && image->pixelHeight() > 0)
            source.storedSize = QSize(static_cast<int>(image->pixelWidth()), static_cast<int>(image->pixelHeight()));
        QBuffer check(&source.bytes);
        check.open(QIODevice::ReadOnly);
        if (!QImageReader(&check).canRead())
            return std::nullopt;
        return source;
    } catch (...) {
        // Malformed or unsupported metadata: treat as no image.
        return std::nullopt;
    }
}

#pragma GCC diagnostic pop

std::optional<Source> openFile(const QString &path)
{
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    {
        QImageReader probe(path);
        if (probe.canRead()) {
            Source source;
            source.path = path;
            return source;
        }
    }
    // Only files that are camera-raw by content and name go to the metadata reader.
    if (!isRawType(QMimeDatabase().mimeTypeForFile(path)))
        return std::nullopt;
    return openRawPreview(path, {});
}

std::optional<Source> openData(const QByteArray &data)
{
    if (data.isEmpty())
        return std::nullopt;
    {
        QBuffer buffer;
        buffer.setData(data);
        buffer.open(QIODevice::ReadOnly);
        if (QImageReader(&buffer).canRead()) {
            Source source;
            source.bytes = data;
            return source;
        }
    }
    return openRawPreview({}, data);
}

std::optional<Source> openUrl(const QUrl &url)
{
    if (!url.isLocalFile())
        return std::nullopt;
    return openFile(url.toLocalFile());
}

int readerOrientation(const QImageReader &reader)
{
    const QImageIOHandler::Transformations t = reader.transformation();
    using T = QImageIOHandler;
    if (t == T::TransformationNone) return 1;
    if (t == T::TransformationMirror) return 2;
    if (t == T::TransformationRotate180) return 3;
    if (t == T::TransformationFlip) return 4;
    if (t == T::TransformationFlipAndRotate90) return 5;
    if (t == T::TransformationRotate90) return 6;
    if (t == T::TransformationMirrorAndRotate90) return 7;
    if (t == T::TransformationRotate270) return 8;
    return 1;
}

bool isVectorDocument(const QImageReader &reader)
{
    return reader.format() == "svg" || reader.format() == "svgz";
}

// The first bytes of the picture.
QByteArray head(const Source &source, qint64 length)
{
    if (!source.path.isEmpty()) {
        QFile file(source.path);
        return file.open(QIODevice::ReadOnly) ? file.read(length) : QByteArray();
    }
    return source.bytes.left(length);
}

// The size a decode of image 0 allocates. Qt's GIF reader states the first frame's size but
// decodes onto the whole logical screen, which the header gives: a 4 × 4 frame on a screen of
// 4000 × 3000 takes 48 MB.
QSize decodedSize(const QImageReader &reader, const Source &source)
{
    const QSize stated = reader.size();
    if (reader.format() != "gif" || !stated.isValid())
        return stated;
    const QByteArray screen = head(source, 10);
    if (screen.size() < 10)
        return stated;
    const auto word = [&screen](int i) { return int(static_cast<unsigned char>(screen.at(i)))
                                                 | int(static_cast<unsigned char>(screen.at(i + 1))) << 8; };
    return QSize(std::max(stated.width(), word(6)), std::max(stated.height(), word(8)));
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
std::optional<JpegLayout> jpegLayout(const Source &source)
{
    const QByteArray head = ImageUtilities::head(source, 512 * 1024);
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

// The most memory a decode of image 0 at the given size holds at once, from the header alone.
// A JPEG is decoded scaled by libjpeg, but one of several scans (progressive, or components in
// scans of their own) first gathers every coefficient of the whole picture, at full size: two
// bytes per coefficient, 64 per block of each component. Anything else is decoded whole and
// then scaled. (A drawing has its own estimate: VectorDocument.)
qint64 decodeCost(const QImageReader &reader, const Source &source, QSize stored, QSize scaled)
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
    const std::optional<JpegLayout> layout = jpegLayout(source);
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

std::optional<QImage> readImage(const Source &source, bool oriented, std::optional<int> maxPixelSize)
{
    if (maxPixelSize && *maxPixelSize < 1)
        return std::nullopt;
    std::unique_ptr<VectorDocument> drawing; // outlives the reader that reads it
    auto reader = source.reader();
    // A thumbnail waits for its share of the budget all thumbnail decodes hold together, and
    // one that would cost more than a thumbnail ever should is not made.
    ImageDecodeBudget::Grant grant;
    const auto charge = [&grant](qint64 cost) {
        if (cost > maximumThumbnailDecodeBytes)
            return false;
        grant = ImageDecodeBudget::shared().acquire(cost);
        return bool(grant);
    };
    if (isVectorDocument(*reader)) {
        drawing = VectorDocument::read(source.path, source.bytes);
        if (!drawing)
            return std::nullopt;
        reader = drawing->reader();
        // Charged before the reader learns its size, which it does by reading it whole; the
        // thumbnail is drawn at most maxPixelSize square.
        if (maxPixelSize && !charge(drawing->decodeCost(QSize(*maxPixelSize, *maxPixelSize))))
            return std::nullopt;
    }
    const int orientation = source.raw ? source.orientation : readerOrientation(*reader);
    const QSize stored = decodedSize(*reader, source);
    if (stored.isValid() && qint64(stored.width()) * stored.height() > maximumDecodedPixels)
        return std::nullopt;
    QSize scaled;
    if (maxPixelSize && stored.isValid()) {
        const int longer = std::max(stored.width(), stored.height());
        if (longer > *maxPixelSize) {
            const double k = double(*maxPixelSize) / longer;
            scaled = QSize(std::max(1, int(std::lround(stored.width() * k))),
                           std::max(1, int(std::lround(stored.height() * k))));
            reader->setScaledSize(scaled);
        }
    }
    // A picture whose size cannot be told cannot be costed: no thumbnail (Qt states none for a
    // top-down bitmap, for one, and decodes it all the same).
    if (maxPixelSize && !drawing) {
        if (!stored.isValid() || stored.isEmpty() || !charge(decodeCost(*reader, source, stored, scaled)))
            return std::nullopt;
    }
    QImage image = reader->read();
    if (image.isNull())
        return std::nullopt;
    if (maxPixelSize && std::max(image.width(), image.height()) > *maxPixelSize)
        image = image.scaled(*maxPixelSize, *maxPixelSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (oriented)
        image = applyOrientation(image, orientation);
    return image;
}

} // namespace

QImage applyOrientation(const QImage &image, int orientation)
{
    switch (orientation) {
    case 2: return image.mirrored(true, false);
    case 3: return image.transformed(QTransform().rotate(180));
    case 4: return image.mirrored(false, true);
    case 5: return image.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6: return image.transformed(QTransform().rotate(90));
    case 7: return image.transformed(QTransform().rotate(270)).mirrored(true, false);
    case 8: return image.transformed(QTransform().rotate(270));
    default: return image;
    }
}

std::optional<QMimeType> fileContentType(const QUrl &url)
{
    if (!url.isLocalFile())
        return std::nullopt;
    const QString path = url.toLocalFile();
    QMimeDatabase db;
    const QFileInfo info(path);
    if (info.isFile() && info.isReadable()) {
        const QMimeType type = db.mimeTypeForFile(info, QMimeDatabase::MatchDefault);
        if (type.isValid() && !type.isDefault())
            return type;
    }
    const QMimeType byName = db.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (byName.isValid() && !byName.isDefault())
        return byName;
    return std::nullopt;
}

bool isRawImage(const QUrl &url)
{
    const auto type = fileContentType(url);
    return type && isRawType(*type);
}

bool isImage(const QUrl &url)
{
    const auto type = fileContentType(url);
    return type && (isImageType(*type) || isRawType(*type));
}

std::optional<QImage> thumbnail(const QUrl &url, std::optional<int> maxPixelSize)
{
    const auto source = openUrl(url);
    return source ? readImage(*source, true, maxPixelSize) : std::nullopt;
}

std::optional<QImage> thumbnail(const QByteArray &data, std::optional<int> maxPixelSize)
{
    const auto source = openData(data);
    return source ? readImage(*source, true, maxPixelSize) : std::nullopt;
}

std::optional<QImage> fullImage(const QUrl &url)
{
    const auto source = openUrl(url);
    return source ? readImage(*source, false, std::nullopt) : std::nullopt;
}

std::optional<QImage> thumbnailImage(const QUrl &url, std::optional<int> maxPixelSize)
{
    auto image = thumbnail(url, maxPixelSize);
    if (image)
        image->setDevicePixelRatio(1.0);
    return image;
}

std::optional<QSizeF> imagePixelSize(const QUrl &url)
{
    const auto source = openUrl(url);
    if (!source)
        return std::nullopt;
    if (source->raw)
        return source->storedSize ? std::optional<QSizeF>(QSizeF(*source->storedSize)) : std::nullopt;
    std::unique_ptr<VectorDocument> drawing;
    auto reader = source->reader();
    if (isVectorDocument(*reader)) {
        drawing = VectorDocument::read(source->path, source->bytes);
        if (!drawing)
            return std::nullopt;
        reader = drawing->reader();
    }
    const QSize size = reader->size();
    if (!size.isValid())
        return std::nullopt;
    return QSizeF(size);
}

std::optional<QMimeType> imageContentType(const QByteArray &data)
{
    if (!openData(data))
        return std::nullopt;
    const QMimeType type = QMimeDatabase().mimeTypeForData(data);
    if (!type.isValid() || type.isDefault())
        return std::nullopt;
    return type;
}

bool isRawImage(const QByteArray &data)
{
    const auto type = imageContentType(data);
    return type && isRawType(*type);
}

QImage makeImage(const QImage &bitmap, std::optional<QSizeF> size)
{
    QImage image = bitmap;
    image.setDevicePixelRatio(1.0);
    if (!size || image.isNull() || !(size->width() > 0) || !(size->height() > 0))
        return image;
    const double kx = image.width() / size->width();
    const double ky = image.height() / size->height();
    if (std::abs(kx - ky) <= 1e-6 * std::max(kx, ky)) {
        image.setDevicePixelRatio(kx);
        return image;
    }
    // Stretched sizes cannot be expressed by a pixel ratio: draw the pixels at that size.
    return image.scaled(size->toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

std::optional<QImage> orientedImage(const QByteArray &data)
{
    return thumbnail(data, std::nullopt);
}

QSizeF pixelSize(const QImage &image)
{
    if (image.isNull())
        return QSizeF(0, 0);
    return QSizeF(image.size());
}

std::optional<QImage> loadImage(const QUrl &url)
{
    return thumbnail(url, std::nullopt);
}

QPixmap viewImage(const QImage &image)
{
    return QPixmap::fromImage(image);
}

std::optional<QPixmap> viewImage(const QString &atPath)
{
    qsizetype start = 0;
    qsizetype end = atPath.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(atPath.at(start)))
        ++start;
    while (end > start && blank(atPath.at(end - 1)))
        --end;
    const QString path = atPath.mid(start, end - start);
    if (path.isEmpty() || !QFileInfo::exists(path))
        return std::nullopt;
    const auto image = loadImage(QUrl::fromLocalFile(path));
    if (!image)
        return std::nullopt;
    return viewImage(*image);
}

namespace {
std::optional<QByteArray> encode(const QImage &image, const char *format, int quality)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (!writer.write(image) || bytes.isEmpty())
        return std::nullopt;
    return bytes;
}
} // namespace

std::optional<QByteArray> jpegData(const QImage &image, double compressionFactor)
{
    const double factor = std::isfinite(compressionFactor) ? std::clamp(compressionFactor, 0.0, 1.0) : 1.0;
    return encode(image, "jpeg", int(std::lround(factor * 100)));
}

std::optional<QByteArray> pngData(const QImage &image)
{
    return encode(image, "png", -1);
}

QImage resized(const QImage &image, double maxDimension)
{
    const QSizeF points = image.deviceIndependentSize();
    const double longer = std::max(points.width(), points.height());
    if (image.isNull() || !(longer > 0) || !std::isfinite(maxDimension) || !(maxDimension > 0))
        return image;
    // A huge length would overflow the pixel size (1e300 gave a 1 × 1 image) or ask for
    // gigabytes; the sides are computed in doubles and stay within the cap.
    const double scale = std::min(maxDimension, double(maximumResizedDimension)) / longer;
    const auto side = [scale](double length) {
        const double scaled = std::round(length * scale);
        return int(std::clamp(scaled, 1.0, double(maximumResizedDimension)));
    };
    const QSize target(side(points.width()), side(points.height()));
    QImage result(target, QImage::Format_ARGB32_Premultiplied);
    if (result.isNull())
        return result;
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(QPointF(0, 0), QSizeF(target)), image,
                      QRectF(QPointF(0, 0), QSizeF(image.size())));
    painter.end();
    return result;
}

QPointF aspectFillOrigin(const QSizeF &imageSize, const QSizeF &targetSize)
{
    if (!(imageSize.width() > 0) || !(imageSize.height() > 0))
        return QPointF(targetSize.width() * 0.5, targetSize.height() * 0.5);
    const double scale = std::max(targetSize.width() / imageSize.width(), targetSize.height() / imageSize.height());
    return QPointF((targetSize.width() - imageSize.width() * scale) * 0.5,
                   (targetSize.height() - imageSize.height() * scale) * 0.5);
}

} // namespace ImageUtilities
