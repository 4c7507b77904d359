#pragma once

#include <QPoint>
#include <QString>

#include <functional>

class QAction;
class QMenu;
class QWidget;

// Shows a row's menu: built afresh for every press, shown at the press position in the row's
// window, and freed with its entries and their handlers when it closes. How the menu is shown
// is a seam, so tests can read and choose entries without a blocking menu loop.
class MenuBridge {
public:
    // Shows the menu and returns when it has closed; an entry chosen meanwhile has run.
    using Runner = std::function<void(QMenu &menu, const QPoint &globalPos)>;

    MenuBridge();

    void setRunner(Runner runner);
    const Runner &runner() const { return m_runner; }

    // Builds a menu with fill and shows it at globalPos; parent only places it.
    void popUp(QWidget *parent, const std::function<void(QMenu &)> &fill,
               const QPoint &globalPos) const;

    // Appends an entry without a shortcut or an image whose handler runs once when it is
    // chosen. The handler and what it captured live exactly as long as the entry.
    static QAction *addMenuItem(const QString &title, std::function<void()> handler, QMenu &menu);

    // The runner of the application: QMenu::exec.
    static void execMenu(QMenu &menu, const QPoint &globalPos);

private:
    Runner m_runner;
};
