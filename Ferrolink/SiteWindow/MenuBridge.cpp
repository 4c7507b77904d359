#include "Ferrolink/SiteWindow/MenuBridge.h"

#include "OrvoUIKit/KitAccessibility.h"

#include <QAction>
#include <QMenu>

MenuBridge::MenuBridge() : m_runner(&MenuBridge::execMenu) {}

void MenuBridge::setRunner(Runner runner)
{
    m_runner = runner ? std::move(runner) : Runner(&MenuBridge::execMenu);
}

void MenuBridge::popUp(QWidget *parent, const std::function<void(QMenu &)> &fill,
                       const QPoint &globalPos) const
{
    QMenu menu(parent);
    menu.setObjectName(QStringLiteral("rowMenu"));
    menu.setAccessibleName(QStringLiteral("Actions"));
    KitAccessibility::closeOnTrigger(&menu);
    fill(menu);
    // Copied: a handler may replace the runner while the menu is open.
    const Runner run = m_runner;
    run(menu, globalPos);
}

QAction *MenuBridge::addMenuItem(const QString &title, std::function<void()> handler, QMenu &menu)
{
    // Parented to the menu, so the entry and its handler are freed with it.
    auto *action = new QAction(title, &menu);
    action->setObjectName(title);
    QObject::connect(action, &QAction::triggered, action,
                     [handler = std::move(handler)] { handler(); });
    menu.addAction(action);
    return action;
}

void MenuBridge::execMenu(QMenu &menu, const QPoint &globalPos)
{
    menu.exec(globalPos);
}
