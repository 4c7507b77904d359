/*
 * Turns a symbol name into an icon by looking up a drawing function in a fixed table and running
 * it once per size and mode on a transparent pixmap. The functions draw in 16 by 16 units and
 * render() scales the painter, so shapes stay sharp at each size instead of being resampled. Names
 * not in the table are passed on to SymbolIcon. Every drawing starts with a new painter, so a
 * glyph may leave its pen, brush or composition mode changed.
 */
#include "Ferrolink/SiteWindow/PaneSymbols.h"

#include "OrvoUIKit/SymbolIcon.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <functional>

namespace PaneSymbols {

namespace {

// Drawn on a 16 × 16 grid.
using Glyph = std::function<void(QPainter &, const QColor &)>;

// Widths are in grid units and scale with the glyph: 1.4 becomes 2.8 pixels on a 32 pixel side.
QPen line(const QColor &color, qreal width = 1.4)
{
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The head's two strokes run at 45 degrees, since wing is both their sideways and downward reach.
// With x 8, top 2.5 and wing 4.5 they go from (3.5, 7) and (12.5, 7) to the tip at (8, 2.5).
void arrowUp(QPainter &p, qreal x, qreal top, qreal bottom, qreal wing)
{
    p.drawLine(QPointF(x, top), QPointF(x, bottom));
    p.drawPolyline(QPolygonF {{x - wing, top + wing}, {x, top}, {x + wing, top + wing}});
}

// Mirror of arrowUp: the tip is at bottom and the wings reach up from it.
void arrowDown(QPainter &p, qreal x, qreal top, qreal bottom, qreal wing)
{
    p.drawLine(QPointF(x, top), QPointF(x, bottom));
    p.drawPolyline(QPolygonF {{x - wing, bottom - wing}, {x, bottom}, {x + wing, bottom - wing}});
}

// A page with its top right corner cut off between (9.5, 2.5) and (12.5, 5.5); the "doc" glyph
// draws its fold onto these points.
QPainterPath document()
{
    QPainterPath page;
    page.moveTo(3.5, 2.5);
    page.lineTo(9.5, 2.5);
    page.lineTo(12.5, 5.5);
    page.lineTo(12.5, 14.5);
    page.lineTo(3.5, 14.5);
    page.closeSubpath();
    return page;
}

QPainterPath folderOutline()
{
    QPainterPath folder;
    folder.moveTo(1.5, 4.0);
    folder.lineTo(6.0, 4.0);
    folder.lineTo(7.5, 5.5);
    folder.lineTo(14.5, 5.5);
    folder.lineTo(14.5, 13.5);
    folder.lineTo(1.5, 13.5);
    folder.closeSubpath();
    return folder;
}

// Draws both arrows shrunk by scale and moved by origin, using whatever composition mode the
// caller has set. Save and restore keep the transform and pen from leaking into the caller's later
// drawing.
void upDownPair(QPainter &p, const QColor &c, qreal scale = 1.0, QPointF origin = {})
{
    p.save();
    p.translate(origin);
    p.scale(scale, scale);
    // Dividing by scale cancels the shrinking of the stroke: at 0.6 the pen is 2.5 wide and is
    // drawn 1.5 grid units wide.
    p.setPen(line(c, 1.5 / scale));
    arrowUp(p, 5.0, 2.5, 13.5, 2.8);
    arrowDown(p, 11.0, 2.5, 13.5, 2.8);
    p.restore();
}

// Built on the first call and kept for the life of the program, so references to its entries stay
// valid. Keys must match exactly, case included.
const QHash<QString, Glyph> &glyphs()
{
    static const QHash<QString, Glyph> table {
        {QStringLiteral("arrow.up"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.7));
             arrowUp(p, 8.0, 2.5, 14.0, 4.5);
         }},
        {QStringLiteral("arrow.down"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.7));
             arrowDown(p, 8.0, 2.0, 13.5, 4.5);
         }},
        {QStringLiteral("arrow.up.arrow.down"), [](QPainter &p, const QColor &c) { upDownPair(p, c); }},
        {QStringLiteral("arrow.up.arrow.down.square"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.3));
             p.drawRoundedRect(QRectF(1.5, 1.5, 13.0, 13.0), 2.5, 2.5);
             // The arrows' centre (8, 8) lands at 3 + 8 × 0.62 = 7.96, practically the middle of
             // the square.
             upDownPair(p, c, 0.62, QPointF(3.0, 3.0));
         }},
        {QStringLiteral("arrow.up.arrow.down.circle"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.3));
             p.drawEllipse(QRectF(1.0, 1.0, 14.0, 14.0));
             upDownPair(p, c, 0.6, QPointF(3.2, 3.2));
         }},
        {QStringLiteral("arrow.up.arrow.down.circle.fill"),
         [](QPainter &p, const QColor &c) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QRectF(0.5, 0.5, 15.0, 15.0));
             // Clear makes the covered pixels transparent whatever the pen's colour, so the arrows
             // are cut out of the disc and the background shows through.
             p.setCompositionMode(QPainter::CompositionMode_Clear);
             upDownPair(p, c, 0.6, QPointF(3.2, 3.2));
         }},
        {QStringLiteral("folder.badge.plus"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.3));
             p.drawPath(folderOutline());
             p.setPen(line(c, 1.5));
             p.drawLine(QPointF(8.0, 7.5), QPointF(8.0, 12.0));
             p.drawLine(QPointF(5.75, 9.75), QPointF(10.25, 9.75));
         }},
        {QStringLiteral("folder"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.3));
             p.drawPath(folderOutline());
         }},
        {QStringLiteral("arrow.up.doc"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.3));
             p.drawPath(document());
             p.setPen(line(c, 1.4));
             arrowUp(p, 8.0, 6.5, 12.0, 2.3);
         }},
        {QStringLiteral("arrow.up.doc.fill"),
         [](QPainter &p, const QColor &c) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawPath(document());
             // The arrow is cut out of the filled page, so it must be drawn after it.
             p.setCompositionMode(QPainter::CompositionMode_Clear);
             p.setPen(line(c, 1.4));
             arrowUp(p, 8.0, 6.5, 12.0, 2.3);
         }},
        {QStringLiteral("doc"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.3));
             p.drawPath(document());
             // The fold joins the two ends of the page's cut corner.
             p.drawPolyline(QPolygonF {{9.5, 2.5}, {9.5, 5.5}, {12.5, 5.5}});
         }},
        {QStringLiteral("eject"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.3));
             // drawPolygon fills with the current brush, so an outline needs none.
             p.setBrush(Qt::NoBrush);
             p.drawPolygon(QPolygonF {{8.0, 2.5}, {13.5, 9.0}, {2.5, 9.0}});
             p.drawLine(QPointF(2.5, 12.5), QPointF(13.5, 12.5));
         }},
        {QStringLiteral("textformat"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.4));
             p.drawPolyline(QPolygonF {{1.5, 13.0}, {5.0, 3.5}, {8.5, 13.0}});
             p.drawLine(QPointF(2.8, 9.8), QPointF(7.2, 9.8));
             // The bowl's right edge is at 9.5 + 4.5 = 14, where the stem below is drawn.
             p.drawEllipse(QRectF(9.5, 8.0, 4.5, 5.0));
             p.drawLine(QPointF(14.0, 8.0), QPointF(14.0, 13.0));
         }},
        {QStringLiteral("calendar"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.3));
             p.drawRoundedRect(QRectF(1.5, 2.5, 13.0, 12.0), 2.0, 2.0);
             p.drawLine(QPointF(1.5, 6.0), QPointF(14.5, 6.0));
             p.drawLine(QPointF(5.0, 1.0), QPointF(5.0, 3.5));
             p.drawLine(QPointF(11.0, 1.0), QPointF(11.0, 3.5));
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             // Three columns by two rows give six day marks below the header line.
             for (qreal x : {4.0, 7.0, 10.0})
                 for (qreal y : {8.0, 11.0})
                     p.drawRect(QRectF(x, y, 1.8, 1.6));
         }},
        {QStringLiteral("externaldrive.connected.to.line.below"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.1));
             p.drawRoundedRect(QRectF(1.5, 1.5, 13.0, 6.5), 1.8, 1.8);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(11.8, 4.75), 0.9, 0.9);
             p.setPen(line(c, 1.1));
             p.drawLine(QPointF(8.0, 8.0), QPointF(8.0, 12.5));
             p.drawLine(QPointF(1.5, 14.0), QPointF(14.5, 14.0));
             p.drawLine(QPointF(8.0, 12.5), QPointF(8.0, 14.0));
         }},
    };
    return table;
}

