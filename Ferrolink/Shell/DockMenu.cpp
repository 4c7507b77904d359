#include "Ferrolink/Shell/DockMenu.h"

#include "OrvoUIKit/KitText.h"

#include <QAction>
#include <QMenu>

namespace DockMenu {

QList<Entry> entries(const QList<TransferSite> &sites)
{
    // No sites, no entries of our own: not even the header.
    if (sites.isEmpty())
        return {};
    QList<Entry> list{{QObject::tr("Sites"), {}, std::nullopt, false}};
    for (const TransferSite &site : sites)
        list.append({site.displayName(), site.summary(), site.id, true});
    return list;
}

void fill(QMenu *menu, const QList<Entry> &entries, const std::function<void(const QUuid &)> &onOpenSite)
{
    menu->clear();
    menu->setToolTipsVisible(true);
    for (const Entry &entry : entries) {
        // Site names are shown as they stand: an "&" is no mnemonic, a "<b>" no markup.
        QAction *action = menu->addAction(KitText::actionText(entry.title));
        action->setEnabled(entry.enabled);
        action->setToolTip(KitText::toolTip(entry.toolTip.isEmpty() ? entry.title : entry.toolTip));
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
