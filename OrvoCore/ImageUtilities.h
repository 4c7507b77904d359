#pragma once

#include <QByteArray>
#include <QImage>
#include <QMimeType>
#include <QPixmap>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QUrl>

#include <optional>

// Stateless image operations for host applications. A bitmap and a "window-system image" are both
// QImage here (its size in points is deviceIndependentSize()); the view-layer image is a QPixmap.
// Everything except viewImage() is safe on any thread. Nothing throws or logs: failures give none.
// Camera-raw files Qt cannot decode are read through their largest embedded preview.
namespace ImageUtilities {

// Content type from the file's content and name, else from its extension alone.
std::optional<QMimeType> fileContentType(const QUrl &url);
bool isRawImage(const QUrl &url);
bool isImage(const QUrl &url);

// Pictures are refused before decoding when their header claims more pixels than a camera makes:
// decoders size their buffers from the header, so a file of a kilobyte could claim gigabytes.
inline constexpr qint64 maximumDecodedPixels = 200'000'000;
// The most memory one thumbnail's decode may hold, estimated from the header before decoding
// (a progressive JPEG gathers all its coefficients at full size even for a thumbnail: 24
// megapixels in colour take 72 MB, 64 in full colour 384 MB). The time a decode takes grows
// with the same figure, so this also bounds what one hostile file costs a thread. Thumbnail
// decodes of all threads together hold at most ImageDecodeBudget::sharedBytes, waiting for
// their turn when others hold the rest.
inline constexpr qint64 maximumThumbnailDecodeBytes = 128LL * 1024 * 1024;

// Image 0 with its stored orientation applied, its longer side at most maxPixelSize (never
// enlarged); without a length, at full size. Large JPEGs are decoded at reduced size.
std::optional<QImage> thumbnail(const QUrl &url, std::optional<int> maxPixelSize = std::nullopt);
std::optional<QImage> thumbnail(const QByteArray &data, std::optional<int> maxPixelSize = std::nullopt);
// Image 0 as stored, orientation not applied.
std::optional<QImage> fullImage(const QUrl &url);
std::optional<QImage> thumbnailImage(const QUrl &url, std::optional<int> maxPixelSize = std::nullopt);
// Stored pixel width and height of image 0.
std::optional<QSizeF> imagePixelSize(const QUrl &url);

std::optional<QMimeType> imageContentType(const QByteArray &data);
bool isRawImage(const QByteArray &data);

// The bitmap shown at the given size in points, or at its pixel size when none is given.
QImage makeImage(const QImage &bitmap, std::optional<QSizeF> size = std::nullopt);
// Image 0 of the bytes with its EXIF orientation (1 to 8) applied.
std::optional<QImage> orientedImage(const QByteArray &data);
QSizeF pixelSize(const QImage &image);
std::optional<QImage> loadImage(const QUrl &url);
// Needs the GUI thread.
QPixmap viewImage(const QImage &image);
std::optional<QPixmap> viewImage(const QString &atPath);

std::optional<QByteArray> jpegData(const QImage &image, double compressionFactor);
std::optional<QByteArray> pngData(const QImage &image);
// The longest side resized() makes: 8192 pixels, 256 MiB for a square image.
inline constexpr int maximumResizedDimension = 8192;
// Scales so the longer side in points becomes maxDimension (also upwards), at most
// maximumResizedDimension. An empty image, or a length that is not a positive number, gives
// the image unchanged; a result that cannot be allocated is a null image.
QImage resized(const QImage &image, double maxDimension);
// Top-left corner at which the image, scaled to fill the target, is centred; an empty image
// gives the target's centre.
QPointF aspectFillOrigin(const QSizeF &imageSize, const QSizeF &targetSize);

// The transform of an EXIF/TIFF orientation value; values outside 1 to 8 leave the image as it is.
QImage applyOrientation(const QImage &image, int orientation);

} // namespace ImageUtilities
