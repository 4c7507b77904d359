/*
 * Draws photo cards in two passes around content that the caller paints in between: paintBehind()
 * lays shadow and card below it, paintAbove() puts border and selection ring on top. The presets
 * just fill in fields. Both passes derive the card from the content rectangle through cardRect(),
 * so they must be given the same one. PhotoPainting holds the stateless helpers for shadows,
 * strokes and centred rectangles.
 */
#include "OrvoUIKit/Photos/PhotoFrameStyle.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

PhotoFrameStyle PhotoFrameStyle::polaroidFrame(double margin, bool shadow, bool selected)
{
    PhotoFrameStyle s;
    s.margin = margin;
    // A margin of 4 adds 10 here, so the card reaches 14 below the content and 4 on the other
    // sides.
    s.bottomExtra = 2.5 * margin;
    s.shadow = shadow;
    s.selected = selected;
    return s;
}

PhotoFrameStyle PhotoFrameStyle::mattedFrame(double margin, double cornerRadius, bool shadow, bool selected)
{
    PhotoFrameStyle s;
    s.margin = margin;
    s.cornerRadius = cornerRadius;
    s.shadow = shadow;
    s.selected = selected;
    return s;
}

PhotoFrameStyle PhotoFrameStyle::borderedFrame(QColor borderColor, double borderWidth, double margin, bool shadow,
                                               bool selected)
{
    PhotoFrameStyle s;
    s.borderColor = borderColor;
    s.borderWidth = borderWidth;
    s.margin = margin;
    s.shadow = shadow;
    s.selected = selected;
    s.shadowRadius = 12;
    s.shadowOffsetY = 6;
    return s;
}

void PhotoFrameStyle::paintBehind(QPainter &painter, const QRectF &content) const
{
    const QRectF card = cardRect(content);
    // The shadow goes first, because the card painted next has to cover its dark middle.
    if (shadow)
        PhotoPainting::paintSoftShadow(painter, card, cornerRadius, shadowRadius, QPointF(0, shadowOffsetY),
                                       QColor(0, 0, 0, int(0.35 * 255)));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(cardColor);
    painter.drawRoundedRect(card, cornerRadius, cornerRadius);
    painter.restore();
}

void PhotoFrameStyle::paintAbove(QPainter &painter, const QRectF &content, const QColor &accent) const
{
    if (borderWidth > 0 && borderColor.alpha() > 0)
        PhotoPainting::strokeInside(painter, content, 0, borderWidth, borderColor);
    if (selected)
        PhotoPainting::strokeInside(painter, cardRect(content), cornerRadius, selectionLineWidth,
                                    selectionColor.isValid() ? selectionColor : accent);
}

namespace PhotoPainting {

void paintSoftShadow(QPainter &painter, const QRectF &rect, double cornerRadius, double blurRadius, QPointF offset,
                     const QColor &color)
{
    if (rect.isEmpty() || color.alpha() == 0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // A radius of 0 still gives one layer, which keeps the divisions below valid and draws a
    // hard-edged shadow.
    const int steps = std::max(1, int(std::ceil(blurRadius)));
    // Each layer's alpha is chosen so that the centre, covered by all layers, reaches the colour's alpha.
    const double layerAlpha = 1.0 - std::pow(1.0 - color.alphaF(), 1.0 / steps);
    QColor layer = color;
    layer.setAlphaF(layerAlpha);
    painter.setBrush(layer);
    const QRectF base = rect.translated(offset);
    for (int i = 0; i < steps; ++i) {
        // No layer is smaller than the base, so the full alpha builds up there. A radius of 4
        // gives layers grown by 3.5, 2.5, 1.5 and 0.5; for black at alpha 0.35 each has about
        // 0.10.
        const double grow = blurRadius * (1.0 - (i + 0.5) / steps);
        const QRectF r = base.adjusted(-grow, -grow, grow, grow);
        painter.drawRoundedRect(r, cornerRadius + grow, cornerRadius + grow);
    }
    painter.restore();
}

void strokeInside(QPainter &painter, const QRectF &rect, double cornerRadius, double lineWidth, const QColor &color)
{
    if (lineWidth <= 0 || color.alpha() == 0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so the path moves in by half the width. Width 3 and radius 8
    // give an inset of 1.5 and a radius of 6.5.
    const double h = lineWidth / 2;
    const double r = std::max(cornerRadius - h, 0.0);
    painter.drawRoundedRect(rect.adjusted(h, h, -h, -h), r, r);
    painter.restore();
}

QRectF fitted(const QSizeF &size, const QRectF &bounds)
{
    // The negated comparisons also catch NaN.
    if (!(size.width() > 0) || !(size.height() > 0) || bounds.isEmpty())
        return QRectF(bounds.center(), QSizeF(0, 0));
    const double k = std::min(bounds.width() / size.width(), bounds.height() / size.height());
    QRectF r(0, 0, size.width() * k, size.height() * k);
    r.moveCenter(bounds.center());
    return r;
}

QRectF filled(const QSizeF &size, const QRectF &bounds)
{
    if (!(size.width() > 0) || !(size.height() > 0) || bounds.isEmpty())
        return bounds;
    // A 400 x 200 photo in 100 x 100 bounds takes k = 0.5 and becomes 200 x 100, hanging over by
    // 50 at the left and right; fitted() would take 0.25.
    const double k = std::max(bounds.width() / size.width(), bounds.height() / size.height());
    QRectF r(0, 0, size.width() * k, size.height() * k);
    r.moveCenter(bounds.center());
    return r;
}

} // namespace PhotoPainting
