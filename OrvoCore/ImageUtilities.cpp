#include "OrvoCore/ImageUtilities.h"

#include "OrvoCore/ImageDecodeBudget.h"
#include "OrvoCore/ImageDecodeCost.h"
#include "OrvoCore/ImageDecodeJob.h"
#include "OrvoCore/ImageDecodeWorkers.h"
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
#include <functional>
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

// Reads the largest embedded preview of a file Qt cannot decode (camera-raw formats). The
// preview is charged before it is read: it is held, copied once, while it is decoded.
std::optional<Source> openRawPreview(const QString &path, const QByteArray &data, const std::function<bool(qint64)> &charge)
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
        if (list.empty() || !charge(2 * qint64(list.back().size_)))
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

std::optional<Source> openFile(const QString &path, const std::function<bool(qint64)> &charge)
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
    return openRawPreview(path, {}, charge);
}

std::optional<Source> openData(const QByteArray &data, const std::function<bool(qint64)> &charge)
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
    return openRawPreview({}, data, charge);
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

// The size a picture stored at `stored` is made at for a thumbnail of at most maxPixelSize (never
// enlarged); invalid when it is made at the stored size.
QSize thumbnailSize(QSize stored, std::optional<int> maxPixelSize)
{
    if (!maxPixelSize || !stored.isValid())
        return {};
    const int longer = std::max(stored.width(), stored.height());
    if (longer <= *maxPixelSize)
        return {};
    const double k = double(*maxPixelSize) / longer;
    return QSize(std::max(1, int(std::lround(stored.width() * k))), std::max(1, int(std::lround(stored.height() * k))));
}

using Charge = std::function<bool(qint64)>;

// What a picture whose size cannot be told is charged when it is read whole: its decode is
// bounded by its worker's memory all the same.
constexpr qint64 unknownSizeCost = 64LL * 1024 * 1024;

std::optional<QImage> readDrawing(const Source &source, std::optional<int> maxPixelSize, const Charge &charge)
{
    const std::unique_ptr<VectorDocument> drawing = VectorDocument::read(source.path, source.bytes, charge);
    if (!drawing || !drawing->mayBeDrawn())
        return std::nullopt;
    // Charged before the SVG reader learns its size, which it does by reading it whole; a
    // thumbnail is drawn at most maxPixelSize square, a whole drawing is charged again for its
    // picture once its size is known.
    if (!charge(drawing->decodeCost(maxPixelSize ? QSize(*maxPixelSize, *maxPixelSize) : QSize(0, 0))))
        return std::nullopt;
    const std::optional<QSize> stored = drawing->size();
    if (!stored || stored->isEmpty() || qint64(stored->width()) * stored->height() > maximumDecodedPixels)
        return std::nullopt;
    const QSize scaled = thumbnailSize(*stored, maxPixelSize);
    const QSize target = scaled.isValid() ? scaled : *stored;
    if (!maxPixelSize && !charge(drawing->decodeCost(target)))
        return std::nullopt;
    return drawing->draw(target);
}

