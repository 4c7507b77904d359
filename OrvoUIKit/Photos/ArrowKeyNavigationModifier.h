#pragma once

#include <QObject>

#include <functional>

// Left and right arrows step when a neighbour exists (otherwise the key passes on); Escape
// dismisses. Installed on a view, which it makes focusable; the keys count wherever focus is
// inside the view.
class ArrowKeyNavigationModifier : public QObject {
    Q_OBJECT

public:
    struct Actions {
        std::function<bool()> canGoPrevious;
        std::function<bool()> canGoNext;
        std::function<void()> onPrevious;
        std::function<void()> onNext;
        std::function<void()> onDismiss;
    };

    static ArrowKeyNavigationModifier *apply(QWidget *view, Actions actions);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ArrowKeyNavigationModifier(Actions actions, QObject *parent);
    void watch(QObject *object);
    Actions m_actions;
};
