#include "Ferrolink/SiteWindow/FailureBanner.h"

#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/SymbolIcon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr float fillAlpha = 0.1f;

QColor fillColor()
{
    QColor fill = KitPalette::orange();
    fill.setAlphaF(fillAlpha);
    return fill;
}

// Readable on the banner's own tint over the window.
QColor warningText(const QWidget *widget)
{
    return KitPalette::warningText(KitPalette::over(fillColor(), widget->palette().color(QPalette::Window)));
}

} // namespace

FailureBanner::FailureBanner(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("failureBanner"));
    setMaximumWidth(440);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("failureIcon"));
    m_icon->setAccessibleName(QStringLiteral("Warning"));
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("failureMessage"));
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_hint = new QLabel(this);
    m_hint->setObjectName(QStringLiteral("failureHint"));
    m_hint->setWordWrap(true);
    m_hint->setAlignment(Qt::AlignCenter);
    m_hint->setTextFormat(Qt::PlainText);

    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    // The sign stays beside the centred message, not at the card's edge.
    row->addStretch(1);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    row->addWidget(m_message, 0);
    row->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);
    layout->addLayout(row);
    layout->addWidget(m_hint);
    restyle();
}

void FailureBanner::setFailure(const QString &message, const std::optional<QString> &hint)
{
    m_message->setText(message);
    m_message->setAccessibleName(message);
    fitMessage();
    m_hint->setText(hint.value_or(QString()));
    m_hint->setAccessibleName(hint.value_or(QString()));
    m_hint->setVisible(hint.has_value());
    setAccessibleName(message);
}

QString FailureBanner::message() const
{
    return m_message->text();
}

QString FailureBanner::hint() const
{
    return m_hint->isVisibleTo(this) ? m_hint->text() : QString();
}

void FailureBanner::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fillColor());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    QFrame::paintEvent(event);
}

void FailureBanner::changeEvent(QEvent *event)
{
    QFrame::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange)
        restyle();
}

void FailureBanner::fitMessage()
{
    // A wrapping label asks for little width; a short message would break early without this.
    const QMargins margins = layout()->contentsMargins();
    const int room = maximumWidth() - margins.left() - margins.right() - m_icon->sizeHint().width() - 6;
    const int natural = m_message->fontMetrics().horizontalAdvance(m_message->text()) + 2;
    m_message->setMinimumWidth(std::max(0, std::min(natural, room)));
}

void FailureBanner::restyle()
{
    const int side = fontMetrics().height();
    m_icon->setPixmap(SymbolIcon::icon(QStringLiteral("exclamationmark.triangle.fill"), KitPalette::orange())
                          .pixmap(QSize(side, side), devicePixelRatioF()));
    KitPalette::setTextColor(m_message, warningText(this));
    KitPalette::setTextColor(m_hint, KitPalette::secondary(this));
    m_hint->setFont(KitPalette::caption(this));
    fitMessage();
}
