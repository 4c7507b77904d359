/*
 * Shows one photo in a black, zoomable area between a header with stepping buttons and a drawer of
 * metadata rows. The view holds the photo's info, zoom, offset and drawer flag; two inner widgets
 * turn mouse, wheel and pinch input into calls on it and read that state back when told it
 * changed. State must therefore be set before zoomChanged(), infoChanged() or expandedChanged() is
 * called. Stepping leaves through the two callbacks, and another photo comes in through present().
 * A preview handed in belongs to the image area, which deletes it once another replaces it.
 */
#include "OrvoUIKit/Photos/PhotoDetailView.h"

#include "OrvoUIKit/Photos/ArrowKeyNavigationModifier.h"
#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/Photos/PhotoDetailPreview.h"
#include "OrvoUIKit/SymbolIcon.h"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <cmath>
#include <limits>

namespace {

// Border kept on each side of the unzoomed photo's area. previewRect(), placeBadge() and
// rawBadgeOrigin() all rely on the same value; if they differed, the RAW badge would no longer sit
// on the photo.
constexpr double areaMargin = 16;
// Both distances are measured from the press point. Moving 10 starts a drag, and letting go at 50
// or more also counts as a swipe, so a pull of 30 on an unzoomed photo changes nothing.
constexpr int swipeDistance = 50;
constexpr int dragDistance = 10;
constexpr int transitionMs = 280;
constexpr int zoomAnimationMs = 200;

QColor secondaryText(const QPalette &palette)
{
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.6);
    return c;
}

QFont subheadline(const QFont &base)
{
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() * 0.95);
    return f;
}

// A translucent bar background standing in for the platform's material.
QColor materialColor(const QPalette &palette)
{
    QColor c = palette.color(QPalette::Window);
    c.setAlphaF(0.94);
    return c;
}

