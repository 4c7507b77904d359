/*
 * Draws a fixed set of named symbols as vector glyphs and hands them out as QIcons in a colour the
 * caller picks. icon() looks the name up in a table of drawing functions and wraps the match, with
 * the colour, in an icon engine. Whenever Qt asks that engine to paint or to give a pixmap, it
 * runs the function on a fresh transparent image scaled from the 16-unit grid, so an icon is
 * redrawn at each size and not stretched from a bitmap. The table is the state the icons share: it
 * is built on first use and read from then on. To add a symbol, add an entry there; lookup and
 * names() pick it up from the same table.
 */
#include "OrvoUIKit/SymbolIcon.h"

#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <functional>

namespace SymbolIcon {

namespace {

// Each glyph is drawn on a 16 × 16 grid with a pen in the symbol's colour; "Punch" clears.
using Glyph = std::function<void(QPainter &, const QColor &)>;

QPen line(const QColor &color, qreal width = 1.4)
{
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Switches the painter to erasing: from here on the shape drawn decides which pixels turn
// transparent, and its colour has no effect. The mode stays on until the glyph sets SourceOver
// again or a restore() brings the earlier mode back. It relies on the glyph having an image of its
// own; run straight on a widget's painter it would erase what lies behind the icon.
void punch(QPainter &p)
{
    p.setCompositionMode(QPainter::CompositionMode_Clear);
}

// Strokes with whatever pen the caller has set. y grows downwards, so top must be the smaller
// value. The head's ends lie wing units to the side and wing units below the tip, which makes 45°
// barbs: arrow.up passes x 8, top 2.5 and wing 4.5, so they land at (3.5, 7) and (12.5, 7).
void arrowUp(QPainter &p, qreal x, qreal top, qreal bottom, qreal wing)
{
    p.drawLine(QPointF(x, top), QPointF(x, bottom));
    p.drawPolyline(QPolygonF {{x - wing, top + wing}, {x, top}, {x + wing, top + wing}});
}

// The counterpart of arrowUp with the tip at bottom; the barbs are measured upwards from it, so
// bottom minus wing must stay below top on the page for the head to fit on the shaft.
void arrowDown(QPainter &p, qreal x, qreal top, qreal bottom, qreal wing)
{
    p.drawLine(QPointF(x, top), QPointF(x, bottom));
    p.drawPolyline(QPolygonF {{x - wing, bottom - wing}, {x, bottom}, {x + wing, bottom - wing}});
}

QPainterPath document()
{
    // A page with its top right corner cut off. It is both stroked (arrow.up.doc) and filled
    // (arrow.up.doc.fill), and the stroke needs the subpath closed, or the left edge would be
    // missing.
    QPainterPath page;
    page.moveTo(3.5, 2.5);
    page.lineTo(9.5, 2.5);
    page.lineTo(12.5, 5.5);
    page.lineTo(12.5, 14.5);
    page.lineTo(3.5, 14.5);
    page.closeSubpath();
    return page;
}

// The outline of the folder glyphs, open for a badge.
QPainterPath folderOutline()
{
    // The body spans y 5.5 to 13.5 below the tab; a badge has to keep within that, as the plus of
    // folder.badge.plus does with 7.5 to 12.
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

// Draws the two arrows shrunk by scale and then moved by origin, so that they fit inside a frame.
// To centre them on the grid, origin should be 8 - 8 × scale: for 0.6 that is 3.2, as the circle
// glyphs pass.
void upDownPair(QPainter &p, const QColor &c, qreal scale = 1.0, QPointF origin = {})
{
    // Keeps the shrunken transform and the pen from leaking into what the caller draws next. The
    // composition mode is saved too but not changed, so after punch() the arrows are cut out
    // instead of painted.
    p.save();
    p.translate(origin);
    p.scale(scale, scale);
    // Dividing by scale cancels the shrinking of the stroke: at 0.6 the pen is 2.5 wide in local
    // units and comes out as 1.5 on the grid.
    p.setPen(line(c, 1.5 / scale));
    arrowUp(p, 5.0, 2.5, 13.5, 2.8);
    arrowDown(p, 11.0, 2.5, 13.5, 2.8);
    p.restore();
}

// Arrows in a ring, for the transfer directions.
void arrowInCircle(QPainter &p, const QColor &c, bool up)
{
    // The ring stays hollow because a new painter has no brush; a caller that sets one first would
    // get a filled disc with the arrow lost in it.
    p.setPen(line(c, 1.3));
    p.drawEllipse(QPointF(8.0, 8.0), 6.6, 6.6);
    p.setPen(line(c, 1.5));
    p.drawLine(QPointF(8.0, 4.4), QPointF(8.0, 11.6));
    if (up)
        p.drawPolyline(QPolygonF{{5.2, 7.2}, {8.0, 4.4}, {10.8, 7.2}});
    else
        p.drawPolyline(QPolygonF{{5.2, 8.8}, {8.0, 11.6}, {10.8, 8.8}});
}

// Takes plain degrees and converts them to the sixteenths that drawArc expects, so 45 becomes 720.
// Zero is at three o'clock and positive angles run counter-clockwise. QPainterPath::arcTo, used by
// some glyphs, takes whole degrees and must not be given converted values.
void arc(QPainter &p, const QRectF &box, qreal startDegrees, qreal spanDegrees)
{
    p.drawArc(box, int(startDegrees * 16), int(spanDegrees * 16));
}

// Maps a symbol name to its drawing function. Each function gets a painter already scaled to the
// grid, antialiased, with no brush and in SourceOver mode. It may leave any of that changed, since
// the painter is thrown away afterwards, but within a glyph the order of pen, brush and mode
// changes matters.
const QHash<QString, Glyph> &glyphs()
{
    // A local static is initialised once, on the first call, even if several threads arrive
    // together. A name entered twice raises no error: the later entry replaces the earlier one.
    static const QHash<QString, Glyph> table{
        {QStringLiteral("checkmark"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.9));
             p.drawPolyline(QPolygonF{{3.0, 8.6}, {6.4, 12.0}, {13.0, 4.4}});
         }},
        {QStringLiteral("doc.on.doc"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c));
             p.drawRoundedRect(QRectF(2.5, 4.5, 8.0, 10.0), 1.5, 1.5);
             // The rear page has the same 8 × 10 size, shifted by 3 right and 3 up. Its path
             // starts on the front page's top edge (5.5, 4.5) and ends on its right edge (10.5,
             // 11.5), so the part behind the front page is not drawn.
             QPainterPath back;
             back.moveTo(5.5, 4.5);
             back.lineTo(5.5, 3.0);
             back.quadTo(5.5, 1.5, 7.0, 1.5);
             back.lineTo(12.0, 1.5);
             back.quadTo(13.5, 1.5, 13.5, 3.0);
             back.lineTo(13.5, 10.0);
             back.quadTo(13.5, 11.5, 12.0, 11.5);
             back.lineTo(10.5, 11.5);
             p.drawPath(back);
         }},
        {QStringLiteral("square.and.arrow.up"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c));
             // The tray's rim is left open between x 5.5 and 10.5 so that the arrow's shaft can
             // pass through it.
             p.drawPolyline(QPolygonF{{5.5, 6.5}, {3.5, 6.5}, {3.5, 14.5}, {12.5, 14.5}, {12.5, 6.5}, {10.5, 6.5}});
             p.drawLine(QPointF(8.0, 1.5), QPointF(8.0, 10.0));
             p.drawPolyline(QPolygonF{{5.5, 4.0}, {8.0, 1.5}, {10.5, 4.0}});
         }},
        {QStringLiteral("arrow.clockwise"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.5));
             QPainterPath arc;
             const QRectF circle(2.5, 3.0, 11.0, 11.0);
             // Runs counter-clockwise from 65° over the top, left and bottom to 360°, leaving a
             // 65° gap at the upper right. The start point, about (10.3, 3.5), lies inside the
             // arrowhead drawn below, which hides the line's end.
             arc.arcMoveTo(circle, 65);
             arc.arcTo(circle, 65, 295);
             p.drawPath(arc);
             p.setPen(Qt::NoPen);
             // Set after the arc has been drawn: drawPath fills with the current brush even when
             // the path is open, so setting it earlier would turn the ring into a solid shape.
             p.setBrush(c);
             p.drawPolygon(QPolygonF{{7.2, 0.6}, {11.4, 3.6}, {7.2, 6.3}});
         }},
        {QStringLiteral("trash"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c));
             p.drawLine(QPointF(2.0, 4.0), QPointF(14.0, 4.0));
             p.drawPolyline(QPolygonF{{6.0, 4.0}, {6.0, 2.0}, {10.0, 2.0}, {10.0, 4.0}});
             p.drawPolyline(QPolygonF{{3.8, 4.0}, {4.7, 14.5}, {11.3, 14.5}, {12.2, 4.0}});
             p.drawLine(QPointF(6.6, 6.8), QPointF(6.8, 12.0));
             p.drawLine(QPointF(9.4, 6.8), QPointF(9.2, 12.0));
         }},
        {QStringLiteral("magnifyingglass"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.5));
             p.drawEllipse(QPointF(6.6, 6.6), 4.6, 4.6);
             p.setPen(line(c, 2.0));
             // The handle starts just outside the ring, whose diagonal point is near (9.85, 9.85);
             // the round cap of the 2.0 pen bridges the gap.
             p.drawLine(QPointF(10.2, 10.2), QPointF(14.0, 14.0));
         }},
        {QStringLiteral("xmark.circle.fill"),
         [](QPainter &p, const QColor &c) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(8.0, 8.0), 7.0, 7.0);
             punch(p);
             // Black is arbitrary here: in clear mode the pen only has to cover the cross with an
             // opaque stroke.
             p.setPen(line(Qt::black, 1.6));
             p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
             p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
         }},
        {QStringLiteral("eye.slash"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c));
             QPainterPath eye;
             eye.moveTo(1.5, 8.0);
             eye.quadTo(8.0, 1.0, 14.5, 8.0);
             eye.quadTo(8.0, 15.0, 1.5, 8.0);
             p.drawPath(eye);
             p.drawEllipse(QPointF(8.0, 8.0), 2.2, 2.2);
             punch(p);
             // Cuts a channel wider than the slash drawn next: 3.2 against 1.4 leaves 0.9 units
             // clear on either side, so the slash stands apart from the eye.
             p.setPen(line(Qt::black, 3.2));
             p.drawLine(QPointF(3.0, 2.0), QPointF(13.0, 14.0));
             // Without going back to normal painting, the slash itself would be erased as well.
             p.setCompositionMode(QPainter::CompositionMode_SourceOver);
             p.setPen(line(c, 1.4));
             p.drawLine(QPointF(3.0, 2.0), QPointF(13.0, 14.0));
         }},
        {QStringLiteral("doc.text"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.0));
             p.drawPolygon(QPolygonF{{3.5, 1.5}, {9.5, 1.5}, {12.5, 4.5}, {12.5, 14.5}, {3.5, 14.5}});
             p.drawPolyline(QPolygonF{{9.5, 1.5}, {9.5, 4.5}, {12.5, 4.5}});
             p.drawLine(QPointF(5.5, 7.5), QPointF(10.5, 7.5));
             p.drawLine(QPointF(5.5, 9.5), QPointF(10.5, 9.5));
             p.drawLine(QPointF(5.5, 11.5), QPointF(9.0, 11.5));
         }},
        // The remote listing: row icons by kind, sort marks and the banner's check.
        {QStringLiteral("doc"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.0));
             p.drawPolygon(QPolygonF{{3.5, 1.5}, {9.5, 1.5}, {12.5, 4.5}, {12.5, 14.5}, {3.5, 14.5}});
             p.drawPolyline(QPolygonF{{9.5, 1.5}, {9.5, 4.5}, {12.5, 4.5}});
         }},
        {QStringLiteral("doc.richtext"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.0));
             p.drawPolygon(QPolygonF{{3.5, 1.5}, {9.5, 1.5}, {12.5, 4.5}, {12.5, 14.5}, {3.5, 14.5}});
             p.drawPolyline(QPolygonF{{9.5, 1.5}, {9.5, 4.5}, {12.5, 4.5}});
             p.setPen(Qt::NoPen);
             // The brush comes after the page outline so that the page stays hollow and the dot
             // and the hills alone are filled.
             p.setBrush(c);
             p.drawEllipse(QPointF(6.3, 7.3), 1.1, 1.1);
             p.drawPolygon(QPolygonF{{5.0, 12.6}, {7.6, 9.2}, {9.0, 10.9}, {9.9, 9.9}, {11.2, 12.6}});
         }},
        {QStringLiteral("chevron.left.forwardslash.chevron.right"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.5));
             p.drawPolyline(QPolygonF{{5.0, 4.5}, {1.5, 8.0}, {5.0, 11.5}});
             p.drawPolyline(QPolygonF{{11.0, 4.5}, {14.5, 8.0}, {11.0, 11.5}});
             p.drawLine(QPointF(9.4, 3.0), QPointF(6.6, 13.0));
         }},
        {QStringLiteral("folder"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.2));
             p.drawPolygon(QPolygonF{{1.5, 3.5}, {6.0, 3.5}, {7.5, 5.0}, {14.5, 5.0}, {14.5, 13.5}, {1.5, 13.5}});
             p.drawLine(QPointF(1.5, 7.0), QPointF(14.5, 7.0));
         }},
        {QStringLiteral("folder.fill"),
         [](QPainter &p, const QColor &c) {
             // The outline in the same colour rounds the corners and widens the filled shape by
             // 0.5 on each side, to x 1.0 and 15.0.
             p.setPen(QPen(c, 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.setBrush(c);
             p.drawPolygon(QPolygonF{{1.5, 3.0}, {6.0, 3.0}, {7.5, 4.5}, {14.5, 4.5}, {14.5, 13.5}, {1.5, 13.5}});
             punch(p);
             p.setPen(line(Qt::black, 0.9));
             // Runs the full width of the widened shape, so the gap below the tab reaches both
             // edges.
             p.drawLine(QPointF(1.0, 6.6), QPointF(15.0, 6.6));
         }},
        {QStringLiteral("arrowshape.turn.up.right"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.2));
             p.drawPolygon(QPolygonF{{9.0, 2.0}, {14.8, 7.0}, {9.0, 12.0}, {9.0, 9.2}, {6.0, 9.2},
                                     {3.2, 10.2}, {1.4, 13.6}, {1.6, 9.6}, {3.6, 6.4}, {6.5, 5.0}, {9.0, 5.0}});
         }},
        {QStringLiteral("photo"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.2));
             p.drawRoundedRect(QRectF(1.5, 2.5, 13.0, 11.0), 1.5, 1.5);
             p.drawPolyline(QPolygonF{{1.8, 12.0}, {6.0, 7.2}, {9.0, 10.2}, {10.8, 8.6}, {14.2, 12.0}});
             p.setPen(Qt::NoPen);
             // Set last so that the frame, drawn above with no brush, stays empty and the small
             // disc is solid.
             p.setBrush(c);
             p.drawEllipse(QPointF(10.8, 5.6), 1.2, 1.2);
         }},
        {QStringLiteral("film"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.2));
             p.drawRoundedRect(QRectF(2.5, 1.5, 11.0, 13.0), 1.2, 1.2);
             p.drawLine(QPointF(5.0, 1.5), QPointF(5.0, 14.5));
             p.drawLine(QPointF(11.0, 1.5), QPointF(11.0, 14.5));
             p.drawLine(QPointF(5.0, 8.0), QPointF(11.0, 8.0));
             // The marks in the side strips. The ones at y 8 line up with the bar between the
             // frames and continue it to both edges.
             for (const qreal y : {4.0, 8.0, 12.0}) {
                 p.drawLine(QPointF(2.5, y), QPointF(5.0, y));
                 p.drawLine(QPointF(11.0, y), QPointF(13.5, y));
             }
         }},
        {QStringLiteral("archivebox"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.2));
             p.drawRect(QRectF(1.5, 2.5, 13.0, 3.5));
             p.drawPolyline(QPolygonF{{2.5, 6.0}, {2.5, 14.0}, {13.5, 14.0}, {13.5, 6.0}});
             p.drawLine(QPointF(6.0, 8.8), QPointF(10.0, 8.8));
         }},
        {QStringLiteral("chevron.up"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 2.2));
             p.drawPolyline(QPolygonF{{3.0, 11.0}, {8.0, 5.0}, {13.0, 11.0}});
         }},
        {QStringLiteral("chevron.down"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 2.2));
             p.drawPolyline(QPolygonF{{3.0, 5.0}, {8.0, 11.0}, {13.0, 5.0}});
         }},
        {QStringLiteral("checkmark.circle.fill"),
         [](QPainter &p, const QColor &c) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(8.0, 8.0), 7.0, 7.0);
             punch(p);
             p.setPen(line(Qt::black, 1.7));
             p.drawPolyline(QPolygonF{{4.6, 8.2}, {7.0, 10.6}, {11.4, 5.6}});
         }},
        {QStringLiteral("exclamationmark.triangle.fill"),
         [](QPainter &p, const QColor &c) {
             // The 1.6 pen gives the filled triangle rounded corners and adds 0.8 all round, so
             // the base at 13.8 reaches 14.6.
             p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.setBrush(c);
             p.drawPolygon(QPolygonF{{8.0, 1.8}, {14.6, 13.8}, {1.4, 13.8}});
             punch(p);
             p.setPen(line(Qt::black, 1.6));
             p.drawLine(QPointF(8.0, 6.0), QPointF(8.0, 9.6));
             p.setPen(Qt::NoPen);
             // The dot is cut out as a filled shape without a pen, so it needs a brush; the colour
             // has no effect while clearing.
             p.setBrush(Qt::black);
             p.drawEllipse(QPointF(8.0, 11.8), 0.95, 0.95);
         }},
        {QStringLiteral("info.circle"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.3));
             p.drawEllipse(QPointF(8.0, 8.0), 6.6, 6.6);
             p.drawLine(QPointF(8.0, 7.2), QPointF(8.0, 11.6));
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(8.0, 4.9), 0.95, 0.95);
         }},
        {QStringLiteral("chevron.right"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.9));
             p.drawPolyline(QPolygonF{{6.0, 3.0}, {11.0, 8.0}, {6.0, 13.0}});
         }},
        // The photo views: stepping and the zoom reset.
        {QStringLiteral("chevron.left"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.9));
             p.drawPolyline(QPolygonF{{10.0, 3.0}, {5.0, 8.0}, {10.0, 13.0}});
         }},
        {QStringLiteral("arrow.counterclockwise"),
         [](QPainter &p, const QColor &c) {
             // arrow.clockwise mirrored.
             p.translate(16.0, 0.0);
             // Together with the shift by 16 this maps x to 16 - x, so the arrowhead's tip at 11.4
             // lands at 4.6. The shift has to come first, or the drawing would end up left of the
             // grid. The coordinates below are a copy of those in arrow.clockwise: change both
             // together.
             p.scale(-1.0, 1.0);
             p.setPen(line(c, 1.5));
             QPainterPath arc;
             const QRectF circle(2.5, 3.0, 11.0, 11.0);
             arc.arcMoveTo(circle, 65);
             arc.arcTo(circle, 65, 295);
             p.drawPath(arc);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawPolygon(QPolygonF{{7.2, 0.6}, {11.4, 3.6}, {7.2, 6.3}});
         }},
        // The site pane: connection panel, toolbar, sort menu and drop highlight.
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
             // At 0.62 with an origin of 3.0 the pair covers roughly x 4.4 to 11.6 and y 4.6 to
             // 11.4, inside the square's 1.5 to 14.5.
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
             punch(p);
             // Clear mode is still on, so the arrows become holes in the disc whatever colour is
             // passed.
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
             punch(p);
             // The colour plays no part here, since the arrow is erased from the filled page; only
             // the width and the caps count.
             p.setPen(line(c, 1.4));
             arrowUp(p, 8.0, 6.5, 12.0, 2.3);
         }},
        {QStringLiteral("eject"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.3));
             p.setBrush(Qt::NoBrush);
             p.drawPolygon(QPolygonF {{8.0, 2.5}, {13.5, 9.0}, {2.5, 9.0}});
             p.drawLine(QPointF(2.5, 12.5), QPointF(13.5, 12.5));
         }},
        {QStringLiteral("textformat"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.4));
             p.drawPolyline(QPolygonF {{1.5, 13.0}, {5.0, 3.5}, {8.5, 13.0}});
             p.drawLine(QPointF(2.8, 9.8), QPointF(7.2, 9.8));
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
             // Three columns by two rows of day cells. The last one ends at x 11.8 and y 12.6,
             // within the frame.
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
        {QStringLiteral("eye"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c));
             QPainterPath eye;
             eye.moveTo(1.5, 8.0);
             eye.quadTo(8.0, 1.0, 14.5, 8.0);
             eye.quadTo(8.0, 15.0, 1.5, 8.0);
             p.drawPath(eye);
             // Filled after the outline, so the pupil is solid and the eye around it stays open.
             // The lids' control points at y 1 and 15 bring the curve only to 4.5 and 11.5, which
             // leaves room for a pupil of radius 2.2.
             p.setBrush(c);
             p.drawEllipse(QPointF(8.0, 8.0), 2.2, 2.2);
         }},
        {QStringLiteral("key.slash"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.4));
             p.drawEllipse(QPointF(5.0, 6.0), 3.0, 3.0);
             p.drawLine(QPointF(7.2, 8.2), QPointF(13.5, 14.0));
             p.drawLine(QPointF(11.0, 11.7), QPointF(12.6, 10.2));
             p.drawLine(QPointF(2.0, 14.5), QPointF(14.5, 1.5));
         }},
        {QStringLiteral("antenna.radiowaves.left.and.right"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.4));
             p.drawLine(QPointF(8.0, 8.0), QPointF(8.0, 15.0));
             p.setBrush(c);
             p.drawEllipse(QPointF(8.0, 6.5), 1.4, 1.4);
             p.setBrush(Qt::NoBrush);
             // These calls pass sixteenths of a degree directly. All four arcs centre on the dot
             // at (8, 6.5): 120° to 240° is the left side, -60° to 60° the right.
             p.drawArc(QRectF(4.0, 2.5, 8.0, 8.0), 120 * 16, 120 * 16);
             p.drawArc(QRectF(4.0, 2.5, 8.0, 8.0), -60 * 16, 120 * 16);
             // The box starts above the grid at y -0.5, but the arc is cut short at 125° and so
             // rises only to about y 0.8, which keeps the stroke inside the image.
             p.drawArc(QRectF(1.0, -0.5, 14.0, 14.0), 125 * 16, 110 * 16);
             p.drawArc(QRectF(1.0, -0.5, 14.0, 14.0), -55 * 16, 110 * 16);
         }},
        {QStringLiteral("server.rack"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.2));
             for (const qreal y : {2.0, 6.5, 11.0}) {
                 p.drawRoundedRect(QRectF(1.5, y, 13.0, 3.6), 1.0, 1.0);
                 // With a round-capped pen a point comes out as a dot as wide as the pen, here 1.2
                 // units, at half the unit's height.
                 p.drawPoint(QPointF(4.0, y + 1.8));
             }
         }},
        {QStringLiteral("moon.zzz.fill"),
         [](QPainter &p, const QColor &c) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(6.8, 9.2), 5.6, 5.6);
             punch(p);
             // Erasing a second disc shifted up and right leaves a crescent of the first. The
             // brush must still be set, as it decides that the whole disc is cleared.
             p.drawEllipse(QPointF(10.0, 6.6), 4.6, 4.6);
             // Back to normal painting for the letter, which lies partly over the area just
             // cleared and would otherwise not show.
             p.setCompositionMode(QPainter::CompositionMode_SourceOver);
             p.setPen(line(c, 1.1));
             p.setBrush(Qt::NoBrush);
             p.drawPolyline(QPolygonF{{10.5, 1.5}, {14.0, 1.5}, {10.5, 5.0}, {14.0, 5.0}});
         }},
        {QStringLiteral("arrow.down.circle"), [](QPainter &p, const QColor &c) { arrowInCircle(p, c, false); }},
        {QStringLiteral("arrow.up.circle"), [](QPainter &p, const QColor &c) { arrowInCircle(p, c, true); }},
        {QStringLiteral("questionmark.circle"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.3));
             p.drawEllipse(QPointF(8.0, 8.0), 6.6, 6.6);
             QPainterPath q;
             q.moveTo(5.9, 6.2);
             q.cubicTo(5.9, 3.6, 10.2, 3.6, 10.2, 6.2);
             q.cubicTo(10.2, 7.8, 8.0, 7.9, 8.0, 9.6);
             // Stroked before the brush is set; with a brush the open hook would be filled as if
             // its ends were joined.
             p.drawPath(q);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(8.0, 11.7), 0.95, 0.95);
         }},
        {QStringLiteral("ellipsis.circle"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.3));
             p.drawEllipse(QPointF(8.0, 8.0), 6.6, 6.6);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             for (const qreal x : {5.0, 8.0, 11.0})
                 p.drawEllipse(QPointF(x, 8.0), 1.0, 1.0);
         }},
        {QStringLiteral("lock.fill"),
         [](QPainter &p, const QColor &c) {
             p.setPen(line(c, 1.6));
             p.setBrush(Qt::NoBrush);
             QPainterPath shackle;
             shackle.moveTo(5.0, 7.5);
             shackle.lineTo(5.0, 5.0);
             // A negative span runs clockwise: from the left point (5, 5) over the top at y 2 to
             // the right point (11, 5), where the next line goes on downwards.
             shackle.arcTo(QRectF(5.0, 2.0, 6.0, 6.0), 180, -180);
             shackle.lineTo(11.0, 7.5);
             p.drawPath(shackle);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             // Begins at y 7.0 while the shackle's legs run to 7.5, so the overlap leaves no gap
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
             // Both arcs are centred on (8, 6), with radii 3.5 and 5.5, and are symmetrical about
             // the vertical: 45° to 135° and 50° to 130°.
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
             // Pairs of arcs around the dot at (8, 8): 135° to 225° opens to the left and -45° to
             // 45° to the right, then the same at radius 6.8 with a narrower span.
             arc(p, QRectF(4.0, 4.0, 8.0, 8.0), 135, 90);
             arc(p, QRectF(4.0, 4.0, 8.0, 8.0), -45, 90);
             arc(p, QRectF(1.2, 1.2, 13.6, 13.6), 140, 80);
             arc(p, QRectF(1.2, 1.2, 13.6, 13.6), -40, 80);
         }},
    };
    return table;
}

