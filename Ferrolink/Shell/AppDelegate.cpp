#include "Ferrolink/Shell/AppDelegate.h"

#include "Ferrolink/Shell/AppNotifications.h"
#include "Ferrolink/Shell/DockMenu.h"
#include "FerrolinkKit/SiteStore.h"

#include <QApplication>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

AppDelegate::AppDelegate(AppNotifications &notifications, std::unique_ptr<SiteStore> store, QObject *parent)
    : QObject(parent)
    , m_notifications(notifications)
    , m_sites(store ? std::move(store)
                    : std::make_unique<SiteStore>(QStringLiteral("Ferrolink"), QStringLiteral("Sites.json")))
    , m_menu(std::make_unique<QMenu>())
{
    m_menu->setObjectName(QStringLiteral("dockMenu"));
    m_menu->setAccessibleName(QStringLiteral("Ferrolink"));
    connect(m_menu.get(), &QMenu::aboutToShow, this, &AppDelegate::rebuildDockMenu);
    // The store loaded its file a moment ago.
    DockMenu::fill(m_menu.get(), DockMenu::entries(m_sites->sites()), [this](const QUuid &id) { openSite(id); });

    m_rebuildSoon = new QTimer(this);
    m_rebuildSoon->setSingleShot(true);
    // A save replaces the file through a temporary one: several changes, one rebuild.
    m_rebuildSoon->setInterval(150);
    connect(m_rebuildSoon, &QTimer::timeout, this, [this] {
        watchSiteFile();
        rebuildDockMenu();
    });

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = new QSystemTrayIcon(QApplication::windowIcon(), this);
        m_tray->setObjectName(QStringLiteral("trayIcon"));
        m_tray->setToolTip(QApplication::applicationDisplayName());
        m_tray->setContextMenu(m_menu.get());
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger)
                m_notifications.postActivation();
        });
        m_tray->show();
        setFollowsSiteFile(true);
    }
}

AppDelegate::~AppDelegate()
{
    // The icon goes before the menu it shows.
    delete m_tray;
}

void AppDelegate::rebuildDockMenu()
{
    m_sites->load();
    DockMenu::fill(m_menu.get(), DockMenu::entries(m_sites->sites()), [this](const QUuid &id) { openSite(id); });
}

void AppDelegate::openSite(const QUuid &siteID)
{
    m_notifications.postOpenSite(siteID);
}

void AppDelegate::setFollowsSiteFile(bool follows)
{
    if (!follows) {
        delete m_watcher;
        m_watcher = nullptr;
        return;
    }
    if (m_watcher)
        return;
    m_watcher = new QFileSystemWatcher(this);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, m_rebuildSoon, qOverload<>(&QTimer::start));
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, m_rebuildSoon, qOverload<>(&QTimer::start));
    watchSiteFile();
}

void AppDelegate::watchSiteFile()
{
    if (!m_watcher)
        return;
    // The folder tells of the file's creation and replacement; the file of writes in place.
    const QFileInfo file(m_sites->storeURL());
    const QStringList wanted{file.absolutePath(), file.absoluteFilePath()};
    for (const QString &path : wanted) {
        if (QFileInfo::exists(path) && !m_watcher->files().contains(path) && !m_watcher->directories().contains(path))
            m_watcher->addPath(path);
    }
}
