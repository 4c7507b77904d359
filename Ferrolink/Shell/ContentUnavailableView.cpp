/*
 * Lays out a symbol, a title and a description in a column, centred by a stretch above and one
 * below. The constructor builds the fixed part and setAction slips a button in later. Colours and
 * sizes come from applyStyle, which runs at construction and again when the palette or the font
 * changes.
 */
#include "Ferrolink/Shell/ContentUnavailableView.h"

#include "OrvoUIKit/SymbolIcon.h"
#include "OrvoUIKit/KitPalette.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ContentUnavailableView::ContentUnavailableView(const QString &title, const QString &symbol,
                                               const QString &description, QWidget *parent)
    : QWidget(parent), m_symbol(symbol)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(6);
    layout->addStretch(1);

    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("unavailableSymbol"));
    m_icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_icon);
    layout->addSpacing(4);

    m_title = new QLabel(title, this);
    m_title->setObjectName(QStringLiteral("unavailableTitle"));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    m_title->setAccessibleName(title);
    layout->addWidget(m_title);

    m_description = new QLabel(description, this);
    m_description->setObjectName(QStringLiteral("unavailableDescription"));
    m_description->setAlignment(Qt::AlignCenter);
    m_description->setWordWrap(true);
    m_description->setAccessibleName(description);
    layout->addWidget(m_description);

    layout->addStretch(1);
    applyStyle();
}

QPushButton *ContentUnavailableView::setAction(const QString &title, const QString &objectName)
{
    // The button is made once; a later call gives the same button a new title and object name.
    if (!m_action) {
        m_action = new QPushButton(title, this);
        m_action->setDefault(true);
        // The cast relies on the QVBoxLayout that the constructor installs.
        auto *layout = static_cast<QVBoxLayout *>(this->layout());
        // Under the description, above the lower stretch.
        layout->insertSpacing(layout->count() - 1, 8);
        // The column had six items with the lower stretch at index 5. The spacing took index 5, so
        // the button now goes in at 6 and the stretch ends up last, at 7.
        layout->insertWidget(layout->count() - 1, m_action, 0, Qt::AlignHCenter);
    }
    m_action->setText(title);
    m_action->setObjectName(objectName);
    m_action->setAccessibleName(title);
    return m_action;
}

QString ContentUnavailableView::title() const
{
    return m_title->text();
}

QString ContentUnavailableView::description() const
{
    return m_description->text();
}

void ContentUnavailableView::changeEvent(QEvent *event)
{
    // Setting the labels' fonts leaves this widget's own font alone, so applyStyle does not set
    // off another font change here.
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange)
        applyStyle();
}

void ContentUnavailableView::applyStyle()
{
    const QColor secondary = KitPalette::secondary(this);
    // The symbol is three text lines high, 48 pixels for a line of 16. Its colour is part of the
    // pixmap, so a new palette needs a new pixmap.
    const int side = fontMetrics().height() * 3;
    m_icon->setPixmap(SymbolIcon::icon(m_symbol, secondary).pixmap(side, side));
    QFont titleFont = font();
    // A font sized in pixels reports -1 points and keeps its size. Otherwise 10 points become
    // 13.5, worked out from the widget's font each time so that repeated calls do not add up.
    if (titleFont.pointSizeF() > 0)
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_description->setFont(font());
    KitPalette::setTextColor(m_description, secondary);
}
