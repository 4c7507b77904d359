/*
 * Builds a header button above a content widget and shows or hides the content when the button is
 * clicked. A click runs toggle(), which goes through setExpanded(), where the state changes, the
 * content follows and expandedChanged() is emitted. The animation writes m_angle, and the chevron
 * reads that same field through a pointer when it paints.
 */
#include "OrvoUIKit/TappableDisclosureGroup.h"

#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/SymbolIcon.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

// The plain header button: no bezel and no highlight of its own; its children (label,
// chevron) let clicks through, so the whole row is the hit area.
class HeaderButton final : public QAbstractButton {
public:
    explicit HeaderButton(QWidget *parent)
        : QAbstractButton(parent)
    {
        // Tab reaches the header but a click does not focus it, so clicking does not bring up the
        // frame that paintEvent() draws.
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!hasFocus())
            return;
        QPainter painter(this);
        QStyleOptionFocusRect option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
};

// Holds a pointer to the group's m_angle, not a copy, so a turn needs only a repaint. The pointer
// must stay valid while the chevron paints.
class Chevron final : public QWidget {
public:
    Chevron(const qreal *angle, QWidget *parent)
        : QWidget(parent)
        , m_angle(angle)
    {
        const int side = QFontMetrics(KitPalette::caption(this, true)).height();
        setFixedSize(side, side);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Moving the origin to the centre and back makes the glyph turn in place, not around its
        // top left corner.
        painter.translate(width() / 2.0, height() / 2.0);
        painter.rotate(*m_angle);
        painter.translate(-width() / 2.0, -height() / 2.0);
        SymbolIcon::icon(QStringLiteral("chevron.right"), KitPalette::secondary(this)).paint(&painter, rect().adjusted(2, 2, -2, -2));
    }

private:
    const qreal *m_angle;
};

// Plain text keeps markup in a title from being interpreted. The label has no parent until the
// constructor puts it in the header.
QLabel *titleLabel(const QString &title)
{
    auto *label = new QLabel(title);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QStringLiteral("title"));
    return label;
}

} // namespace

TappableDisclosureGroup::TappableDisclosureGroup(const QString &title, QWidget *content, TappableDisclosureGroupStyle style,
                                                 QWidget *parent)
    : TappableDisclosureGroup(titleLabel(title), content, style, parent)
{
}

// Both widgets must be non-null. They become children of the header and the group, and are deleted
// with them.
TappableDisclosureGroup::TappableDisclosureGroup(QWidget *label, QWidget *content, TappableDisclosureGroupStyle style,
                                                 QWidget *parent)
    : QWidget(parent)
    , m_style(style)
    , m_content(content)
{
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    m_header = new HeaderButton(this);
    m_header->setObjectName(QStringLiteral("header"));
    auto *row = new QHBoxLayout(m_header);
    row->setContentsMargins(0, 2, 0, 2);
    m_chevron = new Chevron(&m_angle, m_header);
    m_chevron->setObjectName(QStringLiteral("chevron"));
    label->setParent(m_header);
    if (m_style.placement == TappableDisclosureGroupStyle::ChevronPlacement::Leading) {
        row->addWidget(m_chevron, 0, Qt::AlignVCenter);
        row->addWidget(label, 0, Qt::AlignVCenter);
        row->addStretch(1);
    } else {
        row->addWidget(label, 0, Qt::AlignVCenter);
        row->addStretch(1);
        row->addWidget(m_chevron, 0, Qt::AlignVCenter);
    }
    stack->addWidget(m_header);
    content->setParent(this);
    stack->addWidget(content);
    // Hidden explicitly, the content stays hidden when the group is shown, and the layout gives it
    // no space.
    content->setVisible(false);

    m_turn = new QVariantAnimation(this);
    m_turn->setDuration(150);
    m_turn->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_angle = value.toReal();
        m_chevron->update();
    });
    connect(m_header, &QAbstractButton::clicked, this, &TappableDisclosureGroup::toggle);
}

void TappableDisclosureGroup::setExpanded(bool expanded)
{
    if (expanded == m_expanded)
        return;
    // Set before the signal, so a listener that calls isExpanded() sees the new state.
    m_expanded = expanded;
    m_content->setVisible(expanded);
    const qreal target = expanded ? 90.0 : 0.0;
    if (isVisible()) {
        m_turn->stop();
        // Starting from the current angle lets a turn reverse midway without a jump: collapsed at
        // 40 degrees, it runs from 40 to 0.
        m_turn->setStartValue(m_angle);
        m_turn->setEndValue(target);
        m_turn->start();
    } else {
        m_angle = target;
    }
    emit expandedChanged(expanded);
}