// Qt knows short and long formats only. The medium date is the long one without the weekday
// and with the month's short name; the medium time is the long one without the time zone.
QString mediumDateTimeFormat(const QLocale &locale)
{
    // Worked on US English: "dddd, MMMM d, yyyy" loses the weekday and becomes "MMMM d, yyyy",
    // then "MMM d, yyyy". The order of day, month and year stays the locale's own.
    QString date = locale.dateFormat(QLocale::LongFormat);
    // The first alternative takes a leading weekday with the punctuation and spaces after it, the
    // second a trailing weekday with the comma before it, so no separator is left hanging at
    // either end.
    static const QRegularExpression weekday(QStringLiteral("d{4}[,.]?\\s*|\\s*,?\\s*d{4}"));
    date.remove(weekday);
    date.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    QString time = locale.timeFormat(QLocale::LongFormat);
    // Brackets around the zone and the spaces before it go too, so "HH:mm:ss (t)" becomes
    // "HH:mm:ss".
    static const QRegularExpression zone(QStringLiteral("\\s*\\(?t+\\)?"));
    time.remove(zone);
    return date.trimmed() + QLatin1Char(' ') + time.trimmed();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The black image area: zoomable preview, reset button, RAW badge, swipe.

class PhotoDetailView::ImageArea : public QWidget {
public:
    explicit ImageArea(PhotoDetailView *view) : QWidget(view), m_view(view)
    {
        // Qt does not clear the background under this attribute, so paintEvent() has to cover the
        // whole widget, which its black fill does.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_AcceptTouchEvents, false);
        m_reset = new QToolButton(this);
        m_reset->setObjectName(QStringLiteral("resetZoomButton"));
        m_reset->setIcon(SymbolIcon::icon(QStringLiteral("arrow.counterclockwise"), Qt::white));
        m_reset->setIconSize(QSize(20, 20));
        m_reset->setFixedSize(40, 40);
        // The view takes the keyboard focus in showEvent() for the arrow keys. A button that
        // accepted focus on a click would take it away.
        m_reset->setFocusPolicy(Qt::NoFocus);
        m_reset->setToolTip(tr("Reset Zoom"));
        m_reset->setStyleSheet(QStringLiteral(
            "QToolButton { background: rgba(0,0,0,153); border: none; border-radius: 20px; }"
            "QToolButton:pressed { background: rgba(0,0,0,200); }"));
        QObject::connect(m_reset, &QToolButton::clicked, this, [this] { m_view->resetZoom(); });
        m_reset->hide();

        m_badge = new QLabel(tr("RAW"), this);
        m_badge->setObjectName(QStringLiteral("rawBadge"));
        // A press on the badge goes through to the image area, so a drag or swipe may start there.
        m_badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        QFont bold = font();
        bold.setPointSizeF(font().pointSizeF() * 0.75);
        bold.setBold(true);
        m_badge->setFont(bold);
        // The radius is half the label's height: half the text plus the 4 pixels of padding above
        // it. Text 16 high gives a label 24 high and a radius of 12, hence round ends.
        m_badge->setStyleSheet(QStringLiteral(
            "QLabel { color: white; background: rgb(255,149,0); padding: 4px 8px; border-radius: %1px; }")
                                   .arg(QFontMetrics(bold).height() / 2 + 4));
        // No layout manages the badge, so it has to be given its size here; placeBadge() only
        // moves it.
        m_badge->adjustSize();
        m_badge->hide();
        m_zoomAnimation = new QVariantAnimation(this);
        m_zoomAnimation->setDuration(zoomAnimationMs);
        m_zoomAnimation->setEasingCurve(QEasingCurve::InOutQuad);
        // Scale and offset are interpolated with the same t, so zoom and position arrive together.
        // Going from scale 3 to 1, t = 0.5 shows 2 with half of the offset left.
        QObject::connect(m_zoomAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            const double t = v.toDouble();
            m_shownScale = m_fromScale + (m_toScale - m_fromScale) * t;
            m_shownOffset = m_fromOffset + (m_toOffset - m_fromOffset) * t;
            placePreviews();
        });
        m_transition = new QVariantAnimation(this);
        m_transition->setDuration(transitionMs);
        m_transition->setEasingCurve(QEasingCurve::InOutQuad);
        // Progress runs from 0 to 1 for both directions; m_forward decides from which side the new
        // photo comes.
        m_transition->setStartValue(0.0);
        m_transition->setEndValue(1.0);
        QObject::connect(m_transition, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            m_progress = v.toDouble();
            placePreviews();
        });
        QObject::connect(m_transition, &QVariantAnimation::finished, this, [this] { finishTransition(); });
    }

    void setPreview(QWidget *preview, bool transition, bool forward)
    {
        // Stopping an animation early does not emit finished(), so the cleanup is called by hand.
        // Without it m_outgoing would be overwritten below and the older preview would stay in the
        // area as a child.
        if (m_transition->state() == QAbstractAnimation::Running) {
            m_transition->stop();
            finishTransition();
        }
        QWidget *old = m_current;
        m_current = preview;
        if (preview) {
            // Changing the parent hides a widget, which is why show() follows. The preview also
            // lets mouse events through, since the area itself handles dragging, swiping and
            // double clicks.
            preview->setParent(this);
            preview->setAttribute(Qt::WA_TransparentForMouseEvents);
            preview->show();
        }
        // Passing the current preview again must not delete it. A null preview is allowed and
        // simply removes the old one.
        if (old && old != preview) {
            // A slide needs both an old and a new preview and an area on screen; otherwise the old
            // one is dropped at once.
            if (transition && preview && isVisible()) {
                m_outgoing = old;
                m_forward = forward;
                m_progress = 0;
                setOpacity(m_outgoing, 1.0);
                setOpacity(m_current, 0.0);
                m_transition->start();
            } else {
                old->hide();
                old->deleteLater();
            }
        }
        // The new preview was added last and lies on top of its siblings, so the button and the
        // badge are lifted above it again.
        m_reset->raise();
        m_badge->raise();
        placePreviews();
        placeBadge();
    }

    void zoomChanged(bool animated)
    {
        // The animation starts from what is on screen, not from the previous target. If a reset
        // from 3 to 1 is interrupted at 2, the next change carries on from 2 without a jump.
        m_fromScale = m_shownScale;
        m_fromOffset = m_shownOffset;
        m_toScale = m_view->m_scale;
        m_toOffset = m_view->m_offset;
        // Stopped in both cases: an animation still running would overwrite the values that the
        // immediate branch sets.
        m_zoomAnimation->stop();
        if (animated && isVisible()) {
            m_zoomAnimation->setStartValue(0.0);
            m_zoomAnimation->setEndValue(1.0);
            m_zoomAnimation->start();
        } else {
            m_shownScale = m_toScale;
            m_shownOffset = m_toOffset;
        }
        // This follows the target scale, not the shown one, so the button goes away as soon as a
        // reset begins, while the photo is still shrinking.
        m_reset->setVisible(m_view->m_scale > 1);
        placePreviews();
    }

    void infoChanged()
    {
        m_badge->setVisible(m_view->m_info.isRaw);
        placeBadge();
    }

    QRectF previewRect(double progressShift) const
    {
        const double W = width();
        const double H = height();
        // An area narrower than both margins would give a negative size, so it is held at zero.
        const QSizeF available(std::max(W - 2 * areaMargin, 0.0), std::max(H - 2 * areaMargin, 0.0));
        // The zoom grows the rectangle around the area's centre, and the offset then moves it. In
        // an area of 720 x 500 the free space is 688 x 468; at scale 3 it becomes 2064 x 1404,
        // still centred on (360, 250) when the offset is zero.
        const QSizeF size = available * m_shownScale;
        QRectF r(QPointF(0, 0), size);
        r.moveCenter(QPointF(W * 0.5 + m_shownOffset.width() + progressShift, H * 0.5 + m_shownOffset.height()));
        return r;
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
    }

    void resizeEvent(QResizeEvent *) override
    {
        placePreviews();
        // Keeps the button 12 pixels from the bottom right corner: in an area of 720 x 500 its top
        // left corner is at (668, 448).
        m_reset->move(width() - 12 - m_reset->width(), height() - 12 - m_reset->height());
        placeBadge();
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return QWidget::mousePressEvent(event);
        m_pressPos = event->position();
        m_dragging = false;
        event->accept();
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!(event->buttons() & Qt::LeftButton))
            return;
        // The translation is the whole way from the press point, not the step since the last
        // event. dragChanged() relies on this, as it adds the value to the offset from before the
        // drag.
        const QPointF translation = event->position() - m_pressPos;
        // Once set, the flag stays until release, so moving back near the press point still pans
        // the photo instead of freezing it.
        if (!m_dragging && QLineF(QPointF(), translation).length() >= dragDistance)
            m_dragging = true;
        if (m_dragging)
            m_view->dragChanged(translation);
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        const QPointF translation = event->position() - m_pressPos;
        // The pan is committed first. Both calls may follow one gesture, but handleSwipe() ignores
        // a zoomed photo and dragChanged() an unzoomed one, so a long pull either pans or steps.
        if (m_dragging)
            m_view->dragEnded();
        m_dragging = false;
        if (QLineF(QPointF(), translation).length() >= swipeDistance)
            m_view->handleSwipe(translation);
    }

    // Ctrl and the wheel zoom, for a mouse without pinch.
    void wheelEvent(QWheelEvent *event) override
    {
        // A plain wheel turn, or a purely horizontal one, goes to the base class, which leaves it
        // to the parent.
        if (!(event->modifiers() & Qt::ControlModifier) || event->angleDelta().y() == 0)
            return QWidget::wheelEvent(event);
        m_view->zoomByWheel(event->angleDelta().y());
        event->accept();
    }

    void mouseDoubleClickEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            m_view->toggleZoom();
    }

    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::NativeGesture) {
            auto *gesture = static_cast<QNativeGestureEvent *>(event);
            switch (gesture->gestureType()) {
            case Qt::BeginNativeGesture:
                m_magnification = 1.0;
                return true;
            case Qt::ZoomNativeGesture:
                m_pinching = true;
                // Each zoom event carries only its own small change, so the factors are multiplied
                // up: two events of 0.1 give 1.1 and then 1.21. pinchChanged() expects this total
                // since the gesture began.
                m_magnification *= 1.0 + gesture->value();
                m_view->pinchChanged(m_magnification);
                return true;
            case Qt::EndNativeGesture:
                // Begin and end also frame gestures such as rotation. The zoom is committed only
                // if a zoom event came in between.
                if (m_pinching)
                    m_view->pinchEnded();
                m_pinching = false;
                return true;
            default:
                break;
            }
        }
        return QWidget::event(event);
    }

