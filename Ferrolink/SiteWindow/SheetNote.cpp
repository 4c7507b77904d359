/*
 * Lays out a symbol label beside a wrapping text label and derives both looks from one colour. The
 * symbol is painted in that colour as given, while the text gets a shade picked against the
 * background. Both are worked out again when the font, style or palette changes, and the text once
 * more when the note is shown.
 */
#include "Ferrolink/SiteWindow/SheetNote.h"

#include "OrvoUIKit/SymbolIcon.h"
#include "OrvoUIKit/KitPalette.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>

SheetNote::SheetNote(const QString &symbol, const QColor &color, QWidget *parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_color(color)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_icon = new QLabel(this);
    m_icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    m_label = new QLabel(this);
    m_label->setWordWrap(true);
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Plain text keeps markup characters in a message, such as "<b>", visible as typed.
    m_label->setTextFormat(Qt::PlainText);
    row->addWidget(m_label, 1);
    // Needs both labels to exist, since the symbol's size comes from the text label's font.
    paintSymbol();
    colourText();
}

void SheetNote::setText(const QString &text)
{
    m_label->setText(text);
    setAccessibleName(text);
}

void SheetNote::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange
        || event->type() == QEvent::PaletteChange) {
        paintSymbol();
        colourText();
    }
}

void SheetNote::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Until the note is visible, only the window colour was used as background; now the real one
    // behind it can be asked for.
    colourText();
}

void SheetNote::paintSymbol()
{
    // One line of text high, so the symbol sits level with the first line however far the text
    // wraps.
    const int side = m_label->fontMetrics().height();
    m_icon->setFixedSize(side, side);
    m_icon->setPixmap(SymbolIcon::icon(m_symbol, m_color).pixmap(QSize(side, side), devicePixelRatioF()));
}

void SheetNote::colourText()
{
    // The symbol keeps the colour; the text takes the shade of it that can be read here.
    const QColor background = isVisible() ? KitPalette::backgroundBehind(this) : palette().color(QPalette::Window);
    KitPalette::setTextColor(m_label, KitPalette::readableOn(m_color, background));
}
