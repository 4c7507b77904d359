#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QSize>

#include <optional>

class QImageReader;

// What decoding a picture holds at its peak and how long it takes, told from its bytes before
// anything is decoded. Decoders size their buffers from the header, so the figure is known up
// front, as long as it is read where the decoder reads it: an icon's picture is in its entry,
// not in its directory, and a JPEG takes a pass over the picture for every scan it holds.
class ImageDecodeCost {
public:
    // The bytes of a picture, from memory or mapped from its file (nothing is read until looked
    // at); empty when the file cannot be mapped.
    class Picture {
    public:
        explicit Picture(const QByteArray &bytes) : m_view(bytes) {}
        explicit Picture(const QString &path);
        Picture(const Picture &) = delete;
        Picture &operator=(const Picture &) = delete;
        QByteArrayView bytes() const { return m_view; }

    private:
        QFile m_file;
        QByteArrayView m_view;
    };

    // The size a decode of image 0 allocates. Qt's GIF reader states the first frame's size but
    // decodes onto the whole logical screen, which the header gives: a 4 × 4 frame on a screen
    // of 4000 × 3000 takes 48 MB. An icon states the size its directory gives the entry, and
    // decodes the picture the entry holds at that picture's own size.
    static QSize decodedSize(const QImageReader &reader, QByteArrayView picture);

    // The most memory a decode of image 0 holds at once when it is made at the given size (an
    // invalid size: the stored one), the picture stored at `stored`.
    static qint64 estimate(const QImageReader &reader, QByteArrayView picture, QSize stored, QSize scaled);

    // The most passes over a picture's blocks a JPEG's decode may make: with every scan libjpeg
    // walks all blocks of the scan's components, whatever the scan holds, so a file of a few
    // hundred kilobytes in tens of thousands of scans takes tens of seconds. About half a
    // second of a core; a photo of 44 megapixels in ten scans makes some ten million.
    static constexpr qint64 maximumJpegBlockPasses = 150'000'000;
    // Passes over blocks a JPEG's scans make (0 for anything else); counted over the whole file.
    static qint64 jpegBlockPasses(const QImageReader &reader, QByteArrayView picture);

    // A picture that is decoded whole and made ready to draw, as the SVG reader does with one
    // embedded in a drawing: what that holds, or none when its size cannot be told, it is
    // refused as any picture is (more pixels than a camera makes, a decode dearer than
    // `maximumCost`, or too many scans), or it is a drawing itself, which nothing would have
    // checked.
    static std::optional<qint64> ofWholePicture(const QByteArray &bytes, qint64 maximumCost);
};
