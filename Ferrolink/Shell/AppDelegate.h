#pragma once

#include <QObject>
#include <QUuid>

#include <memory>

class AppNotifications;
class QFileSystemWatcher;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class SiteStore;

// The application's desktop presence beside its windows: the tray icon, whose menu lists the
// saved sites, read from a store of its own that never writes and is loaded again whenever the
// menu is built. The menu is built when it opens and also whenever the site file changes, since
// some tray hosts never say that the menu opens. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // store: the read-only store of the menu (the application's site file unless given).
    explicit AppDelegate(AppNotifications &notifications, std::unique_ptr<SiteStore> store = {},
                         QObject *parent = nullptr);
    ~AppDelegate() override;

    SiteStore &sites() const { return *m_sites; }
    // The tray's menu; it exists even where there is no tray.
    QMenu *dockMenu() const { return m_menu.get(); }
    // Null where the desktop has no system tray.
    QSystemTrayIcon *trayIcon() const { return m_tray; }

    // Reloads the store and fills the menu again.
    void rebuildDockMenu();
    // What choosing a site in the menu does: the main window comes forward and selects it.
    void openSite(const QUuid &siteID);

    // Rebuilds the menu whenever the site file changes on disk; on while there is a tray icon.
    void setFollowsSiteFile(bool follows);
    bool followsSiteFile() const { return m_watcher != nullptr; }

private:
    void watchSiteFile();

    AppNotifications &m_notifications;
    std::unique_ptr<SiteStore> m_sites;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon *m_tray = nullptr;
    QFileSystemWatcher *m_watcher = nullptr;
    QTimer *m_rebuildSoon = nullptr;
};
