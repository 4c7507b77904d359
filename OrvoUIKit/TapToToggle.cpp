/*
 * Turns clicks on a watched view into calls of two callbacks: the filter remembers a left press,
 * and the matching release reads the current value and writes its opposite.
 */
#include "OrvoUIKit/TapToToggle.h"

#include <QMouseEvent>
#include <QWidget>

TapToToggle::TapToToggle(QWidget *view, std::function<bool()> read, std::function<void(bool)> write)
    : QObject(view)
    , m_view(view)
    , m_read(std::move(read))
    , m_write(std::move(write))
{
    QSizePolicy policy = view->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Expanding);
    view->setSizePolicy(policy);
    view->installEventFilter(this);
}

bool TapToToggle::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_view)
        return false;
    // Clicks on children that do not take them arrive here too.
    if (event->type() == QEvent::MouseButtonPress) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        m_pressed = mouse->button() == Qt::LeftButton;
        // Taking the left press keeps it from the view's own handler; other buttons pass through.
        return m_pressed;
    }
    if (event->type() == QEvent::MouseButtonRelease && m_pressed) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        m_pressed = false;
        // A release outside the view writes nothing, though it is still taken.
        if (mouse->button() == Qt::LeftButton && m_view->rect().contains(mouse->position().toPoint()) && m_read && m_write)
            m_write(!m_read());
        return true;
    }
    return false;
}
