/*
 * Paints a fixed table of glyphs with QPainter and packs each into a QIcon of several pixel sizes.
 * icon() looks the name up, and render() paints the glyph once for each size and mode. The drawing
 * functions work in 16 × 16 units with y growing downwards; render() scales the painter, so a
 * glyph does not know its pixel size. Pen and brush stay set from one step of a glyph to the next,
 * so both are set again where a glyph changes between stroke and fill.
 */
#include "Ferrolink/Shell/ShellSymbols.h"

#include "OrvoUIKit/SymbolIcon.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <functional>

namespace ShellSymbols {

namespace {

using Glyph = std::function<void(QPainter &, const QColor &)>;

QPen line(const QColor &color, qreal width = 1.4)
{
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// QPainter takes arc angles in sixteenths of a degree, counter-clockwise from three o'clock: a
// start of 45 and a span of 90 become 720 and 1440, the upper quarter of the circle.
void arc(QPainter &p, const QRectF &box, qreal startDegrees, qreal spanDegrees)
{
    p.drawArc(box, int(startDegrees * 16), int(spanDegrees * 16));
}

// The table is built on the first call and then shared, so the returned reference and the glyphs
// found through it stay valid.
const QHash<QString, Glyph> &glyphs()
{
    static const QHash<QString, Glyph> table{
        {QStringLiteral("lock.fill"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.6));
             p.setBrush(Qt::NoBrush);
             QPainterPath shackle;
             shackle.moveTo(5.0, 7.5);
             shackle.lineTo(5.0, 5.0);
             // Starts at the left end of the box (180°) and sweeps clockwise over the top to (11,
             // 5), where the right leg begins.
             shackle.arcTo(QRectF(5.0, 2.0, 6.0, 6.0), 180, -180);
             shackle.lineTo(11.0, 7.5);
             p.drawPath(shackle);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             // The body starts at y 7.0, above the ends of the shackle at 7.5, so no gap shows
             // between them.
             p.drawRoundedRect(QRectF(3.0, 7.0, 10.0, 7.5), 1.6, 1.6);
         }},
        {QStringLiteral("network"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.2));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QRectF(1.8, 1.8, 12.4, 12.4));
             p.drawEllipse(QRectF(5.2, 1.8, 5.6, 12.4));
             p.drawLine(QPointF(1.8, 8.0), QPointF(14.2, 8.0));
             p.drawLine(QPointF(3.0, 4.8), QPointF(13.0, 4.8));
             p.drawLine(QPointF(3.0, 11.2), QPointF(13.0, 11.2));
         }},
        {QStringLiteral("plus"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.7));
             p.drawLine(QPointF(8.0, 2.5), QPointF(8.0, 13.5));
             p.drawLine(QPointF(2.5, 8.0), QPointF(13.5, 8.0));
         }},
        {QStringLiteral("ellipsis.circle"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.3));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QRectF(1.5, 1.5, 13.0, 13.0));
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             for (qreal x : {4.9, 8.0, 11.1})
                 p.drawEllipse(QPointF(x, 8.0), 1.0, 1.0);
         }},
        {QStringLiteral("externaldrive.badge.wifi"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.2));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(1.5, 8.5, 13.0, 6.0), 1.8, 1.8);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(11.8, 11.5), 0.9, 0.9);
             p.setPen(line(c, 1.1));
             p.setBrush(Qt::NoBrush);
             // Both arcs share the centre (8, 6) and are symmetric about the vertical: 45° to
             // 135°, and 50° to 130°.
             arc(p, QRectF(4.5, 2.5, 7.0, 7.0), 45, 90);
             arc(p, QRectF(2.5, 0.5, 11.0, 11.0), 50, 80);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(8.0, 6.4), 0.8, 0.8);
         }},
        {QStringLiteral("sidebar.left"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.2));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(1.5, 2.5, 13.0, 11.0), 2.0, 2.0);
             p.drawLine(QPointF(6.0, 2.5), QPointF(6.0, 13.5));
             for (qreal y : {5.5, 7.5, 9.5})
                 p.drawLine(QPointF(3.2, y), QPointF(4.4, y));
         }},
        {QStringLiteral("square.and.arrow.down"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c));
             p.drawPolyline(QPolygonF{{5.5, 6.5}, {3.5, 6.5}, {3.5, 14.5}, {12.5, 14.5}, {12.5, 6.5}, {10.5, 6.5}});
             p.drawLine(QPointF(8.0, 1.5), QPointF(8.0, 10.5));
             p.drawPolyline(QPolygonF{{5.5, 8.0}, {8.0, 10.5}, {10.5, 8.0}});
         }},
        {QStringLiteral("dot.radiowaves.left.and.right"),
         [](QPainter &p, const QColor &c) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(8.0, 8.0), 1.5, 1.5);
             p.setPen(line(c, 1.2));
             p.setBrush(Qt::NoBrush);
             // 135° to 225° faces left and -45° to 45° faces right, so the two arcs mirror each
             // other; the outer pair does the same with 80° spans.
             arc(p, QRectF(4.0, 4.0, 8.0, 8.0), 135, 90);
             arc(p, QRectF(4.0, 4.0, 8.0, 8.0), -45, 90);
             arc(p, QRectF(1.2, 1.2, 13.6, 13.6), 140, 80);
             arc(p, QRectF(1.2, 1.2, 13.6, 13.6), -40, 80);
         }},
    };
    return table;
}

QPixmap render(const Glyph &glyph, const QColor &color, int side)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels; without this the background would be noise.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Line widths scale too: at side 24 the factor is 1.5, and a 1.4 wide line becomes 2.1 pixels.
    p.scale(side / 16.0, side / 16.0);
    glyph(p, color);
    p.end();
    return QPixmap::fromImage(image);
}

} // namespace

QIcon icon(const QString &symbol, const QColor &color)
{
    const auto found = glyphs().constFind(symbol);
    if (found == glyphs().constEnd())
        return SymbolIcon::icon(symbol, color);
    QIcon icon;
    // The disabled look keeps the colour and takes 35 % of its own opacity, so a colour at 0.5
    // goes down to 0.175.
    QColor disabled = color;
    disabled.setAlphaF(color.alphaF() * 0.35f);
    // QIcon does not enlarge a stored pixmap, so 128 is the largest size this icon is drawn at.
    for (int side : {16, 18, 24, 32, 36, 48, 64, 96, 128}) {
        icon.addPixmap(render(*found, color, side), QIcon::Normal);
        icon.addPixmap(render(*found, disabled, side), QIcon::Disabled);
    }
    return icon;
}

} // namespace ShellSymbols
