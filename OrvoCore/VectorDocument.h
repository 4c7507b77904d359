#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>

class QImageReader;

// An SVG drawing, read and checked before Qt's SVG reader sees it. That reader builds the whole
// document as a tree before it can tell even the drawing's size (about 650 bytes an element,
// and seconds for a few hundred thousand of them), so a drawing is bounded first by what a
// linear pass can tell: its text once inflated, its element count (the pass stops at either
// bound, so a refusal takes milliseconds), and the XML shapes that the template library's
// files refuse too, except a few short entities, which drawing programs write for namespace
// names. The reader is then given exactly the checked text.
class VectorDocument {
public:
    // The text of a drawing, inflated when compressed.
    static constexpr qint64 maximumBytes = 8 * 1024 * 1024;
    static constexpr qint64 maximumElements = 50'000;
    static constexpr int allowedEntities = 16;

    // The drawing in the file at path, or in bytes when path is empty; null when it cannot be
    // read or is refused.
    static std::unique_ptr<VectorDocument> read(const QString &path, const QByteArray &bytes);

    // A reader over the checked text; it must not outlive this document.
    std::unique_ptr<QImageReader> reader();

    qint64 bytes() const { return m_text.size(); }
    qint64 elements() const { return m_elements; }
    qint64 characterData() const { return m_characterData; }

    // The most memory the reader holds while it reads this drawing and draws it at the given
    // size: the document tree (about a kilobyte an element), laid-out text (some 40 bytes a
    // character), the text itself in its forms, and the picture drawn and scaled.
    qint64 decodeCost(QSize target) const;

    // All members of a gzip stream, one after the other; none when it is damaged or inflates
    // past the limit (it stops there).
    static std::optional<QByteArray> inflateGzip(const QByteArray &compressed, qint64 limit);

private:
    VectorDocument() = default;

    QByteArray m_text;
    QBuffer m_device;
    qint64 m_elements = 0;
    qint64 m_characterData = 0;
};
