/*
 * Provides a widget that clears the keyboard focus when clicked, and a static call that does the
 * same for the active window.
 */
#include "OrvoUIKit/Photos/ClickToResignView.h"

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>

ClickToResignView::ClickToResignView(QWidget *parent) : QWidget(parent)
{
}

ClickToResignView *ClickToResignView::resignsFocusOnClick(QWidget *view)
{
    auto *layer = new ClickToResignView(view);
    layer->setGeometry(view->rect());
    // Stacks the layer below the existing children, so they still get their own clicks.
    layer->lower();
    // A child added to an already visible parent stays hidden until shown.
    layer->show();
    view->installEventFilter(layer);
    return layer;
}

void ClickToResignView::resignKeyWindowFocus()
{
    QWidget *window = QApplication::activeWindow();
    if (!window)
        return;
    if (QWidget *focused = window->focusWidget())
        focused->clearFocus();
}

void ClickToResignView::mousePressEvent(QMouseEvent *event)
{
    if (QWidget *host = window()) {
        if (QWidget *focused = host->focusWidget())
            focused->clearFocus();
    }
    // An accepted press does not travel on to the parent widget.
    event->accept();
}

bool ClickToResignView::eventFilter(QObject *watched, QEvent *event)
{
    // Follow the size of the view it lies behind.
    if (watched == parent() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return false;
}
