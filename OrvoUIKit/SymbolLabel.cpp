#include "OrvoUIKit/SymbolLabel.h"

#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/SymbolIcon.h"
#include "OrvoUIKit/WrappingLabel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

SymbolLabel::SymbolLabel(const QString &symbol, const QColor &color, QWidget *parent, const QString &text)
    : QWidget(parent), m_color(color)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const QFont font = KitPalette::caption(this);
    const int side = QFontMetrics(font).height();
    auto *icon = new QLabel(this);
    icon->setPixmap(SymbolIcon::icon(symbol, color).pixmap(QSize(side, side), devicePixelRatioF()));
    row->addWidget(icon, 0, Qt::AlignTop);
    // Errors are data texts: a path or an address in them may be wider than a line.
    m_label = new WrappingLabel(text, this);
    m_label->setFont(font);
    colourText();
    row->addWidget(m_label, 1);
}

void SymbolLabel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        colourText();
}

void SymbolLabel::colourText()
{
    // The symbol keeps the colour; the text takes the shade of it that can be read here.
    KitPalette::setTextColor(m_label, KitPalette::readableOn(m_color, palette().color(QPalette::Window)));
}