// Keeps a glyph and its colour and draws them on demand. Both entry points, paint() and pixmap(),
// go through render(), so the glyph's erasing steps touch a private image and not the target.
class GlyphEngine final : public QIconEngine {
public:
    GlyphEngine(Glyph glyph, QColor color)
        : m_glyph(std::move(glyph))
        , m_color(std::move(color))
    {
    }

    // Renders at the device's pixel size and draws the image back into the logical rect, which
    // keeps it sharp on high-density screens: a 16 × 16 rect at ratio 1.5 gives a 24 × 24 image.
    // The icon state is ignored, so on and off look the same.
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawImage(rect, render(rect.size() * ratio, mode));
    }

    // Takes size as the pixel count of the result and applies no device pixel ratio of its own.
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        return QPixmap::fromImage(render(size, mode));
    }

    // Qt calls this when an icon sharing the engine has to get its own copy; the caller owns the
    // new engine.
    QIconEngine *clone() const override { return new GlyphEngine(m_glyph, m_color); }

private:
    // Makes a transparent image of the given pixel size and runs the glyph on it once.
    QImage render(const QSize &size, QIcon::Mode mode) const
    {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, so it must be cleared before a glyph that covers
        // just part of it is drawn.
        image.fill(Qt::transparent);
        QColor color = m_color;
        // Only the disabled mode differs: it keeps 35 % of the colour's own alpha, so an opaque
        // colour goes to 0.35 and a half-transparent one to about 0.18. Active and selected icons
        // look like normal ones.
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * 0.35f);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // The grid is fitted into the largest centred square, so a glyph is not distorted in an
        // oblong size: 32 × 16 gives a side of 16, a shift of 8 to the right and a scale of 1.
        const qreal side = qMin(size.width(), size.height());
        // The shift is in pixels and therefore has to come before the scaling, which would
        // multiply it.
        p.translate((size.width() - side) / 2.0, (size.height() - side) / 2.0);
        p.scale(side / 16.0, side / 16.0);
        m_glyph(p, color);
        return image;
    }

    Glyph m_glyph;
    QColor m_color;
};

} // namespace

// An unknown name gives a null icon and no message; callers can test isNull(). Names are matched
// exactly, including case. The colour is fixed in the icon, so a change of palette needs a new
// one.
QIcon icon(const QString &symbol, const QColor &color)
{
    const auto found = glyphs().constFind(symbol);
    if (found == glyphs().constEnd())
        return {};
    // QIcon takes ownership of the engine and deletes it with the last copy of the icon.
    return QIcon(new GlyphEngine(*found, color));
}

QStringList names()
{
    QStringList all = glyphs().keys();
    // QHash returns its keys in no dependable order; sorting gives the same list on every call and
    // every run.
    all.sort();
    return all;
}

} // namespace SymbolIcon
