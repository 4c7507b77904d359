/*
 * Draws a small fixed set of symbols as vector icons. icon() checks the name against names() and
 * wraps it with its colour in a GlyphEngine, which QIcon then asks to paint or to produce pixmaps.
 * Each of these requests ends in paint(), which maps the 24-unit grid onto the target and calls
 * draw(). A new symbol needs both a branch in draw() and an entry in names().
 */
#include "OrvoUIKit/PhotoSymbols.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>

namespace PhotoSymbols {
namespace {

// Glyphs on a 24 × 24 grid.
void draw(QPainter &p, const QString &symbol, const QColor &color)
{
    QPen pen(color, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (symbol == QLatin1String("chevron.left")) {
        p.drawPolyline(QPolygonF({QPointF(15, 4), QPointF(7, 12), QPointF(15, 20)}));
    } else if (symbol == QLatin1String("chevron.right")) {
        p.drawPolyline(QPolygonF({QPointF(9, 4), QPointF(17, 12), QPointF(9, 20)}));
    } else if (symbol == QLatin1String("arrow.counterclockwise")) {
        QPainterPath arc;
        arc.arcMoveTo(QRectF(4, 4, 16, 16), 150);
        // Qt counts angles counter-clockwise from three o'clock, so this starts at the upper left
        // (150°) and sweeps 300° clockwise to the lower left, leaving a 60° gap on the left side.
        arc.arcTo(QRectF(4, 4, 16, 16), 150, -300);
        p.drawPath(arc);
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        // The filled arrowhead covers the arc's starting point, about (5.1, 8).
        p.drawPolygon(QPolygonF({QPointF(2.5, 6.5), QPointF(9.5, 8.5), QPointF(4.0, 13.5)}));
    } else if (symbol == QLatin1String("photo")) {
        pen.setWidthF(1.8);
        p.setPen(pen);
        p.drawRoundedRect(QRectF(2.5, 4.5, 19, 15), 2.5, 2.5);
        p.setBrush(color);
        // Without a pen the filled shapes keep their exact size; a stroke would fatten them.
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(8, 9.5), 1.8, 1.8);
        p.drawPolygon(QPolygonF({QPointF(4, 18), QPointF(10, 12), QPointF(13, 15), QPointF(16, 11.5),
                                 QPointF(20, 18)}));
    }
}

class GlyphEngine : public QIconEngine {
public:
    GlyphEngine(QString symbol, QColor color) : m_symbol(std::move(symbol)), m_color(color) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        QColor color = m_color;
        // Scales the existing alpha, so a colour at 0.5 becomes 0.175 and stays fainter than an
        // opaque one at 0.35.
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * 0.35);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const qreal side = std::min(rect.width(), rect.height());
        // Centres the largest square that fits. A 32 × 20 target gives side 20, a shift of 6 to
        // the right and none down, and a scale of 20/24.
        painter->translate(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0);
        painter->scale(side / 24.0, side / 24.0);
        draw(*painter, m_symbol, color);
        painter->restore();
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        QPixmap pixmap(size * scale);
        // Must be set before the painter opens, so that painting uses logical units: size 16 × 16
        // at scale 2 gives 32 × 32 pixels, still addressed as 16 × 16.
        pixmap.setDevicePixelRatio(scale);
        // A new pixmap has undefined content, so it is cleared before the glyph goes on top.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    QIconEngine *clone() const override { return new GlyphEngine(m_symbol, m_color); }

private:
    QString m_symbol;
    QColor m_color;
};

} // namespace

QStringList names()
{
    return {QStringLiteral("chevron.left"), QStringLiteral("chevron.right"),
            QStringLiteral("arrow.counterclockwise"), QStringLiteral("photo")};
}

QIcon icon(const QString &symbol, const QColor &color)
{
    if (!names().contains(symbol))
        return {};
    // QIcon takes ownership of the engine.
    return QIcon(new GlyphEngine(symbol, color));
}

} // namespace PhotoSymbols