std::optional<QImage> readImage(const Source &source, bool oriented, std::optional<int> maxPixelSize, const Charge &charge)
{
    if (maxPixelSize && *maxPixelSize < 1)
        return std::nullopt;
    auto reader = source.reader();
    if (isVectorDocument(*reader))
        return readDrawing(source, maxPixelSize, charge);
    const int orientation = source.raw ? source.orientation : readerOrientation(*reader);
    const ImageDecodeCost::Picture picture = source.path.isEmpty() ? ImageDecodeCost::Picture(source.bytes)
                                                                   : ImageDecodeCost::Picture(source.path);
    const QSize stored = ImageDecodeCost::decodedSize(*reader, picture.bytes());
    if (stored.isValid() && qint64(stored.width()) * stored.height() > maximumDecodedPixels)
        return std::nullopt;
    if (ImageDecodeCost::jpegBlockPasses(*reader, picture.bytes()) > ImageDecodeCost::maximumJpegBlockPasses)
        return std::nullopt;
    const QSize scaled = thumbnailSize(stored, maxPixelSize);
    if (scaled.isValid())
        reader->setScaledSize(scaled);
    // A picture whose size cannot be told cannot be costed: no thumbnail (Qt states none for a
    // top-down bitmap, for one, and decodes it all the same); read whole, it is charged a fixed
    // amount and bounded by its worker.
    const bool sized = stored.isValid() && !stored.isEmpty();
    if (maxPixelSize && !sized)
        return std::nullopt;
    // A camera-raw file's preview is held while it is decoded. A picture read whole is made
    // once at its size, and once more when its orientation turns it.
    const qint64 preview = source.raw ? 2 * source.bytes.size() : 0;
    const qint64 turned = !maxPixelSize && oriented && orientation != 1 ? qint64(stored.width()) * stored.height() * 4 : 0;
    const qint64 decode = !sized ? unknownSizeCost
        : ImageDecodeCost::estimate(*reader, picture.bytes(), stored, maxPixelSize ? scaled : QSize(0, 0)) + turned;
    if (!charge(preview + decode))
        return std::nullopt;
    QImage image = reader->read();
    if (image.isNull())
        return std::nullopt;
    if (maxPixelSize && std::max(image.width(), image.height()) > *maxPixelSize)
        image = image.scaled(*maxPixelSize, *maxPixelSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (oriented)
        image = applyOrientation(image, orientation);
    return image;
}

std::optional<QSizeF> readPixelSize(const Source &source, const Charge &charge)
{
    if (source.raw)
        return source.storedSize ? std::optional<QSizeF>(QSizeF(*source.storedSize)) : std::nullopt;
    auto reader = source.reader();
    if (isVectorDocument(*reader)) {
        const std::unique_ptr<VectorDocument> drawing = VectorDocument::read(source.path, source.bytes, charge);
        // The SVG reader reads the drawing whole to tell its size.
        if (!drawing || !charge(drawing->decodeCost(QSize(0, 0))))
            return std::nullopt;
        const std::optional<QSize> size = drawing->size();
        return size ? std::optional<QSizeF>(QSizeF(*size)) : std::nullopt;
    }
    const QSize size = reader->size();
    if (!size.isValid())
        return std::nullopt;
    return QSizeF(size);
}

// A job in a worker; none for a file that is not there.
ImageDecodeResult inWorker(ImageDecodeJob job)
{
    if (!job.path.isEmpty() && !QFileInfo(job.path).isFile())
        return {};
    if (job.path.isEmpty() && job.bytes.isEmpty())
        return {};
    return ImageDecodeWorkers::shared().run(job);
}

ImageDecodeJob fileJob(const QUrl &url, ImageDecodeJob::Kind kind, std::optional<int> maxPixelSize = std::nullopt)
{
    ImageDecodeJob job;
    job.kind = kind;
    job.path = url.isLocalFile() ? url.toLocalFile() : QString();
    job.maxPixelSize = maxPixelSize;
    return job;
}

ImageDecodeJob bytesJob(const QByteArray &data, ImageDecodeJob::Kind kind, std::optional<int> maxPixelSize = std::nullopt)
{
    ImageDecodeJob job;
    job.kind = kind;
    job.bytes = data;
    job.maxPixelSize = maxPixelSize;
    return job;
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
    if (!url.isLocalFile() || (maxPixelSize && *maxPixelSize < 1))
        return std::nullopt;
    return inWorker(fileJob(url, ImageDecodeJob::Kind::Thumbnail, maxPixelSize)).image;
}

std::optional<QImage> thumbnail(const QByteArray &data, std::optional<int> maxPixelSize)
{
    if (maxPixelSize && *maxPixelSize < 1)
        return std::nullopt;
    return inWorker(bytesJob(data, ImageDecodeJob::Kind::Thumbnail, maxPixelSize)).image;
}

std::optional<QImage> fullImage(const QUrl &url)
{
    if (!url.isLocalFile())
        return std::nullopt;
    return inWorker(fileJob(url, ImageDecodeJob::Kind::Full)).image;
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
    if (!url.isLocalFile())
        return std::nullopt;
    return inWorker(fileJob(url, ImageDecodeJob::Kind::PixelSize)).size;
}

std::optional<QMimeType> imageContentType(const QByteArray &data)
{
    // Whether it is a picture at all is for a worker to tell: a camera-raw file's metadata is
    // parsed to find its preview.
    if (data.isEmpty() || !inWorker(bytesJob(data, ImageDecodeJob::Kind::Readable)).readable)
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

ImageDecodeResult decodeHere(const ImageDecodeJob &job, const std::function<bool(qint64)> &charge)
{
    using namespace ImageUtilities;
    const auto source = job.path.isEmpty() ? openData(job.bytes, charge) : openFile(job.path, charge);
    ImageDecodeResult result;
    if (!source)
        return result;
    switch (job.kind) {
    case ImageDecodeJob::Kind::Thumbnail:
        result.image = readImage(*source, true, job.maxPixelSize, charge);
        break;
    case ImageDecodeJob::Kind::Full:
        result.image = readImage(*source, false, std::nullopt, charge);
        break;
    case ImageDecodeJob::Kind::PixelSize:
        result.size = readPixelSize(*source, charge);
        break;
    case ImageDecodeJob::Kind::Readable:
        break;
    }
    result.readable = true;
    return result;
}
