#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <memory>

class AppDelegate;
class AppNotifications;
class InstanceHandoff;
class MainWindow;
class NearcastService;
class SessionRegistry;
class SiteStore;

// The application: owns the long-lived models for the life of the process and starts up in a
// fixed order: the tray delegate, the site store, the session registry, the Nearcast service,
// then the log set-up, then the main window, whose first showing starts Nearcast. Documents
// given at launch or handed over by later launches reach the main window once it exists.
class FerrolinkApp : public QObject {
    Q_OBJECT
public:
    static inline const QString applicationID = QStringLiteral("com.halvane.Ferrolink");
    // The site file: <SiteStore::defaultLocation(siteDirectoryName).folder>/<siteFileName>.
    static inline const QString siteDirectoryName = QStringLiteral("Ferrolink");
    static inline const QString siteFileName = QStringLiteral("Sites.json");
    // How long quitting waits for running transfers to end as a cancel does, and for connects
    // under way to stop.
    static constexpr std::chrono::seconds quitTransferLimit {10};

    // Names the application (organisation, name, version, desktop id, icon). Before anything
    // else, since the single-instance lock, the preferences and the log file follow from it.
    static void setUpIdentity();

    // handoff: the listening side of the single-instance hand-off (null runs without one).
    explicit FerrolinkApp(std::unique_ptr<InstanceHandoff> handoff, QObject *parent = nullptr);
    ~FerrolinkApp() override;

    SiteStore &siteStore() const { return *m_siteStore; }
    SessionRegistry &sessions() const { return *m_sessions; }
    NearcastService &nearcast() const { return *m_nearcast; }
    AppNotifications &notifications() const { return *m_notifications; }
    AppDelegate &delegate() const { return *m_delegate; }
    MainWindow &mainWindow() const { return *m_mainWindow; }

    // The "Launch at Login" window: one at a time; asked for again, the open one comes forward.
    void showLoginItemWindow();
    QWidget *loginItemWindow() const { return m_loginItemWindow; }

    // Selects the current log file in the file manager; where none answers, the main window
    // tells the user where the file is.
    void revealLogInFileManager();

    // The Quit command: windows close, the event loop ends, then stopTransfers() runs. Nothing of
    // it waits for the DNS-SD daemon (Platform::DnsSd::Backend::applicationEnding()).
    void quit();

private:
    // On quit, by any way (menu, shortcut, last window closed): every session closes first, so
    // that no connection is still at work on its own thread when the process tears down.
    void stopTransfers();

    std::unique_ptr<AppNotifications> m_notifications;
    std::unique_ptr<AppDelegate> m_delegate;
    std::unique_ptr<SiteStore> m_siteStore;
    std::unique_ptr<SessionRegistry> m_sessions;
    std::unique_ptr<NearcastService> m_nearcast;
    std::unique_ptr<InstanceHandoff> m_handoff;
    std::unique_ptr<MainWindow> m_mainWindow;
    QPointer<QWidget> m_loginItemWindow;
};
