#pragma once

#include "FerrolinkKit/TransferSite.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

class QMenu;

// The tray icon's menu, standing in for the Dock menu: a disabled "Sites" header, then one entry
// per saved site in the file's order; no entries at all when there is no site. A menu of
// thousands is of no use and takes seconds to build, so at most maximumSites sites are named and
// the others are counted in a last entry that brings the main window forward.
namespace DockMenu {

constexpr qsizetype maximumSites = 25;

struct Entry {
    QString title;
    QString toolTip;
    std::optional<QUuid> siteID; // none for the header and the count of the others
    bool enabled = true;
    // The count of the sites not named: brings the main window forward.
    bool showsWindow = false;
};

// The entries for the first sites of a list of total sites (total: sites.size() when not given);
// only the first maximumSites of sites are read.
QList<Entry> entries(const QList<TransferSite> &sites, qsizetype total = -1);

// What the menu needs of the site file: its first maximumSites sites and how many there are.
struct Snapshot {
    QList<TransferSite> first;
    qsizetype total = 0;
};
// Reads the site file at path as a read-only site store does (a file that cannot be read is an
// empty list). Any thread.
Snapshot read(const QString &siteFilePath);

// Replaces the menu's actions with the entries; choosing a site calls onOpenSite with its id, the
// count of the others onShowWindow.
void fill(QMenu *menu, const QList<Entry> &entries, const std::function<void(const QUuid &)> &onOpenSite,
          const std::function<void()> &onShowWindow = {});

} // namespace DockMenu
