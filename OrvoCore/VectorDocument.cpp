#include "OrvoCore/VectorDocument.h"

#include "OrvoCore/DrawingWork.h"
#include "OrvoCore/ImageUtilities.h"
#include "OrvoCore/OrvoInputFile.h"
#include "OrvoCore/OrvoXmlText.h"

#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <cstring>
#include <optional>

#include <zlib.h>

namespace {

// The SVG reader's tree: per element, some 3 KB more for a path, and per point of a path 24 bytes
// as read, as much again while the list grows, and the form it is drawn from, kept with it once
// drawn. Drawing takes some megabytes of its own (the stroker's and rasterizer's buffers, the
// fonts).
constexpr qint64 elementBytes = 1024;
constexpr qint64 pathBytes = 3 * 1024;
constexpr qint64 pathPointBytes = 96;
constexpr qint64 characterBytes = 40;
constexpr qint64 drawingBytes = 6 * 1024 * 1024;
// The text while it is checked and written anew: as read, decoded by the stream reader, and
// written; and the longest stretch between two tags' starts (a run of character data, or an
// element with a long attribute) again as the stream reader gathers it, growing (a drawing of
// one text run of 3.5 MB held some 70 MB while it was checked, one of 20,000 polygons in 7 MB
// some 50 MB).
constexpr qint64 checkedTextFactor = 6;
constexpr qint64 longestStretchFactor = 14;

qint64 longestStretch(const QByteArray &text)
{
    qint64 longest = 0;
    qsizetype from = 0;
    while (from < text.size()) {
        const void *next = std::memchr(text.constData() + from + 1, '<', size_t(std::max<qsizetype>(0, text.size() - from - 1)));
        const qsizetype at = next ? static_cast<const char *>(next) - text.constData() : text.size();
        longest = std::max<qint64>(longest, at - from);
        from = at;
    }
    return longest;
}

} // namespace

VectorDocument::VectorDocument() = default;
VectorDocument::~VectorDocument() = default;

std::optional<QByteArray> VectorDocument::inflateGzip(const QByteArray &compressed, qint64 limit)
{
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return std::nullopt;
    QByteArray out;
    char chunk[64 * 1024];
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.constData()));
    stream.avail_in = uInt(compressed.size());
    bool ok = false;
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof chunk;
        const int status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END)
            break;
        out.append(chunk, qsizetype(sizeof chunk - stream.avail_out));
        if (out.size() > limit)
            break;
        if (status == Z_STREAM_END) {
            if (stream.avail_in == 0) {
                ok = true;
                break;
            }
            // Another member follows.
            if (inflateReset(&stream) != Z_OK)
                break;
        } else if (stream.avail_in == 0 && stream.avail_out != 0) {
            break; // cut short
        }
    }
    inflateEnd(&stream);
    if (!ok)
        return std::nullopt;
    return out;
}

std::unique_ptr<VectorDocument> VectorDocument::read(const QString &path, const QByteArray &bytes,
                                                     const std::function<bool(qint64)> &chargeChecks)
{
    QByteArray text;
    if (path.isEmpty()) {
        text = bytes;
    } else {
        // Compressed, it is smaller than its text, or it is no drawing of ours.
        const OrvoInputFile file = OrvoInputFile::read(path, maximumBytes);
        if (!file.ok())
            return nullptr;
        text = file.bytes();
    }
    if (text.startsWith("\x1F\x8B")) {
        std::optional<QByteArray> inflated = inflateGzip(text, maximumBytes);
        if (!inflated)
            return nullptr;
        text = std::move(*inflated);
    }
    if (text.size() > maximumBytes)
        return nullptr;
    if (chargeChecks && !chargeChecks(checkedTextFactor * text.size() + longestStretchFactor * longestStretch(text)))
        return nullptr;
    OrvoXmlText checked = OrvoXmlText::prepare(
        text, OrvoXmlText::Allowance{.internalEntities = allowedEntities, .maximumElements = maximumElements});
    if (checked.refusal())
        return nullptr;
    std::unique_ptr<VectorDocument> document(new VectorDocument);
    document->m_content = VectorDocumentContent::read(checked, ImageUtilities::maximumThumbnailDecodeBytes);
    if (document->m_content.refusal())
        return nullptr;
    document->m_bytes = document->m_content.text().size();
    return document;
}

double VectorDocument::walkNanoseconds() const
{
    return DrawingWork::walkNanoseconds(m_content.drawnElements());
}

bool VectorDocument::mayBeDrawn() const
{
    // Known before anything is read: each element walked, each point and character drawn.
    return walkNanoseconds() + DrawingWork::leastNanoseconds(m_content.drawnPathPoints(), m_content.drawnCharacters())
        <= maximumDrawNanoseconds;
}

qint64 VectorDocument::decodeCost(QSize target) const
{
    const qint64 picture = qint64(std::max(0, target.width())) * std::max(0, target.height()) * 4;
    return elementBytes * m_content.elements() + pathBytes * m_content.paths() + pathPointBytes * m_content.pathPoints()
        + characterBytes * m_content.characters() + 4 * bytes() + m_content.pictureCost() + drawingBytes + 2 * picture;
}

bool VectorDocument::load()
{
    if (!m_loaded) {
        m_loaded = true;
        m_renderer = std::make_unique<QSvgRenderer>();
        // An animated drawing would start a timer on a thread that may have no event loop.
        m_renderer->setFramesPerSecond(0);
        if (!m_renderer->load(m_content.text()) || !m_renderer->isValid())
            m_renderer.reset();
    }
    return m_renderer != nullptr;
}

std::optional<QSize> VectorDocument::size()
{
    if (!load())
        return std::nullopt;
    return m_renderer->defaultSize();
}

std::optional<double> VectorDocument::drawNanoseconds(QSize target)
{
    if (!mayBeDrawn() || !load())
        return std::nullopt;
    DrawingWork work(target);
    QPainter painter(&work);
    m_renderer->render(&painter, QRectF(QPointF(0, 0), QSizeF(target)));
    painter.end();
    return walkNanoseconds() + work.nanoseconds();
}

std::optional<QImage> VectorDocument::draw(QSize target)
{
    const std::optional<double> work = drawNanoseconds(target);
    // Drawn large, a drawing may take as long as filling its picture a few times over besides.
    // (Figures that overflowed are not a number, and refused too.)
    if (!work || !(*work <= maximumDrawNanoseconds + 4 * DrawingWork::fillNanoseconds(target)))
        return std::nullopt;
    QImage image(target, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return std::nullopt;
    image.fill(Qt::transparent);
    QPainter painter(&image);
    m_renderer->render(&painter, QRectF(QPointF(0, 0), QSizeF(target)));
    painter.end();
    return image;
}
