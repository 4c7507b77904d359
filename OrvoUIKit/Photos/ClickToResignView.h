#pragma once

#include <QWidget>

// A click-catching layer: a click on it ends text editing in its window (no widget keeps the
// focus) and goes no further.
class ClickToResignView : public QWidget {
    Q_OBJECT

public:
    explicit ClickToResignView(QWidget *parent = nullptr);

    // Puts a ClickToResignView behind the view's children, covering the whole view, so that a click
    // on an otherwise empty area of the view ends text editing.
    static ClickToResignView *resignsFocusOnClick(QWidget *view);
    // Takes the focus from whatever holds it in the active window; nothing without one.
    static void resignKeyWindowFocus();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
};
