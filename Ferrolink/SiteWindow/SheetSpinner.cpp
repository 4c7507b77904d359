/*
 * Draws a ring of twelve fading spokes whose position comes from the wall clock instead of a
 * counter. The widget's timer therefore only asks for repaints, and it runs between the show and
 * hide events. Painters that call paintFrame() with currentStep() stay in phase with every such
 * spinner.
 */
#include "Ferrolink/SiteWindow/SheetSpinner.h"

#include "OrvoUIKit/KitPalette.h"

#include <QDateTime>
#include <QPainter>

namespace {
constexpr int kSteps = 12;
constexpr int kStepMs = 80;
} // namespace

SheetSpinner::SheetSpinner(QWidget *parent)
    : QWidget(parent)
{
    setAccessibleName(QStringLiteral("In progress"));
    m_timer.setInterval(kStepMs);
    connect(&m_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

QSize SheetSpinner::sizeHint() const
{
    const int side = fontMetrics().height();
    return {side, side};
}

void SheetSpinner::paintFrame(QPainter &painter, const QRectF &rect, const QColor &color, int step)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(rect.width(), rect.height());
    painter.translate(rect.center());
    const qreal outer = side / 2.0;
    const qreal inner = outer * 0.5;
    QPen pen(color, qMax<qreal>(1.5, side / 9.0), Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < kSteps; ++i) {
        QColor c = color;
        // The spoke of this step is darkest; the ones behind it fade.
        const int age = (step - i + kSteps) % kSteps;
        // Age 0 is opaque and age 11 falls to about 0.22. With step 2, spoke 11 has age (2 - 11 +
        // 12) % 12 = 3 and alpha 0.7875.
        c.setAlphaF(float(1.0 - age / double(kSteps) * 0.85));
        pen.setColor(c);
        painter.setPen(pen);
        painter.save();
        painter.rotate(i * 360.0 / kSteps);
        // The outer end is pulled in by half the pen's width so that the round cap stays inside
        // the rect: with side 18 the pen is 2 wide, the line ends at 8 and the cap at 9.
        painter.drawLine(QPointF(0, -inner), QPointF(0, -outer + pen.widthF() / 2));
        painter.restore();
    }
    painter.restore();
}

int SheetSpinner::currentStep()
{
    // A full turn takes 12 × 80 = 960 ms; at 1000 ms the count is 12, which is step 0 again.
    return int((QDateTime::currentMSecsSinceEpoch() / kStepMs) % kSteps);
}

void SheetSpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintFrame(painter, rect(), KitPalette::secondary(this), currentStep());
}

void SheetSpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer.start();
}

void SheetSpinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}
