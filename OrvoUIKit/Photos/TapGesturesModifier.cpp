/*
 * Filters a widget's left-button events and turns them into single or double click actions. A
 * click counts on release, and only if m_pressed was set before it. With a double-click action,
 * the release starts a timer whose timeout runs the single action, and a double click stops that
 * timer; without one, each click queues the single action directly. Handled events are consumed,
 * so the widget's own mouse handlers don't see them.
 */
#include "OrvoUIKit/Photos/TapGesturesModifier.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

TapGesturesModifier::TapGesturesModifier(std::function<void()> onTap, std::function<void()> onDoubleTap,
                                         QObject *parent)
    : QObject(parent), m_onTap(std::move(onTap)), m_onDoubleTap(std::move(onDoubleTap))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(QApplication::doubleClickInterval());
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_onTap)
            m_onTap();
    });
}

TapGesturesModifier *TapGesturesModifier::apply(QWidget *widget, std::function<void()> onTap,
                                                std::function<void()> onDoubleTap)
{
    if (!onTap && !onDoubleTap)
        return nullptr;
    auto *modifier = new TapGesturesModifier(std::move(onTap), std::move(onDoubleTap), widget);
    widget->installEventFilter(modifier);
    return modifier;
}

bool TapGesturesModifier::eventFilter(QObject *watched, QEvent *event)
{
    Q_UNUSED(watched);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            m_pressed = true;
            return true;
        }
        break;
    case QEvent::MouseButtonRelease:
        if (m_pressed && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            m_pressed = false;
            if (m_onDoubleTap) {
                // A click that ends while the timer runs does not restart it, so both share one
                // single action.
                if (!m_timer.isActive())
                    m_timer.start();
            } else if (m_onTap) {
                // The action may delete the cell; run it after this event is done.
                QMetaObject::invokeMethod(this, [this] { m_onTap(); }, Qt::QueuedConnection);
            }
            return true;
        }
        break;
    case QEvent::MouseButtonDblClick:
        if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            // Qt sends press, release, double click, release. Clearing the flag makes the last
            // release pass by without starting the timer again.
            m_pressed = false;
            if (m_onDoubleTap) {
                m_timer.stop();
                // Queued for the same reason as the single action; if the modifier is deleted
                // first, Qt drops the call.
                QMetaObject::invokeMethod(this, [this] { m_onDoubleTap(); }, Qt::QueuedConnection);
            } else {
                // No double-click action: the second click counts as another single click.
                m_pressed = true;
            }
            return true;
        }
        break;
    default:
        break;
    }
    return false;
}
