#pragma once

#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>

class AppNotifications;
class QFileSystemWatcher;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace DockMenu {
struct Snapshot;
}
namespace Platform {
class SerialExecutor;
}

// The application's desktop presence beside its windows: the tray icon, whose menu lists the
// saved sites as the site file holds them, read by a store of its own that never writes. The
// file is read again whenever the menu opens. Some tray hosts never say that the menu opens, so
// with a tray the file is also followed: each change is read on a thread of its own, so that a
// save of thousands of sites costs the window nothing. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // siteFilePath: the file of the menu (the application's site file unless given).
    explicit AppDelegate(AppNotifications &notifications, QString siteFilePath = {}, QObject *parent = nullptr);
    ~AppDelegate() override;

    const QString &siteFilePath() const { return m_siteFile; }
    // The tray's menu; it exists even where there is no tray.
    QMenu *dockMenu() const { return m_menu.get(); }
    // Null where the desktop has no system tray.
    QSystemTrayIcon *trayIcon() const { return m_tray; }

    // Reads the file now and fills the menu.
    void rebuildDockMenu();
    // What choosing a site in the menu does: the main window comes forward and selects it.
    void openSite(const QUuid &siteID);

    // Fills the menu again whenever the site file changes on disk; on while there is a tray icon.
    void setFollowsSiteFile(bool follows);
    bool followsSiteFile() const { return m_watcher != nullptr; }
    // While followed: no read of the file is waiting or running, the menu shows its last change.
    bool isDockMenuCurrent() const;

private:
    void watchSiteFile();
    void menuAboutToShow();
    void readInBackground();
    void apply(const DockMenu::Snapshot &snapshot, quint64 read);

    AppNotifications &m_notifications;
    QString m_siteFile;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon *m_tray = nullptr;
    QFileSystemWatcher *m_watcher = nullptr;
    QTimer *m_rebuildSoon = nullptr;
    std::unique_ptr<Platform::SerialExecutor> m_reader;
    // Reads are numbered as they start; the menu shows the newest that has ended.
    quint64 m_readsStarted = 0;
    quint64 m_shownRead = 0;
};
