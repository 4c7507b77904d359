#include "Ferrolink/Shell/DockMenu.h"

#include "FerrolinkKit/SiteStore.h"
#include "OrvoUIKit/KitText.h"

#include <QAction>
#include <QFileInfo>
#include <QMenu>

#include <algorithm>

namespace DockMenu {

QList<Entry> entries(const QList<TransferSite> &sites, qsizetype total)
{
    if (total < 0)
        total = sites.size();
    // No sites, no entries of our own: not even the header.
    if (total == 0 || sites.isEmpty())
        return {};
    QList<Entry> list{{QObject::tr("Sites"), {}, std::nullopt, false}};
    const qsizetype named = std::min(sites.size(), maximumSites);
    for (qsizetype i = 0; i < named; ++i) {
        const TransferSite &site = sites.at(i);
        list.append({site.displayName(), site.summary(), site.id, true});
    }
    if (total > named) {
        const qsizetype others = total - named;
        list.append({others == 1 ? QObject::tr("1 More Site\u2026") : QObject::tr("%1 More Sites\u2026").arg(others),
                     QObject::tr("Show all sites in the Ferrolink window"), std::nullopt, true, true});
    }
    return list;
}

Snapshot read(const QString &siteFilePath)
{
    const QFileInfo file(siteFilePath);
    const QFileInfo folder(file.path());
    // A store of its own for this one read: it never writes, and it goes with what it read.
    const SiteStore store(folder.path(), folder.fileName(), file.fileName());
    return {store.sites().first(std::min(store.sites().size(), maximumSites)), store.sites().size()};
}

void fill(QMenu *menu, const QList<Entry> &entries, const std::function<void(const QUuid &)> &onOpenSite,
          const std::function<void()> &onShowWindow)
{
    menu->clear();
    menu->setToolTipsVisible(true);
    for (const Entry &entry : entries) {
        // Site names are shown as they stand: an "&" is no mnemonic, a "<b>" no markup.
        QAction *action = menu->addAction(KitText::actionText(entry.title));
        action->setEnabled(entry.enabled);
        action->setToolTip(KitText::toolTip(entry.toolTip.isEmpty() ? entry.title : entry.toolTip));
        if (entry.showsWindow) {
            action->setObjectName(QStringLiteral("moreSites"));
            QObject::connect(action, &QAction::triggered, menu, [onShowWindow] {
                if (onShowWindow)
                    onShowWindow();
            });
            continue;
        }
        if (!entry.siteID) {
            action->setObjectName(QStringLiteral("sitesHeader"));
            continue;
        }
        const QUuid id = *entry.siteID;
        action->setObjectName(QStringLiteral("site:") + id.toString(QUuid::WithoutBraces));
        action->setData(id);
        // Told apart by the identifier: two sites may share a name.
        QObject::connect(action, &QAction::triggered, menu, [onOpenSite, id] {
            if (onOpenSite)
                onOpenSite(id);
        });
    }
}

} // namespace DockMenu
