#pragma once

#include <QList>
#include <QString>

// The main window's menus as data: a site row's context menu and the "Site Settings" menu of
// the sidebar's toolbar. The window turns them into menus and carries out the actions.
namespace SiteMenus {

enum class Action {
    Edit,
    Duplicate,
    ExportSite,
    ShareSite,
    Delete,
    ExportAllSites,
    NearcastAllSites,
    ImportSites,
};

struct Item {
    Action action;
    QString title;
    QString objectName;
    QString symbol; // empty: none
    bool enabled = true;
    bool destructive = false;
    bool separatorBefore = false;
    friend bool operator==(const Item &, const Item &) = default;
};

// "Edit…", "Duplicate" | "Export Site…", "Share Site via Nearcast…" | "Delete".
QList<Item> rowMenu();
// "Export All Sites…" and "Nearcast All Sites…" (only with sites), "Import Sites…".
QList<Item> siteSettingsMenu(bool hasSites);

} // namespace SiteMenus
