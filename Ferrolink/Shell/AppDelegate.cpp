#include "Ferrolink/Shell/AppDelegate.h"

#include "Ferrolink/Shell/AppNotifications.h"
#include "Ferrolink/Shell/DockMenu.h"
#include "FerrolinkKit/SiteStore.h"
#include "Platform/Async/SerialExecutor.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFutureWatcher>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <malloc.h>

AppDelegate::AppDelegate(AppNotifications &notifications, QString siteFilePath, QObject *parent)
    : QObject(parent)
    , m_notifications(notifications)
    , m_siteFile(siteFilePath.isEmpty()
                     ? QDir(SiteStore::defaultLocation(QStringLiteral("Ferrolink")).folder)
                           .filePath(QStringLiteral("Sites.json"))
                     : std::move(siteFilePath))
    , m_menu(std::make_unique<QMenu>())
    , m_reader(std::make_unique<Platform::SerialExecutor>(QStringLiteral("AppDelegate.siteFile")))
{
    m_menu->setObjectName(QStringLiteral("dockMenu"));
    m_menu->setAccessibleName(QStringLiteral("Ferrolink"));
    connect(m_menu.get(), &QMenu::aboutToShow, this, &AppDelegate::menuAboutToShow);

    m_rebuildSoon = new QTimer(this);
    m_rebuildSoon->setSingleShot(true);
    // A save replaces the file through a temporary one: several changes, one read.
    m_rebuildSoon->setInterval(150);
    connect(m_rebuildSoon, &QTimer::timeout, this, [this] {
        watchSiteFile();
        readInBackground();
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
    // No read that ends from here on fills the menu.
    m_readsStarted = m_shownRead = 0;
    for (QFutureWatcherBase *watcher : findChildren<QFutureWatcherBase *>())
        delete watcher;
    m_reader.reset();
    // The icon goes before the menu it shows.
    delete m_tray;
}

void AppDelegate::apply(const DockMenu::Snapshot &snapshot, quint64 read)
{
    if (read <= m_shownRead)
        return;
    m_shownRead = read;
    DockMenu::fill(m_menu.get(), DockMenu::entries(snapshot.first, snapshot.total),
                   [this](const QUuid &id) { openSite(id); }, [this] { m_notifications.postActivation(); });
}

void AppDelegate::rebuildDockMenu()
{
    const quint64 read = ++m_readsStarted;
    apply(DockMenu::read(m_siteFile), read);
}

bool AppDelegate::isDockMenuCurrent() const
{
    return m_watcher && m_shownRead > 0 && m_shownRead == m_readsStarted && !m_rebuildSoon->isActive();
}

void AppDelegate::menuAboutToShow()
{
    // Followed, the menu already shows the last change unless one is still on its way; read
    // now otherwise, so that the menu that opens shows what was last saved.
    if (!isDockMenuCurrent())
        rebuildDockMenu();
}

void AppDelegate::readInBackground()
{
    const quint64 read = ++m_readsStarted;
    auto *watcher = new QFutureWatcher<DockMenu::Snapshot>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, read] {
        watcher->deleteLater();
        if (!watcher->isCanceled())
            apply(watcher->result(), read);
    });
    watcher->setFuture(m_reader->run([path = m_siteFile] {
        DockMenu::Snapshot snapshot = DockMenu::read(path);
        // The whole file was read to keep a few sites: give back what the read took (glibc keeps
        // a thread's freed memory for it otherwise, as much as the largest file read).
        malloc_trim(0);
        return snapshot;
    }));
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
    // What the file holds now, read before the menu is first asked for.
    readInBackground();
}

void AppDelegate::watchSiteFile()
{
    if (!m_watcher)
        return;
    // The folder tells of the file's creation and replacement; the file of writes in place.
    const QFileInfo file(m_siteFile);
    const QStringList wanted{file.absolutePath(), file.absoluteFilePath()};
    for (const QString &path : wanted) {
        if (QFileInfo::exists(path) && !m_watcher->files().contains(path) && !m_watcher->directories().contains(path))
            m_watcher->addPath(path);
    }
}
