#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

// Single and double clicks on one widget. With a double-click action the single click waits for
// the double-click interval, so a double click runs only the double-click action; without one a
// single click acts at once; without either the widget is left as it is.
class TapGesturesModifier : public QObject {
    Q_OBJECT

public:
    TapGesturesModifier(std::function<void()> onTap, std::function<void()> onDoubleTap, QObject *parent = nullptr);

    // Installs itself on the widget (and becomes its child) unless both actions are absent.
    static TapGesturesModifier *apply(QWidget *widget, std::function<void()> onTap, std::function<void()> onDoubleTap);

    // For tests: the wait for a possible second click, in milliseconds.
    void setDoubleClickInterval(int milliseconds) { m_timer.setInterval(milliseconds); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<void()> m_onTap;
    std::function<void()> m_onDoubleTap;
    QTimer m_timer;
    bool m_pressed = false;
};
