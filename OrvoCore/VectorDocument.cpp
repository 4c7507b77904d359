#include "OrvoCore/VectorDocument.h"

#include "OrvoCore/OrvoInputFile.h"
#include "OrvoCore/OrvoXmlText.h"

#include <QImageReader>

#include <optional>

#include <zlib.h>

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

std::unique_ptr<VectorDocument> VectorDocument::read(const QString &path, const QByteArray &bytes)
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
    const OrvoXmlText checked = OrvoXmlText::prepare(
        text, OrvoXmlText::Allowance{.internalEntities = allowedEntities, .maximumElements = maximumElements});
    if (checked.refusal())
        return nullptr;
    std::unique_ptr<VectorDocument> document(new VectorDocument);
    document->m_text = std::move(text);
    document->m_elements = checked.shape().elements;
    document->m_characterData = checked.shape().characterData;
    return document;
}

std::unique_ptr<QImageReader> VectorDocument::reader()
{
    m_device.close();
    m_device.setBuffer(&m_text);
    m_device.open(QIODevice::ReadOnly);
    auto reader = std::make_unique<QImageReader>(&m_device, "svg");
    reader->setAutoTransform(false);
    return reader;
}

qint64 VectorDocument::decodeCost(QSize target) const
{
    const qint64 picture = qint64(std::max(0, target.width())) * std::max(0, target.height()) * 4;
    // The text as read, as the stream reader's UTF-16, and pieces of it kept in the tree.
    return 1024 * m_elements + 40 * m_characterData + 4 * bytes() + 2 * picture;
}
