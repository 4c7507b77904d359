/*
 * Paints a checkable button as a rounded capsule with a symbol and a title, filled or outlined by
 * its checked state. Toggling comes from QAbstractButton. sizeHint and paintEvent work from the
 * same fonts, symbol side and spacing constants, so a change to the arrangement has to be made in
 * both.
 */
#include "OrvoUIKit/LogViewerView/LevelChip.h"

#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/SymbolIcon.h"

#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int horizontalPadding = 8;
constexpr int verticalPadding = 4;
constexpr int spacing = 4;
constexpr qreal radius = 12.0;

} // namespace

LevelChip::LevelChip(const QString &title, const QColor &color, QWidget *parent)
    : QAbstractButton(parent)
    , m_color(color)
{
    setText(title);
    setCheckable(true);
    // Comes after setCheckable, since a button that is not checkable ignores setChecked.
    setChecked(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

QFont LevelChip::titleFont() const
{
    return KitPalette::caption(this, true);
}

QFont LevelChip::symbolFont() const
{
    return KitPalette::caption2(this, true);
}

int LevelChip::symbolSide() const
{
    // The symbol font's cap height reads as the size of the glyph; a little more fills it out.
    return QFontMetrics(symbolFont()).height() - 1;
}

QSize LevelChip::sizeHint() const
{
    const QFontMetrics title(titleFont());
    const int symbol = symbolSide();
    return QSize(horizontalPadding * 2 + symbol + spacing + title.horizontalAdvance(text()),
                 verticalPadding * 2 + qMax(title.height(), symbol));
}

void LevelChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the one-pixel outline on pixel centres, inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal corner = qMin(radius, box.height() / 2);
    QPainterPath shape;
    shape.addRoundedRect(box, corner, corner);
    // The clip follows the middle of the strokes and cuts their outer half, so the focus ring of
    // width 2 shows about one pixel, inside the edge.
    painter.setClipPath(shape);

    const bool on = isChecked();
    QColor content = Qt::white;
    if (on) {
        painter.fillPath(shape, m_color);
    } else {
        content = m_color;
        content.setAlphaF(0.6f);
    }
    QColor stroke = m_color;
    if (!on)
        stroke.setAlphaF(0.4f);
    painter.setPen(QPen(stroke, 1.0));
    painter.drawPath(shape);
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2.0));
        painter.drawPath(shape);
    }

    const int symbol = symbolSide();
    const QRect symbolRect(horizontalPadding, (height() - symbol) / 2, symbol, symbol);
    SymbolIcon::icon(on ? QStringLiteral("checkmark") : QStringLiteral("eye.slash"), content)
        .paint(&painter, symbolRect);
    painter.setPen(content);
    painter.setFont(titleFont());
    // QRect::right() is the last column inside, hence the + 1. With a symbol side of 12, right()
    // is 19 and the title starts at 24, which is 8 + 12 + 4.
    const QRect textRect(symbolRect.right() + 1 + spacing, 0, width() - symbolRect.right() - spacing - horizontalPadding,
                         height());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text());
}
