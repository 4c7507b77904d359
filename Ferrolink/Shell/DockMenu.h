#pragma once

#include "FerrolinkKit/TransferSite.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

class QMenu;

// The tray icon's menu, standing in for the Dock menu: a disabled "Sites" header, then one entry
// per saved site in the file's order; no entries at all when there is no site.
namespace DockMenu {

struct Entry {
    QString title;
    QString toolTip;
    std::optional<QUuid> siteID; // none for the header
    bool enabled = true;
};

QList<Entry> entries(const QList<TransferSite> &sites);

// Replaces the menu's actions with the entries; choosing a site calls onOpenSite with its id.
void fill(QMenu *menu, const QList<Entry> &entries, const std::function<void(const QUuid &)> &onOpenSite);

} // namespace DockMenu