private:
    static void setOpacity(QWidget *widget, double opacity)
    {
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(widget->graphicsEffect());
        // The effect is created on first use and then reused for each animation step; the widget
        // owns it.
        if (!effect) {
            effect = new QGraphicsOpacityEffect(widget);
            widget->setGraphicsEffect(effect);
        }
        effect->setOpacity(opacity);
    }

    void finishTransition()
    {
        if (m_outgoing) {
            m_outgoing->hide();
            m_outgoing->deleteLater();
            m_outgoing = nullptr;
        }
        // Removing the effect also deletes it. Left in place, it would keep the finished preview
        // painting through an offscreen buffer.
        if (m_current)
            m_current->setGraphicsEffect(nullptr);
        m_progress = 1;
        placePreviews();
    }

    void placePreviews()
    {
        // Both tests are needed: with no outgoing preview, or after the animation has stopped, the
        // current one must sit at its resting place with no shift.
        const bool running = m_outgoing && m_transition->state() == QAbstractAnimation::Running;
        const double W = width();
        const double direction = m_forward ? 1.0 : -1.0;
        if (m_current) {
            // Both previews move by the same amount, one area width apart. With a width of 600,
            // going forward at progress 0.25, the new photo is 450 to the right at opacity 0.25
            // and the old one 150 to the left at 0.75. Going back mirrors the signs.
            const double shift = running ? direction * W * (1.0 - m_progress) : 0.0;
            m_current->setGeometry(withShadowRoom(previewRect(shift)));
            if (running)
                setOpacity(m_current, m_progress);
        }
        if (running) {
            m_outgoing->setGeometry(withShadowRoom(previewRect(-direction * W * m_progress)));
            setOpacity(m_outgoing, 1.0 - m_progress);
        }
    }

    // Grows the photo's area by the room that PhotoDetailPreview takes off again in photoRectIn(),
    // so the shadow is not clipped and the photo keeps its intended size. Rounding goes outwards
    // to whole pixels.
    static QRect withShadowRoom(const QRectF &r)
    {
        const double room = PhotoDetailView::previewShadowRoom;
        return r.adjusted(-room, -room, room, room).toAlignedRect();
    }

    void placeBadge()
    {
        // The badge sits on the photo itself: where the preview really draws it, unzoomed, when
        // the preview says so; otherwise at the corner of the photo fitted by its dimensions.
        QPointF origin = PhotoDetailView::rawBadgeOrigin(m_view->m_info, size());
        if (auto *preview = qobject_cast<PhotoDetailPreview *>(m_current.data())) {
            // The rectangle for scale 1 is built here instead of calling previewRect(), whose
            // result follows the shown zoom and offset; the badge has to stay still while the
            // photo is zoomed.
            const QRectF unzoomed(QPointF(areaMargin, areaMargin),
                                  QSizeF(std::max(width() - 2 * areaMargin, 0.0), std::max(height() - 2 * areaMargin, 0.0)));
            // Passes through the same rounding as the preview's real geometry, so the badge and
            // the drawn photo agree. An empty result keeps the fallback origin.
            const QRectF photo = preview->photoRectIn(QRectF(withShadowRoom(unzoomed)));
            if (!photo.isEmpty())
                origin = photo.topLeft();
        }
        m_badge->move((origin + QPointF(8, 8)).toPoint());
    }

    PhotoDetailView *m_view;
    QToolButton *m_reset;
    QLabel *m_badge;
    // These are guarded pointers: they turn null if a preview is destroyed elsewhere, and the null
    // checks before their use rely on that.
    QPointer<QWidget> m_current;
    QPointer<QWidget> m_outgoing;
    QVariantAnimation *m_zoomAnimation;
    QVariantAnimation *m_transition;
    double m_progress = 1;
    bool m_forward = true;
    // The shown values are what is painted now and may lag behind the view's m_scale and m_offset
    // during an animation. The other two pairs are the ends of that animation.
    double m_shownScale = 1, m_fromScale = 1, m_toScale = 1;
    QSizeF m_shownOffset{0, 0}, m_fromOffset{0, 0}, m_toOffset{0, 0};
    QPointF m_pressPos;
    bool m_dragging = false;
    bool m_pinching = false;
    double m_magnification = 1.0;
};

