#include "Ferrolink/SiteWindow/FailureBanner.h"

#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/SymbolIcon.h"
#include "OrvoUIKit/WrappingLabel.h"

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
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("failureIcon"));
    m_icon->setAccessibleName(QStringLiteral("Warning"));
    // Messages carry fingerprints, paths and addresses: words that may be wider than the card.
    auto *message = new WrappingLabel(this);
    message->setObjectName(QStringLiteral("failureMessage"));
    message->setAlignment(Qt::AlignCenter);
    message->setSelectable(true);
    m_message = message;
    m_hint = new WrappingLabel(this);
    m_hint->setObjectName(QStringLiteral("failureHint"));
    m_hint->setAlignment(Qt::AlignCenter);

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

void FailureBanner::restyle()
{
    // 440 px at the usual font; as many characters to a line at a larger one, so that a larger
    // font does not make a narrow column that runs below the pane.
    setMaximumWidth(std::max(440, fontMetrics().averageCharWidth() * 60));
    const int side = fontMetrics().height();
    m_icon->setPixmap(SymbolIcon::icon(QStringLiteral("exclamationmark.triangle.fill"), KitPalette::orange())
                          .pixmap(QSize(side, side), devicePixelRatioF()));
    KitPalette::setTextColor(m_message, warningText(this));
    KitPalette::setTextColor(m_hint, KitPalette::secondary(this));
    m_hint->setFont(KitPalette::caption(this));
}
