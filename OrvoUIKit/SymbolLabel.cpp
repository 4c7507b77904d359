#include "OrvoUIKit/SymbolLabel.h"

#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/SymbolIcon.h"

#include <QHBoxLayout>
#include <QLabel>

SymbolLabel::SymbolLabel(const QString &symbol, const QColor &color, QWidget *parent, const QString &text)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const QFont font = KitPalette::caption(this);
    const int side = QFontMetrics(font).height();
    auto *icon = new QLabel(this);
    icon->setPixmap(SymbolIcon::icon(symbol, color).pixmap(QSize(side, side), devicePixelRatioF()));
    row->addWidget(icon, 0, Qt::AlignTop);
    m_label = new QLabel(text, this);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setFont(font);
    m_label->setWordWrap(true);
    KitPalette::setTextColor(m_label, color);
    row->addWidget(m_label, 1);
}