// ---------------------------------------------------------------------------------------------
// The information drawer along the bottom.

class PhotoDetailView::InfoDrawer : public QWidget {
public:
    explicit InfoDrawer(PhotoDetailView *view) : QWidget(view), m_view(view)
    {
        setObjectName(QStringLiteral("infoDrawer"));
        auto *layout = new QVBoxLayout(this);
        // Leaves room for the grabber that paintEvent() draws: 8 above it, 5 for its height and 6
        // below. Change both places together.
        layout->setContentsMargins(0, 8 + 5 + 6, 0, 0);
        layout->setSpacing(0);
        m_scroll = new QScrollArea(this);
        m_scroll->setFrameShape(QFrame::NoFrame);
        m_scroll->setWidgetResizable(true);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_scroll->viewport()->setAutoFillBackground(false);
        layout->addWidget(m_scroll);
        m_heightAnimation = new QVariantAnimation(this);
        m_heightAnimation->setDuration(250);
        m_heightAnimation->setEasingCurve(QEasingCurve::OutBack);
        // The easing overshoots its target before settling, so a collapse to a small height could
        // dip below zero for a moment; the height is held at zero there.
        QObject::connect(m_heightAnimation, &QVariantAnimation::valueChanged, this,
                         [this](const QVariant &v) { setFixedHeight(std::max(0, v.toInt())); });
        // The view's constructor sets the drawer flag in its initialiser list, before it creates
        // this widget, so the first height already matches the requested state.
        setFixedHeight(int(m_view->drawerHeight()));
        m_scroll->setVisible(m_view->m_drawerExpanded);
    }

    void setRows(const QList<InfoLine> &lines)
    {
        // Created without a parent: setWidget() below takes ownership and deletes the rows of the
        // previous photo, so no pointer to an old row may be kept.
        auto *content = new QWidget;
        content->setAutoFillBackground(false);
        auto *rows = new QVBoxLayout(content);
        const int side = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
        rows->setContentsMargins(side, 0, side, 8);
        rows->setSpacing(8);
        const QFont font = subheadline(this->font());
        for (const InfoLine &line : lines) {
            if (line.kind == InfoLine::Kind::Section) {
                auto *header = new QLabel(line.label);
                // Labels and values come from the photo's info. As plain text, a value such as
                // "<b>" is shown as written and not read as markup.
                header->setTextFormat(Qt::PlainText);
                QFont medium = font;
                medium.setWeight(QFont::Medium);
                header->setFont(medium);
                header->setContentsMargins(0, 4, 0, 0);
                header->setObjectName(QStringLiteral("sectionHeader"));
                rows->addWidget(header);
                continue;
            }
            auto *row = new QHBoxLayout;
            row->setContentsMargins(line.kind == InfoLine::Kind::IndentedRow ? 16 : 0, 0, 0, 0);
            auto *label = new QLabel(line.label);
            label->setTextFormat(Qt::PlainText);
            label->setFont(font);
            // A fixed label width lines the values up in a column; an indented row shifts both
            // label and value by 16.
            label->setFixedWidth(110);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            QPalette secondary = label->palette();
            secondary.setColor(QPalette::WindowText, secondaryText(palette()));
            label->setPalette(secondary);
            label->setObjectName(QStringLiteral("rowLabel"));
            auto *value = new QLabel(line.value);
            value->setTextFormat(Qt::PlainText);
            value->setFont(font);
            value->setWordWrap(true);
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            value->setObjectName(QStringLiteral("rowValue"));
            row->addWidget(label, 0, Qt::AlignTop);
            row->addWidget(value, 1);
            rows->addLayout(row);
        }
        // The content is stretched to the height of the scroll area, and this takes up the spare
        // space, so a few rows stay together at the top.
        rows->addStretch(1);
        m_scroll->setWidget(content);
    }

