/*
 * Supplies icons for a set of symbol names drawn here as vector shapes, and passes other names on
 * to SymbolIcon. icon() looks the name up in a table of drawing functions and wraps the one it
 * finds in an Engine. The engine renders it anew for each size and mode it is asked for, mapping
 * the 16-unit grid onto a transparent image. Glyphs rely on that private image: clearing would
 * otherwise erase what is already on the target.
 */
#include "Ferrolink/SiteWindow/SheetSymbols.h"

#include "OrvoUIKit/SymbolIcon.h"

#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <functional>

namespace SheetSymbols {

namespace {

// Drawn on a 16 × 16 grid in the symbol's colour; clearing punches holes in filled shapes.
using Glyph = std::function<void(QPainter &, const QColor &)>;

QPen pen(const QColor &color, qreal width = 1.4)
{
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The mode stays set on the painter after the call, so whatever is drawn next erases until the
// mode is changed back.
void punch(QPainter &p)
{
    p.setCompositionMode(QPainter::CompositionMode_Clear);
}

// Returns with the painter in clearing mode: the caller's next strokes become holes in the disc.
void filledCircle(QPainter &p, const QColor &c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(8.0, 8.0), 7.0, 7.0);
    punch(p);
}

void arrowInCircle(QPainter &p, const QColor &c, bool up)
{
    p.setPen(pen(c, 1.3));
    p.drawEllipse(QPointF(8.0, 8.0), 6.6, 6.6);
    p.setPen(pen(c, 1.5));
    p.drawLine(QPointF(8.0, 4.4), QPointF(8.0, 11.6));
    if (up)
        p.drawPolyline(QPolygonF{{5.2, 7.2}, {8.0, 4.4}, {10.8, 7.2}});
    else
        p.drawPolyline(QPolygonF{{5.2, 8.8}, {8.0, 11.6}, {10.8, 8.8}});
}

const QHash<QString, Glyph> &glyphs()
{
    // Built on the first call and kept, so the references and iterators handed out stay valid.
    static const QHash<QString, Glyph> table{
        {QStringLiteral("eye"),
         [](QPainter &p, const QColor &c) {
             p.setPen(pen(c));
             QPainterPath eye;
             eye.moveTo(1.5, 8.0);
             // A quadratic curve reaches only halfway to its control point: with ends at y 8 and
             // control at y 1 the lid peaks at 4.5, and the lower one at 11.5.
             eye.quadTo(8.0, 1.0, 14.5, 8.0);
             eye.quadTo(8.0, 15.0, 1.5, 8.0);
             p.drawPath(eye);
             p.setBrush(c);
             p.drawEllipse(QPointF(8.0, 8.0), 2.2, 2.2);
         }},
        {QStringLiteral("key.slash"),
         [](QPainter &p, const QColor &c) {
             p.setPen(pen(c, 1.4));
             p.drawEllipse(QPointF(5.0, 6.0), 3.0, 3.0);
             p.drawLine(QPointF(7.2, 8.2), QPointF(13.5, 14.0));
             p.drawLine(QPointF(11.0, 11.7), QPointF(12.6, 10.2));
             p.drawLine(QPointF(2.0, 14.5), QPointF(14.5, 1.5));
         }},
        {QStringLiteral("antenna.radiowaves.left.and.right"),
         [](QPainter &p, const QColor &c) {
             p.setPen(pen(c, 1.4));
             p.drawLine(QPointF(8.0, 8.0), QPointF(8.0, 15.0));
             p.setBrush(c);
             p.drawEllipse(QPointF(8.0, 6.5), 1.4, 1.4);
             p.setBrush(Qt::NoBrush);
             // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
             // This one runs from 120° to 240°, the left side; the next runs from -60° to 60°, the
             // right.
             p.drawArc(QRectF(4.0, 2.5, 8.0, 8.0), 120 * 16, 120 * 16);
             p.drawArc(QRectF(4.0, 2.5, 8.0, 8.0), -60 * 16, 120 * 16);
             // The outer circle shares the centre (8, 6.5) with the inner one and has radius 7, so
             // its box starts above the grid. The arc begins at 125°, where y is about 0.8, and so
             // stays inside.
             p.drawArc(QRectF(1.0, -0.5, 14.0, 14.0), 125 * 16, 110 * 16);
             p.drawArc(QRectF(1.0, -0.5, 14.0, 14.0), -55 * 16, 110 * 16);
         }},
        {QStringLiteral("server.rack"),
         [](QPainter &p, const QColor &c) {
             p.setPen(pen(c, 1.2));
             // Three boxes 3.6 high at a pitch of 4.5 leave gaps of 0.9, and the last ends at
             // 14.6.
             for (const qreal y : {2.0, 6.5, 11.0}) {
                 p.drawRoundedRect(QRectF(1.5, y, 13.0, 3.6), 1.0, 1.0);
                 // With a round cap, a point comes out as a dot as wide as the pen.
                 p.drawPoint(QPointF(4.0, y + 1.8));
             }
         }},
        {QStringLiteral("checkmark.circle.fill"),
         [](QPainter &p, const QColor &c) {
             filledCircle(p, c);
             // Black has no effect on the result: in clearing mode only the stroke's shape counts,
             // and the tick shows what lies behind the icon.
             p.setPen(pen(Qt::black, 1.7));
             p.drawPolyline(QPolygonF{{4.6, 8.3}, {7.0, 10.7}, {11.4, 5.4}});
         }},
        {QStringLiteral("moon.zzz.fill"),
         [](QPainter &p, const QColor &c) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(6.8, 9.2), 5.6, 5.6);
             punch(p);
             // Cuts an offset circle out of the disc, which leaves the crescent.
             p.drawEllipse(QPointF(10.0, 6.6), 4.6, 4.6);
             // Back to normal painting, or the zigzag below would erase instead of draw.
             p.setCompositionMode(QPainter::CompositionMode_SourceOver);
             p.setPen(pen(c, 1.1));
             p.setBrush(Qt::NoBrush);
             p.drawPolyline(QPolygonF{{10.5, 1.5}, {14.0, 1.5}, {10.5, 5.0}, {14.0, 5.0}});
         }},
        {QStringLiteral("arrow.down.circle"), [](QPainter &p, const QColor &c) { arrowInCircle(p, c, false); }},
        {QStringLiteral("arrow.up.circle"), [](QPainter &p, const QColor &c) { arrowInCircle(p, c, true); }},
        {QStringLiteral("arrow.up.arrow.down.circle"),
         [](QPainter &p, const QColor &c) {
             p.setPen(pen(c, 1.3));
             p.drawEllipse(QPointF(8.0, 8.0), 6.6, 6.6);
             p.setPen(pen(c, 1.3));
             p.drawLine(QPointF(6.0, 4.6), QPointF(6.0, 11.0));
             p.drawPolyline(QPolygonF{{4.2, 6.4}, {6.0, 4.6}, {7.8, 6.4}});
             p.drawLine(QPointF(10.0, 5.0), QPointF(10.0, 11.4));
             p.drawPolyline(QPolygonF{{8.2, 9.6}, {10.0, 11.4}, {11.8, 9.6}});
         }},
        {QStringLiteral("questionmark.circle"),
         [](QPainter &p, const QColor &c) {
             p.setPen(pen(c, 1.3));
             p.drawEllipse(QPointF(8.0, 8.0), 6.6, 6.6);
             QPainterPath q;
             q.moveTo(5.9, 6.2);
             q.cubicTo(5.9, 3.6, 10.2, 3.6, 10.2, 6.2);
             // The stem ends at y 9.6, which leaves room for the dot centred at 11.7.
             q.cubicTo(10.2, 7.8, 8.0, 7.9, 8.0, 9.6);
             p.drawPath(q);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(8.0, 11.7), 0.95, 0.95);
         }},
        {QStringLiteral("ellipsis.circle"),
         [](QPainter &p, const QColor &c) {
             p.setPen(pen(c, 1.3));
             p.drawEllipse(QPointF(8.0, 8.0), 6.6, 6.6);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             for (const qreal x : {5.0, 8.0, 11.0})
                 p.drawEllipse(QPointF(x, 8.0), 1.0, 1.0);
         }},
    };
    return table;
}

