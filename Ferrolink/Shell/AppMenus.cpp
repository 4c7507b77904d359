/*
 * Describes the menu bar as a list of values and builds the real menus from it. populate walks
 * that list and ties each action to its Command, so a new entry needs no wiring of its own, just a
 * place in the list and a case in the handler.
 */
#include "Ferrolink/Shell/AppMenus.h"

#include <QAction>
#include <QMenu>
#include <QRegularExpression>
#include <QMenuBar>

namespace AppMenus {

// An entry that leaves out its last value has no separator before it, so File falls into three
// groups: New Site, the import and export pair, and Quit.
QList<Menu> menus()
{
    return {
        {QObject::tr("&File"),
         QStringLiteral("fileMenu"),
         {
             {Command::newSite, QObject::tr("New Site"), QKeySequence::New, QStringLiteral("newSite")},
             // Import and export have no shortcut on purpose.
             {Command::importSites, QObject::tr("Import Sites\u2026"), {}, QStringLiteral("importSites"), true},
             {Command::exportAllSites, QObject::tr("Export All Sites\u2026"), {}, QStringLiteral("exportAllSites")},
             {Command::quit, QObject::tr("Quit"), QKeySequence::Quit, QStringLiteral("quit"), true},
         }},
        {QObject::tr("&Help"),
         QStringLiteral("helpMenu"),
         {
             {Command::revealLogInFileManager, QObject::tr("Reveal Log in File Manager"), {},
              QStringLiteral("revealLog")},
             {Command::openLoginItemWindow, QObject::tr("Launch at Login (Test)\u2026"), {},
              QStringLiteral("openLoginItemWindow")},
         }},
    };
}

// The accessible name drops each ampersand that no other one follows: "&File" gives "File", and "A
// && B" gives "A & B".
void populate(QMenuBar *bar, const std::function<void(Command)> &handler)
{
    for (const Menu &definition : menus()) {
        QMenu *menu = bar->addMenu(definition.title);
        menu->setObjectName(definition.objectName);
        // The open menu is a window of its own to assistive technology: it carries the title.
        menu->setAccessibleName(QString(definition.title).remove(QRegularExpression(QStringLiteral("&(?!&)"))));
        for (const Entry &entry : definition.entries) {
            if (entry.separatorBefore)
                menu->addSeparator();
            QAction *action = menu->addAction(entry.title);
            action->setObjectName(entry.objectName);
            action->setShortcut(entry.shortcut);
            // Each connection holds its own copy of handler, so the caller's may go after this
            // call. With an empty handler the actions exist and do nothing.
            QObject::connect(action, &QAction::triggered, menu, [handler, command = entry.command] {
                if (handler)
                    handler(command);
            });
        }
    }
}

} // namespace AppMenus
