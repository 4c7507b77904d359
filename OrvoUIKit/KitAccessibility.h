#pragma once

#include <QModelIndex>
#include <QString>
#include <QStringList>

#include <functional>

class QAbstractItemView;
class QMenu;
class QToolButton;

// What assistive technology (a screen reader, a test driver) can do with the kit's controls:
// the default action of each control does what a click does.
//
// - A tool button that opens its menu at once (instant popup) offers "Press" and "ShowMenu",
//   both opening the menu; Qt's own interface offers "ShowMenu" and does nothing with it.
// - The rows of a view given row actions offer exactly those actions, in place of Qt's "Toggle"
//   (a selection change that a list without selection ignores). Each row reads its name and its
//   description from the model's accessible roles when it has them. The view is a list of its
//   rows in the order shown (a tree's rows flattened, a tree's hidden column header first, as Qt
//   counts them), and it offers row selection through the table interface: selecting a row does
//   what a click on it does to the selection, or, in a view without selection, makes it the
//   current row.
//
// Actions run from the event loop, right after the accessibility call has returned: a menu's
// own event loop must not run inside that call. Main thread only.
namespace KitAccessibility {

// Installs the interfaces above, once per process; every function below calls it.
void install();

// What the rows of a view offer beside their name and description.
struct RowActions {
    // The actions of one row, in order: QAccessibleActionInterface's names (pressAction(),
    // showMenuAction()) or names of our own ("Cancel").
    std::function<QStringList(const QModelIndex &)> names;
    // Runs one of them.
    std::function<void(const QModelIndex &, const QString &name)> run;
    // A few words on what an action of our own does; Qt describes its own names. Optional.
    std::function<QString(const QModelIndex &, const QString &name)> describe;
};

// The rows of the view offer these actions.
void setRowActions(QAbstractItemView *view, RowActions actions);

// The rows of the view offer "Press", which calls activate with the row's index.
void setRowAction(QAbstractItemView *view, std::function<void(const QModelIndex &)> activate);

// The button (an instant-popup tool button with a menu) opens its menu from "Press" and
// "ShowMenu".
void setMenuButton(QToolButton *button);

// The menu closes when one of its entries is triggered by other means than its own mouse and
// keys (an accessibility action), as it does when chosen with them.
void closeOnTrigger(QMenu *menu);

} // namespace KitAccessibility
