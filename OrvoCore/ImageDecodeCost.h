#pragma once

#include <QByteArray>
#include <QSize>

#include <optional>

class QImageReader;

// What decoding a picture holds at its peak, told from its header before anything is decoded.
// Decoders size their buffers from the header, so the figure is known up front.
class ImageDecodeCost {
public:
    // How many of the picture's first bytes the two below read for the reader's format.
    static qint64 headLength(const QImageReader &reader);

    // The size a decode of image 0 allocates. Qt's GIF reader states the first frame's size but
    // decodes onto the whole logical screen, which the header gives: a 4 × 4 frame on a screen
    // of 4000 × 3000 takes 48 MB.
    static QSize decodedSize(const QImageReader &reader, const QByteArray &head);

    // The most memory a decode of image 0 holds at once when it is made at the given size (an
    // invalid size: the stored one), the picture stored at `stored`.
    static qint64 estimate(const QImageReader &reader, const QByteArray &head, QSize stored, QSize scaled);

    // A picture that is decoded whole and made ready to draw, as the SVG reader does with one
    // embedded in a drawing: what that holds, or none when its size cannot be told, it is
    // refused as any picture is (more pixels than a camera makes, or a decode dearer than
    // `maximumCost`), or it is a drawing itself, which nothing would have checked.
    static std::optional<qint64> ofWholePicture(const QByteArray &bytes, qint64 maximumCost);
};
