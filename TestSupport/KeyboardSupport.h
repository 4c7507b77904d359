#pragma once

// Helpers for widget tests that drive menus and focus by keyboard.

#include <QApplication>
#include <QList>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace TestSupport {

// Runs open, which shows the menu in a loop of its own (now or from the event loop), and tells
// whether the menu showed; closes it.
inline bool menuOpens(QMenu *menu, const std::function<void()> &open)
{
    bool shown = false;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, menu, [&] {
        if (menu->isVisible()) {
            shown = true;
            menu->close();
        }
    });
    poll.start();
    open();
    (void)QTest::qWaitFor([&] { return shown; }, 5000);
    return shown;
}

// The widgets that Tab visits from start on, in order, until it comes back.
inline QList<QWidget *> tabStops(QWidget *start)
{
    QList<QWidget *> stops;
    start->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 60 && QApplication::focusWidget(); ++i) {
        QWidget *focused = QApplication::focusWidget();
        if (stops.contains(focused))
            break;
        stops << focused;
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    return stops;
}

} // namespace TestSupport
