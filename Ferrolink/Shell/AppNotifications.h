#pragma once

#include "Ferrolink/Shell/OpenedDocument.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

// The requests that menu commands, the tray menu and the operating system address to the main
// window. Senders never call into the window: they post here, and the window's content listens.
// Main thread only; every signal is delivered synchronously.
class AppNotifications : public QObject {
    Q_OBJECT
public:
    explicit AppNotifications(QObject *parent = nullptr);

    void postNewSite();
    void postImportSites();
    void postExportSites();
    // Brings the main window forward (the tray icon was clicked).
    void postActivation();
    // Brings the main window forward first, then asks it to select the site.
    void postOpenSite(const QUuid &siteID);

    // The stand-in for a document the system opens into the application (a file argument of
    // the first launch, or one handed over by a later launch), already read. Held back until the
    // main window exists, then delivered in arrival order, each after the window was brought
    // forward.
    void postOpenFile(const OpenedDocument &document);
    // The main window exists and its content listens: delivers what was held back.
    void setMainWindowReady();
    bool isMainWindowReady() const { return m_mainWindowReady; }
    QList<OpenedDocument> pendingFiles() const { return m_pendingFiles; }

signals:
    void newSiteRequested();
    void importSitesRequested();
    void exportSitesRequested();
    void openSiteRequested(const QUuid &siteID);
    void openFileRequested(const OpenedDocument &document);
    // Emitted just before openSiteRequested and openFileRequested: raise the main window.
    void activationRequested();

private:
    void deliverOpenFile(const OpenedDocument &document);

    bool m_mainWindowReady = false;
    QList<OpenedDocument> m_pendingFiles;
};