    void expandedChanged(bool animated)
    {
        const int target = int(m_view->drawerHeight());
        // The rows are shown or hidden at once, and only the height is animated: on collapse they
        // are gone before the drawer shrinks.
        m_scroll->setVisible(m_view->m_drawerExpanded);
        m_heightAnimation->stop();
        if (animated && isVisible()) {
            // Starting from the present height lets a drawer that is toggled halfway turn round
            // from where it is.
            m_heightAnimation->setStartValue(height());
            m_heightAnimation->setEndValue(target);
            m_heightAnimation->start();
        } else {
            setFixedHeight(target);
        }
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), materialColor(palette()));
        painter.setPen(QColor(0, 0, 0, 40));
        painter.drawLine(0, 0, width(), 0);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor grabber = palette().color(QPalette::WindowText);
        grabber.setAlphaF(0.3);
        painter.setPen(Qt::NoPen);
        painter.setBrush(grabber);
        painter.drawRoundedRect(QRectF((width() - 36) / 2.0, 8, 36, 5), 2.5, 2.5);
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        m_pressPos = event->position();
        m_dragging = false;
        event->accept();
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        const QPointF t = event->position() - m_pressPos;
        if (QLineF(QPointF(), t).length() >= dragDistance)
            m_dragging = true;
        if (m_dragging)
            m_view->m_drawerDrag = t.y();
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        const QPointF t = event->position() - m_pressPos;
        // A press that wandered off and came back still counts as a drag, not as a click, so it
        // does not toggle the drawer.
        if (m_dragging || QLineF(QPointF(), t).length() >= dragDistance) {
            m_view->drawerDragEnded(t.y());
        } else {
            m_view->toggleDrawer();
        }
        m_dragging = false;
    }

private:
    PhotoDetailView *m_view;
    QScrollArea *m_scroll;
    QVariantAnimation *m_heightAnimation;
    QPointF m_pressPos;
    bool m_dragging = false;
};

// ---------------------------------------------------------------------------------------------

PhotoDetailView::PhotoDetailView(UnifiedPhotoInfo info, qint64 currentIndex, qint64 totalCount,
                                 std::optional<qint64> displayNumber, bool canGoPrevious, bool canGoNext,
                                 bool drawerInitiallyExpanded, std::function<void()> onPrevious,
                                 std::function<void()> onNext, QWidget *preview, QWidget *parent)
    : QWidget(parent), m_info(std::move(info)), m_currentIndex(currentIndex), m_totalCount(totalCount),
      m_displayNumber(displayNumber.value_or(currentIndex + 1)), m_canGoPrevious(canGoPrevious),
      m_canGoNext(canGoNext), m_onPrevious(std::move(onPrevious)), m_onNext(std::move(onNext)),
      m_drawerExpanded(drawerInitiallyExpanded)
{
    setMinimumSize(420, 480);
    resize(720, 640);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("headerBar"));
    header->setAutoFillBackground(true);
    QPalette headerPalette = header->palette();
    headerPalette.setColor(QPalette::Window, materialColor(palette()));
    header->setPalette(headerPalette);
    auto *bar = new QHBoxLayout(header);
    const int side = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    bar->setContentsMargins(side, 10, side, 10);
    const QColor primary = palette().color(QPalette::WindowText);
    // Both step buttons refuse focus, as does Done, so the arrow keys keep reaching the view after
    // a click.
    auto makeStepButton = [&](const QString &symbol, const QString &name) {
        auto *button = new QToolButton(header);
        button->setObjectName(name);
        button->setIcon(SymbolIcon::icon(symbol, primary));
        button->setIconSize(QSize(22, 22));
        button->setFixedSize(44, 44);
        button->setAutoRaise(true);
        button->setFocusPolicy(Qt::NoFocus);
        return button;
    };
    m_previousButton = makeStepButton(QStringLiteral("chevron.left"), QStringLiteral("previousButton"));
    m_previousButton->setToolTip(tr("Previous"));
    m_nextButton = makeStepButton(QStringLiteral("chevron.right"), QStringLiteral("nextButton"));
    m_nextButton->setToolTip(tr("Next"));
    m_counter = new QLabel(header);
    m_counter->setObjectName(QStringLiteral("counter"));
    // Fixed-width digits: the counter keeps its width while stepping.
    QFont counterFont = KitPalette::monospaced(this, 0.95);
    m_counter->setFont(counterFont);
    QPalette counterPalette = m_counter->palette();
    counterPalette.setColor(QPalette::WindowText, secondaryText(palette()));
    m_counter->setPalette(counterPalette);
    m_doneButton = new QPushButton(tr("Done"), header);
    m_doneButton->setObjectName(QStringLiteral("doneButton"));
    m_doneButton->setFocusPolicy(Qt::NoFocus);
    // In a dialog a push button is normally an automatic default, and Enter could then press Done.
    m_doneButton->setAutoDefault(false);
    bar->addWidget(m_previousButton);
    bar->addWidget(m_counter);
    bar->addWidget(m_nextButton);
    bar->addStretch(1);
    bar->addWidget(m_doneButton);
    connect(m_previousButton, &QToolButton::clicked, this, &PhotoDetailView::showPrevious);
    connect(m_nextButton, &QToolButton::clicked, this, &PhotoDetailView::showNext);
    connect(m_doneButton, &QPushButton::clicked, this, &PhotoDetailView::dismiss);
    column->addWidget(header);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet(QStringLiteral("color: rgba(0,0,0,40);"));
    column->addWidget(divider);

    m_imageArea = new ImageArea(this);
    m_imageArea->setObjectName(QStringLiteral("imageArea"));
    // Only the image area stretches. It gives up or gains height while the drawer animates, and
    // its resizeEvent() places the photo and badge again each time.
    column->addWidget(m_imageArea, 1);

    m_drawer = new InfoDrawer(this);
    column->addWidget(m_drawer);

    // The conditions are passed as functions that read the members when called, so flags changed
    // later by present() count without setting this up again.
    ArrowKeyNavigationModifier::apply(
        this, {[this] { return m_canGoPrevious; }, [this] { return m_canGoNext; }, [this] { showPrevious(); },
               [this] { showNext(); }, [this] { dismiss(); }});

    m_preview = preview;
    // The first preview appears without a slide. The calls after it need the members and child
    // widgets set up above.
    m_imageArea->setPreview(preview, false, true);
    m_imageArea->infoChanged();
    m_imageArea->zoomChanged(false);
    updateHeader();
    rebuildDrawerRows();
}

