#pragma once

#include "Ferrolink/Shell/AppMenus.h"

#include <QMainWindow>

#include <functional>

// The application's main window: its title, its menu bar and a place for the content (the
// sites sidebar and the selected site). Tells the application each time it is shown, which
// is when the Nearcast receiver is started or, after a failed start, tried again. The menu
// entries' shortcuts also work while one of the window's sheets or dialogs is in front.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int defaultWidth = 1000;
    static constexpr int defaultHeight = 640;

    // handler runs the command of each menu entry.
    explicit MainWindow(std::function<void(AppMenus::Command)> handler, QWidget *parent = nullptr);

    // Puts the window's content in; the window takes ownership and drops the previous one.
    void setContentView(QWidget *content);
    QWidget *contentView() const;

    // Shows the window if hidden or minimised and raises it above the others; a modal dialog that
    // is open keeps (or takes) the keyboard.
    void bringToFront();

signals:
    void shown();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<void(AppMenus::Command)> m_handler;
};
