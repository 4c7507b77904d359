/*
 * Builds both menus as plain lists of items, fresh on each call and without touching any widget or
 * state; the order of the entries is the order in the list.
 */
#include "Ferrolink/Shell/SiteMenus.h"

namespace SiteMenus {

QList<Item> rowMenu()
{
    // The values after the object name are positional: symbol, enabled, destructive,
    // separatorBefore. The empty braces keep Export without a symbol so that its last flag can be
    // reached.
    return {
        {Action::Edit, QStringLiteral("Edit\u2026"), QStringLiteral("editSiteAction")},
        {Action::Duplicate, QStringLiteral("Duplicate"), QStringLiteral("duplicateSiteAction")},
        {Action::ExportSite, QStringLiteral("Export Site\u2026"), QStringLiteral("exportSiteAction"), {}, true, false, true},
        {Action::ShareSite, QStringLiteral("Share Site via Nearcast\u2026"), QStringLiteral("shareSiteAction")},
        {Action::Delete, QStringLiteral("Delete"), QStringLiteral("deleteSiteAction"), QStringLiteral("trash"), true, true,
         true},
    };
}

QList<Item> siteSettingsMenu(bool hasSites)
{
    // Without sites the first two entries stay in the list, only disabled.
    return {
        {Action::ExportAllSites, QStringLiteral("Export All Sites\u2026"), QStringLiteral("exportAllSitesAction"),
         QStringLiteral("square.and.arrow.up"), hasSites},
        {Action::NearcastAllSites, QStringLiteral("Nearcast All Sites\u2026"), QStringLiteral("nearcastAllSitesAction"),
         QStringLiteral("dot.radiowaves.left.and.right"), hasSites},
        {Action::ImportSites, QStringLiteral("Import Sites\u2026"), QStringLiteral("importSitesAction"),
         QStringLiteral("square.and.arrow.down"), true},
    };
}

} // namespace SiteMenus