PhotoDetailView::~PhotoDetailView() = default;

void PhotoDetailView::present(UnifiedPhotoInfo info, qint64 currentIndex, qint64 totalCount,
                              std::optional<qint64> displayNumber, bool canGoPrevious, bool canGoNext,
                              std::function<void()> onPrevious, std::function<void()> onNext, QWidget *preview)
{
    // Compared before the index is overwritten, since it decides below whether this is a new photo
    // or only fresh data for the same one.
    const bool indexChanged = currentIndex != m_currentIndex;
    m_info = std::move(info);
    m_currentIndex = currentIndex;
    m_totalCount = totalCount;
    // The index counts from zero and the counter from one, so index 4 shows as 5 unless the caller
    // gives its own number.
    m_displayNumber = displayNumber.value_or(currentIndex + 1);
    m_canGoPrevious = canGoPrevious;
    m_canGoNext = canGoNext;
    m_onPrevious = std::move(onPrevious);
    m_onNext = std::move(onNext);
    // The same index with another preview, such as a better image of the same photo, is swapped
    // without a slide and keeps its zoom. The replaced preview is deleted by the image area, so
    // the caller must not use it again.
    if (preview != m_preview) {
        m_preview = preview;
        m_imageArea->setPreview(preview, indexChanged, m_goingForward);
    }
    // The zoom returns to 1 while the slide runs. Both animations end in placePreviews(), which
    // combines the shown scale with the slide's progress, so they can overlap.
    if (indexChanged) {
        m_scale = m_lastScale = 1;
        m_offset = m_lastOffset = QSizeF(0, 0);
        m_imageArea->zoomChanged(true);
    }
    m_imageArea->infoChanged();
    updateHeader();
    rebuildDrawerRows();
}

void PhotoDetailView::updateHeader()
{
    // Without a total there is nothing to count through, so the buttons and the counter are hidden
    // together.
    const bool counted = m_totalCount >= 1;
    m_previousButton->setVisible(counted);
    m_counter->setVisible(counted);
    m_nextButton->setVisible(counted);
    m_previousButton->setEnabled(m_canGoPrevious);
    m_nextButton->setEnabled(m_canGoNext);
    m_counter->setText(tr("%1 of %2").arg(m_displayNumber).arg(m_totalCount));
}

void PhotoDetailView::rebuildDrawerRows()
{
    m_drawer->setRows(infoRows(m_info));
}

void PhotoDetailView::showPrevious()
{
    // Set before the callback, because present() uses it to choose the side the next photo slides
    // in from. Nothing here asks whether stepping is possible: the button is disabled by
    // updateHeader() and the keys get the flag as a condition, so a new caller has to check it
    // first.
    m_goingForward = false;
    if (m_onPrevious)
        m_onPrevious();
}

void PhotoDetailView::showNext()
{
    m_goingForward = true;
    if (m_onNext)
        m_onNext();
}

