#pragma once

#include "OrvoCore/VectorDocumentContent.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QSvgRenderer;

// An SVG drawing, read and checked before Qt's SVG reader sees it. That reader builds the whole
// document as a tree before it can tell even the drawing's size (about 650 bytes an element,
// and seconds for a few hundred thousand of them), so a drawing is bounded first by what a
// linear pass can tell: its text once inflated, its element count (the pass stops at either
// bound, so a refusal takes milliseconds), and the XML shapes that the template library's
// files refuse too, except a few short entities, which drawing programs write for namespace
// names. The SVG reader is then given the checked text as VectorDocumentContent writes it anew:
// nothing outside the drawing's own bytes is named in it, and what it draws with its uses
// expanded is counted.
//
// Drawing cannot be interrupted once it has begun, so it is bounded before: a drawing whose
// counts alone would take more than maximumDrawNanoseconds is not drawn (nor read by the SVG
// reader), and one that draws past it, tallied by drawing it on a DrawingWork first, is refused
// before the real drawing begins.
class VectorDocument {
public:
    // The text of a drawing, inflated when compressed.
    static constexpr qint64 maximumBytes = 8 * 1024 * 1024;
    static constexpr qint64 maximumElements = 50'000;
    static constexpr int allowedEntities = 16;
    // The most one drawing may take to draw, as DrawingWork estimates it (roughly: the drawings
    // measured took from a third of the estimate to twice as long, and longer where first
    // touching memory is slow, which the estimate leaves to the memory charged).
    static constexpr double maximumDrawNanoseconds = 400e6;

    ~VectorDocument();
    VectorDocument(const VectorDocument &) = delete;
    VectorDocument &operator=(const VectorDocument &) = delete;

    // The drawing in the file at path, or in bytes when path is empty; null when it cannot be
    // read or is refused. chargeChecks, when given, is asked for the memory the checks hold (the
    // text in its forms) before they run, and refuses the drawing by returning false.
    static std::unique_ptr<VectorDocument> read(const QString &path, const QByteArray &bytes,
                                                const std::function<bool(qint64)> &chargeChecks = {});

    qint64 bytes() const { return m_bytes; }
    qint64 elements() const { return m_content.elements(); }
    qint64 characterData() const { return m_content.characters(); }
    const VectorDocumentContent &content() const { return m_content; }

    // The most memory the SVG reader holds while it reads this drawing and draws it at the given
    // size: the document tree (about a kilobyte an element, four for a path), its paths (each
    // point kept, and again in the form it is drawn from), laid-out text (some 40 bytes a
    // character), the text itself in its forms, the embedded pictures decoded and made ready to
    // draw, the painter's own buffers, and the picture drawn and scaled.
    qint64 decodeCost(QSize target) const;

    // False when what the drawing's counts tell (its elements, path points and characters drawn,
    // uses expanded) already takes longer than maximumDrawNanoseconds; known without reading it.
    bool mayBeDrawn() const;
    // The size the drawing states; none when the SVG reader cannot read it. Reads it whole.
    std::optional<QSize> size();
    // The estimated nanoseconds that drawing at the given size takes; none when the SVG reader
    // cannot read it, or it may not be drawn at all. Reads it whole.
    std::optional<double> drawNanoseconds(QSize target);
    // Drawn at the given size on a transparent picture, as Qt's image reader draws it; none when
    // it cannot be read or drawing it would take longer than maximumDrawNanoseconds (and than
    // filling the picture four times, for a large one).
    std::optional<QImage> draw(QSize target);

    // All members of a gzip stream, one after the other; none when it is damaged or inflates
    // past the limit (it stops there).
    static std::optional<QByteArray> inflateGzip(const QByteArray &compressed, qint64 limit);

private:
    VectorDocument();
    bool load();
    // What walking the drawing's elements takes whatever they draw.
    double walkNanoseconds() const;

    qint64 m_bytes = 0;
    VectorDocumentContent m_content;
    std::unique_ptr<QSvgRenderer> m_renderer;
    bool m_loaded = false;
};
