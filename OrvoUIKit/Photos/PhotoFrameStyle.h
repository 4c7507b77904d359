#pragma once

#include <QColor>
#include <QMarginsF>
#include <QRectF>

class QPainter;

// A card drawn around any content: optional border over the content, a card colour in the margins,
// a drop shadow and a selection ring. The grid's card looks use the first two presets with the
// shadow on.
struct PhotoFrameStyle {
    QColor borderColor = Qt::transparent;
    QColor cardColor = Qt::white;
    bool shadow = true;
    bool selected = false;
    QColor selectionColor;   // invalid: the palette's highlight colour
    double margin = 4;
    double bottomExtra = 0;
    double cornerRadius = 0;
    double borderWidth = 0;
    double shadowRadius = 4;
    double shadowOffsetY = 2;
    double selectionLineWidth = 3;

    static PhotoFrameStyle polaroidFrame(double margin, bool shadow, bool selected);
    static PhotoFrameStyle mattedFrame(double margin, double cornerRadius, bool shadow, bool selected);
    static PhotoFrameStyle borderedFrame(QColor borderColor, double borderWidth, double margin, bool shadow,
                                         bool selected);

    // Space the card adds around its content.
    QMarginsF margins() const { return QMarginsF(margin, margin, margin, margin + bottomExtra); }
    QRectF cardRect(const QRectF &content) const { return content.marginsAdded(margins()); }

    // Shadow and card, drawn before the content.
    void paintBehind(QPainter &painter, const QRectF &content) const;
    // Border over the content and the selection ring, drawn after it.
    void paintAbove(QPainter &painter, const QRectF &content, const QColor &accent) const;
};

namespace PhotoPainting {
// A blurred shadow of a rounded rectangle, approximated by stacked translucent layers.
void paintSoftShadow(QPainter &painter, const QRectF &rect, double cornerRadius, double blurRadius,
                     QPointF offset, const QColor &color);
// A rounded rectangle stroked inside its edge.
void strokeInside(QPainter &painter, const QRectF &rect, double cornerRadius, double lineWidth, const QColor &color);
// The largest rectangle of the size's proportions inside the bounds, centred.
QRectF fitted(const QSizeF &size, const QRectF &bounds);
// The smallest rectangle of the size's proportions covering the bounds, centred.
QRectF filled(const QSizeF &size, const QRectF &bounds);
} // namespace PhotoPainting