QPixmap render(const Glyph &glyph, const QColor &color, int side)
{
    QPixmap pixmap(side, side);
    // A new pixmap has undefined content, and the glyphs that cut shapes out need an alpha
    // channel.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(side / 16.0, side / 16.0);
    glyph(p, color);
    return pixmap;
}

} // namespace

// Draws 24 pixmaps on each call, twelve sizes in two modes, and caches none of them, so callers
// that need an icon often should keep it.
QIcon icon(const QString &symbol, const QColor &color)
{
    const auto found = glyphs().constFind(symbol);
    if (found == glyphs().constEnd())
        return SymbolIcon::icon(symbol, color);
    QIcon result;
    QColor disabled = color;
    // Scales the colour's own alpha, so a colour at 0.6 is disabled at 0.21 and stays fainter than
    // its normal form.
    disabled.setAlphaF(color.alphaF() * 0.35f);
    // QIcon scales pixmaps down but not up, so a request above 128 pixels gets the 128 pixel
    // drawing.
    for (int side : {16, 20, 22, 24, 32, 40, 44, 48, 64, 88, 96, 128}) {
        result.addPixmap(render(*found, color, side), QIcon::Normal);
        result.addPixmap(render(*found, disabled, side), QIcon::Disabled);
    }
    return result;
}

QStringList names()
{
    QStringList all = glyphs().keys();
    // The hash has no defined order; sorting makes the result the same on every run.
    all.sort();
    return all;
}

} // namespace PaneSymbols
