#pragma once

#include <QKeySequence>
#include <QList>
#include <QString>

#include <functional>

class QMenuBar;

// The application's own menu commands, as data: which menu, title, shortcut and command. The
// main window turns them into its menu bar; the commands are carried out by the application.
namespace AppMenus {

enum class Command {
    newSite,
    importSites,
    exportAllSites,
    quit,
    revealLogInFileManager,
    openLoginItemWindow,
};

struct Entry {
    Command command;
    QString title;
    QKeySequence shortcut; // empty: none
    QString objectName;
    bool separatorBefore = false;
};

struct Menu {
    QString title; // with its mnemonic
    QString objectName;
    QList<Entry> entries;
};

// File and Help, in menu-bar order.
QList<Menu> menus();

// Fills the menu bar; each action calls handler with its command.
void populate(QMenuBar *bar, const std::function<void(Command)> &handler);

} // namespace AppMenus