// Holds a glyph and its colour and no pixels, so an icon stays sharp at any size.
class Engine final : public QIconEngine {
public:
    Engine(Glyph glyph, QColor color) : m_glyph(std::move(glyph)), m_color(std::move(color)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        // The rect is in logical units, so the image is rendered in device pixels and drawn back
        // into the rect: 16 × 16 at ratio 2 is rendered as 32 × 32.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawImage(rect, render(rect.size() * ratio, mode));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        return QPixmap::fromImage(render(size, mode));
    }
    // The caller owns the copy, as QIconEngine requires.
    QIconEngine *clone() const override { return new Engine(m_glyph, m_color); }

private:
    QImage render(const QSize &size, QIcon::Mode mode) const
    {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined contents, so it must be filled before anything is blended
        // onto it.
        image.fill(Qt::transparent);
        QColor color = m_color;
        // Fades relative to the colour's own alpha: an opaque colour drops to 0.35, a
        // half-transparent one to 0.175. The other modes look the same as normal.
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * 0.35f);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal side = qMin(size.width(), size.height());
        // Centres the square grid in an oblong size: for 32 × 20 the side is 20, the offset (6, 0)
        // and the scale 1.25. The shift comes before the scale, so it is in pixels.
        p.translate((size.width() - side) / 2.0, (size.height() - side) / 2.0);
        p.scale(side / 16.0, side / 16.0);
        m_glyph(p, color);
        return image;
    }

    Glyph m_glyph;
    QColor m_color;
};

} // namespace

QIcon icon(const QString &symbol, const QColor &color)
{
    const auto found = glyphs().constFind(symbol);
    // The table here is asked first, so its drawing wins if SymbolIcon knows the same name. The
    // QIcon takes ownership of the engine.
    if (found != glyphs().constEnd())
        return QIcon(new Engine(*found, color));
    return SymbolIcon::icon(symbol, color);
}

} // namespace SheetSymbols