void PhotoDetailView::resetZoom()
{
    // The committed values are reset along with the current ones; otherwise the next pinch or drag
    // would start from the old zoom or position.
    m_scale = m_lastScale = 1;
    m_offset = m_lastOffset = QSizeF(0, 0);
    m_imageArea->zoomChanged(true);
}

void PhotoDetailView::toggleZoom()
{
    if (m_scale > 1) {
        resetZoom();
        return;
    }
    m_scale = m_lastScale = 3;
    m_imageArea->zoomChanged(true);
}

void PhotoDetailView::handleSwipe(QPointF t)
{
    // While zoomed in, a long drag pans the photo and must not also change it.
    if (m_scale > 1)
        return;
    // Only a mostly horizontal pull steps: (-80, 10) goes to the next photo, (30, 60) does
    // nothing, and neither does an exact diagonal.
    if (!(std::abs(t.x()) > std::abs(t.y())))
        return;
    if (t.x() < 0 && m_canGoNext) {
        m_goingForward = true;
        if (m_onNext)
            m_onNext();
    } else if (t.x() > 0 && m_canGoPrevious) {
        m_goingForward = false;
        if (m_onPrevious)
            m_onPrevious();
    }
}

void PhotoDetailView::pinchChanged(double magnification)
{
    // The gesture's total is applied to the scale from before it, so steps do not compound: from
    // 2, a total of 1.5 gives 3. It is not animated, as the photo has to keep up with the fingers.
    m_scale = m_lastScale * magnification;
    m_imageArea->zoomChanged(false);
}

void PhotoDetailView::pinchEnded()
{
    m_lastScale = m_scale;
    // A pinch may shrink the photo below its fitted size while it lasts; on release it eases back
    // to 1.
    if (m_scale < 1)
        resetZoom();
}

void PhotoDetailView::dragChanged(QPointF t)
{
    if (!(m_scale > 1))
        return;
    // Added to the offset from before this drag: with 30 committed, a pull of 20 shows 50 however
    // many move events came in between. dragEnded() commits the result.
    m_offset = QSizeF(m_lastOffset.width() + t.x(), m_lastOffset.height() + t.y());
    m_imageArea->zoomChanged(false);
}

void PhotoDetailView::zoomByWheel(int angleDelta)
{
    // A notch of the wheel zooms by a quarter; zooming out ends at the fitted photo.
    constexpr double maximumWheelScale = 8;
    // A notch is 120 units: one takes scale 2 to 2.5, and half a notch multiplies by about 1.118.
    // The limit of 8 gives way to a larger scale reached by pinching, so at 10 a turn inwards
    // stays at 10 and does not jump back to 8.
    const double target = std::min(m_scale * std::pow(1.25, angleDelta / 120.0), std::max(m_scale, maximumWheelScale));
    if (target <= 1) {
        // Turning further out at the fitted size changes nothing, so no new reset animation is
        // started for each notch.
        if (m_scale != 1 || m_lastScale != 1 || !m_offset.isNull())
            resetZoom();
        return;
    }
    m_scale = m_lastScale = target;
    m_imageArea->zoomChanged(false);
}

void PhotoDetailView::dragEnded()
{
    m_lastOffset = m_offset;
}

void PhotoDetailView::setDrawerExpanded(bool expanded)
{
    // The drawer is told only about a real change, and the flag is set before the call because
    // expandedChanged() reads it back.
    if (expanded == m_drawerExpanded)
        return;
    m_drawerExpanded = expanded;
    m_drawer->expandedChanged(true);
}

void PhotoDetailView::toggleDrawer()
{
    setDrawerExpanded(!m_drawerExpanded);
}

void PhotoDetailView::drawerDragEnded(double ty)
{
    m_drawerDrag = 0;
    // Down is positive. An open drawer closes after more than 40 down and a closed one opens after
    // more than 40 up; shorter pulls, and those the other way, leave it as it is.
    if (m_drawerExpanded && ty > 40)
        setDrawerExpanded(false);
    else if (!m_drawerExpanded && ty < -40)
        setDrawerExpanded(true);
}

void PhotoDetailView::dismiss()
{
    // The view has to outlive the slots of this signal, since its window is looked up afterwards.
    // A slot that disposes of it should use deleteLater().
    emit dismissRequested();
    QWidget *host = window();
    // A dialog is rejected, and a view that is its own window is closed. Embedded in another
    // window, the view only sends the signal, and its owner has to remove it.
    if (auto *dialog = qobject_cast<QDialog *>(host))
        dialog->reject();
    else if (host == this)
        close();
}

void PhotoDetailView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Done on each show, so the keys work again after the view was hidden; the window setup below
    // runs only the first time.
    setFocus(Qt::OtherFocusReason);
    if (m_windowConfigured)
        return;
    m_windowConfigured = true;
    // The window adjuster: once the view sits in its window, make that window resizable and key.
    QPointer<PhotoDetailView> self(this);
    // Delayed until control returns to the event loop, so the window has finished being shown when
    // it is changed and activated.
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        QWidget *host = self->window();
        if (!host)
            return;
        host->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // Lifts a maximum set earlier, such as by a fixed size; the minimum size is left alone.
        host->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        host->activateWindow();
    });
}

