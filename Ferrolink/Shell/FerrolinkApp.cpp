#include "Ferrolink/Shell/FerrolinkApp.h"

#include "Ferrolink/Shell/AppDelegate.h"
#include "Ferrolink/Shell/AppLog.h"
#include "Ferrolink/Shell/AppNotice.h"
#include "Ferrolink/Shell/AppNotifications.h"
#include "Ferrolink/Shell/BuildBanner.h"
#include "Ferrolink/Shell/ContentView.h"
#include "Ferrolink/Shell/InstanceHandoff.h"
#include "Ferrolink/Shell/MainWindow.h"
#include "Ferrolink/Shell/NearcastService.h"
#include "Ferrolink/Shell/SiteHub.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoLog/Log.h"
#include "OrvoUIKit/LoginItemPanel/LoginItemPanel.h"
#include "Platform/Desktop/FileManagerReveal.h"
#include "Platform/DnsSd/Backend.h"

#include <QApplication>
#include <QIcon>

void FerrolinkApp::setUpIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral("halvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Ferrolink"));
    QCoreApplication::setApplicationVersion(BuildBanner::current().version.value_or(QString()));
    QGuiApplication::setDesktopFileName(applicationID);
    // The installed theme icon when there is one; the built-in drawing otherwise.
    QGuiApplication::setWindowIcon(
        QIcon::fromTheme(applicationID, QIcon(QStringLiteral(":/ferrolink/com.halvane.Ferrolink.svg"))));
}

FerrolinkApp::FerrolinkApp(std::unique_ptr<InstanceHandoff> handoff, QObject *parent)
    : QObject(parent), m_notifications(std::make_unique<AppNotifications>())
{
    // Until the log is set up below, lines reach the console only.
    m_delegate = std::make_unique<AppDelegate>(*m_notifications);
    m_siteStore = std::make_unique<SiteStore>(siteDirectoryName, siteFileName);
    m_sessions = std::make_unique<SessionRegistry>();
    m_nearcast = std::make_unique<NearcastService>();
    AppLog::configure();
    // A transfer left running would be cut off with the process, its partial file left behind
    // on one side or the other.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &FerrolinkApp::stopTransfers);

    m_handoff = std::move(handoff);
    if (m_handoff) {
        m_notifications->postOpenFiles(m_handoff->initialDocuments());
        connect(m_handoff.get(), &InstanceHandoff::documentsHandedOver, this,
                [this](const QList<OpenedDocument> &documents) {
                    for (const OpenedDocument &document : documents)
                        Log::shared().info(QStringLiteral("app"),
                                           QStringLiteral("Another launch handed over ") + document.path);
                    m_notifications->postOpenFiles(documents);
                });
    }

    m_mainWindow = std::make_unique<MainWindow>([this](AppMenus::Command command) {
        switch (command) {
        case AppMenus::Command::newSite: m_notifications->postNewSite(); break;
        case AppMenus::Command::importSites: m_notifications->postImportSites(); break;
        case AppMenus::Command::exportAllSites: m_notifications->postExportSites(); break;
        case AppMenus::Command::quit: quit(); break;
        case AppMenus::Command::revealLogInFileManager: revealLogInFileManager(); break;
        case AppMenus::Command::openLoginItemWindow: showLoginItemWindow(); break;
        }
    });
    // Each showing starts Nearcast, or tries again after a failed start.
    connect(m_mainWindow.get(), &MainWindow::shown, m_nearcast.get(), &NearcastService::start);
    connect(m_notifications.get(), &AppNotifications::activationRequested, m_mainWindow.get(),
            &MainWindow::bringToFront);
    auto *content = new ContentView(*m_siteStore, *m_sessions, *m_nearcast, *m_notifications);
    m_mainWindow->setContentView(content);
    // Said once a launch, in the window and in the log: the system empties that folder when it
    // restarts.
    const SiteStore::Location &sites = m_siteStore->location();
    if (!sites.noDataFolder.isEmpty() && sites.problem.isEmpty()) {
        Log::shared().error(QStringLiteral("app"), QStringLiteral("Keeping the sites in the temporary folder %1: %2")
                                                       .arg(sites.folder, sites.noDataFolder));
        content->hub().showNotice(AppNotice::temporarySiteFolder(sites.folder, sites.noDataFolder));
    }
    m_mainWindow->show();
    m_notifications->setMainWindowReady();
}

FerrolinkApp::~FerrolinkApp()
{
    delete m_loginItemWindow;
}

void FerrolinkApp::quit()
{
    // Closing the windows ends their browsing of the network, before the event loop ends.
    Platform::DnsSd::Backend::applicationEnding();
    QCoreApplication::quit();
}

void FerrolinkApp::stopTransfers()
{
    if (!m_sessions->shutDownAll(quitTransferLimit))
        Log::shared().error(QStringLiteral("app"), QStringLiteral("Quitting before every transfer had stopped"));
}

void FerrolinkApp::showLoginItemWindow()
{
    if (m_loginItemWindow) {
        if (m_loginItemWindow->isMinimized())
            m_loginItemWindow->showNormal();
        m_loginItemWindow->raise();
        m_loginItemWindow->activateWindow();
        return;
    }
    // A window of its own: closing the main window leaves the application running while it is open.
    auto *panel = new LoginItemPanel([](const QString &message) { Log::shared().info(QStringLiteral("app"), message); });
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setObjectName(QStringLiteral("login-item-test"));
    panel->setWindowTitle(tr("Launch at Login"));
    panel->setAccessibleName(tr("Launch at Login"));
    panel->resize(500, 470);
    m_loginItemWindow = panel;
    panel->show();
}

void FerrolinkApp::revealLogInFileManager()
{
    const QString logFile = AppLog::logFilePath();
    FileManagerReveal::showItem(logFile, this, [this, logFile] {
        if (auto *content = qobject_cast<ContentView *>(m_mainWindow->contentView()))
            content->hub().showNotice(AppNotice::logNotShown(logFile));
    });
}
