/*
 * Paints a tinted rounded frame over the whole widget and, in its centre, a capsule with an icon
 * and one line of text. setText stores the text and asks for a repaint; paintEvent works out the
 * geometry anew from the current size, font and palette.
 */
#include "Ferrolink/SiteWindow/DropOverlay.h"

#include "OrvoUIKit/SymbolIcon.h"
#include "OrvoUIKit/KitPalette.h"

#include <QPainter>
#include <QPainterPath>

DropOverlay::DropOverlay(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("dropOverlay"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void DropOverlay::setText(const QString &text)
{
    if (m_text == text)
        return;
    m_text = text;
    setAccessibleName(text);
    update();
}

void DropOverlay::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    QColor wash = accent;
    wash.setAlphaF(0.08f);
    // The stroke lies inside the edge.
    const QRectF frame = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    // Half of the 3 px pen falls on each side of the path, hence the inset of 1.5.
    p.setPen(QPen(accent, 3));
    p.setBrush(wash);
    p.drawRoundedRect(frame, 8, 8);

    const QFont font = KitPalette::headline(this);
    p.setFont(font);
    const QFontMetrics metrics(font);
    const int iconSide = metrics.height();
    const int padding = 12;
    const int gap = 6;
    // Long text gives way to the width: at 300 px with a 16 px line height the limit is 300 - 24 -
    // 16 - 6 - 24 = 230, making the capsule 276 px wide with 12 px free on each side.
    const int textWidth = std::min(metrics.horizontalAdvance(m_text), width() - 2 * padding - iconSide - gap - 24);
    const QSize capsule(iconSide + gap + textWidth + 2 * padding, metrics.height() + 2 * padding);
    const QRect box(QPoint((width() - capsule.width()) / 2, (height() - capsule.height()) / 2), capsule);
    QColor material = palette().color(QPalette::Window);
    material.setAlphaF(0.92f);
    p.setPen(Qt::NoPen);
    p.setBrush(material);
    p.drawRoundedRect(box, box.height() / 2.0, box.height() / 2.0);

    const QColor textColor = palette().color(QPalette::WindowText);
    const QRect iconRect(box.left() + padding, box.top() + padding, iconSide, iconSide);
    SymbolIcon::icon(QStringLiteral("arrow.up.doc.fill"), textColor).paint(&p, iconRect);
    p.setPen(textColor);
    // QRect::right() is the last pixel inside the rectangle, so 1 is added before the gap.
    const QRect textRect(iconRect.right() + 1 + gap, box.top() + padding, textWidth, metrics.height());
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
               metrics.elidedText(m_text, Qt::ElideMiddle, textWidth));
}
