#pragma once

#include <QObject>

#include <functional>

class QWidget;

// Makes a whole view flip a Boolean on one click anywhere in it: the view takes the full width
// it is offered, and a left click released inside it writes the negated value.
class TapToToggle : public QObject {
    Q_OBJECT

public:
    // Owned by view.
    TapToToggle(QWidget *view, std::function<bool()> read, std::function<void(bool)> write);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_view;
    std::function<bool()> m_read;
    std::function<void(bool)> m_write;
    bool m_pressed = false;
};