QSizeF PhotoDetailView::fittedImageSize(const UnifiedPhotoInfo &info, QSizeF available)
{
    // Without usable dimensions, or without room, the whole available size is returned, so callers
    // need no special case.
    if (info.dimensions && info.dimensions->width > 0 && info.dimensions->height > 0 && available.width() > 0
        && available.height() > 0) {
        const double w = double(info.dimensions->width);
        const double h = double(info.dimensions->height);
        // The smaller ratio makes both sides fit. For 4000 x 3000 in 688 x 468 the ratios are
        // 0.172 and 0.156, which gives 624 x 468. A small photo is enlarged in the same way.
        const double k = std::min(available.width() / w, available.height() / h);
        return QSizeF(w * k, h * k);
    }
    return available;
}

QPointF PhotoDetailView::rawBadgeOrigin(const UnifiedPhotoInfo &info, QSizeF area)
{
    const QSizeF available(std::max(area.width() - 2 * areaMargin, 0.0),
                           std::max(area.height() - 2 * areaMargin, 0.0));
    const QSizeF fitted = fittedImageSize(info, available);
    // Half of the space left over, plus the margin. An area of 720 x 500 with a 4000 x 3000 photo
    // gives (48, 16), and placeBadge() adds its own inset of 8.
    return QPointF((available.width() - fitted.width()) * 0.5 + areaMargin,
                   (available.height() - fitted.height()) * 0.5 + areaMargin);
}

std::optional<QString> PhotoDetailView::durationText(double seconds)
{
    // Outside a signed 64-bit count of seconds there is no sensible text.
    if (!std::isfinite(seconds) || std::abs(seconds) >= 9.2e18)
        return std::nullopt;
    // Rounded before it is split, so 59.6 becomes 1:00 and not 0:60. The bound above lies just
    // under 2^63, which keeps the conversion in range.
    const qint64 whole = qint64(std::round(seconds));
    const qint64 minutes = whole / 60;
    const qint64 rest = whole % 60;
    // Seconds are padded to two digits, and hours are not split off: 125 gives 2:05 and 3725 gives
    // 62:05.
    return QStringLiteral("%1:%2").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
}

QList<PhotoDetailView::InfoLine> PhotoDetailView::infoRows(const UnifiedPhotoInfo &info)
{
    using Kind = InfoLine::Kind;
    QList<InfoLine> lines;
    const QLocale locale;
    lines.append({Kind::Row, QStringLiteral("Name"), info.title});
    // A subtitle equal to the title would only repeat the first row. The rows below follow the
    // same idea: an absent, empty or zero value leaves its row out.
    if (info.subtitle && !info.subtitle->isEmpty() && *info.subtitle != info.title)
        lines.append({Kind::Row, QStringLiteral("Original"), *info.subtitle});
    if (info.dimensions && info.dimensions->width >= 1 && info.dimensions->height >= 1)
        lines.append({Kind::Row, QStringLiteral("Dimensions"),
                      QStringLiteral("%1 × %2 px").arg(info.dimensions->width).arg(info.dimensions->height)});
    // The rounded size uses units of 1000, so 2500000 bytes read as about 2.5 MB with the exact
    // count behind it, both in the locale's number format.
    if (info.fileSize && *info.fileSize > 0)
        lines.append({Kind::Row, QStringLiteral("File size"),
                      QStringLiteral("%1 (%2 bytes)")
                          .arg(locale.formattedDataSize(*info.fileSize, 1, QLocale::DataSizeSIFormat),
                               locale.toString(*info.fileSize))});
    if (info.fileType && !info.fileType->isEmpty())
        lines.append({Kind::Row, QStringLiteral("Type"), *info.fileType});
    const auto dateText = [&](const QDateTime &date) {
        return locale.toString(date.toLocalTime(), mediumDateTimeFormat(locale));
    };
    // A date that cannot be shown is as good as none.
    if (info.capturedDate && info.capturedDate->isValid())
        lines.append({Kind::Row, QStringLiteral("Date captured"), dateText(*info.capturedDate)});
    if (info.modifiedDate && info.modifiedDate->isValid())
        lines.append({Kind::Row, QStringLiteral("Date modified"), dateText(*info.modifiedDate)});
    if (info.duration && *info.duration > 0) {
        if (const auto text = durationText(*info.duration))
            lines.append({Kind::Row, QStringLiteral("Duration"), *text});
    }
    for (const auto &row : info.extraRows)
        lines.append({Kind::Row, row.label, row.value});
    // An empty group adds no heading. Its rows are indented by the drawer, while the extra rows
    // above stay level with the standard ones.
    const auto section = [&](const char *name, const UnifiedPhotoInfo::Rows &rows) {
        if (rows.isEmpty())
            return;
        lines.append({Kind::Section, tr(name), {}});
        for (const auto &row : rows)
            lines.append({Kind::IndentedRow, row.label, row.value});
    };
    section("compositeMetaData", info.compositeRows);
    section("colorSettings", info.colorRows);
    return lines;
}
