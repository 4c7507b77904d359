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

    // The stand-in for documents the system opens into the application together (the file
    // arguments of the first launch, or those a later launch handed over), already read. Held
    // back until the main window exists, then delivered in arrival order, each group after the
    // window was brought forward.
    void postOpenFiles(const QList<OpenedDocument> &documents);
    // One document by itself.
    void postOpenFile(const OpenedDocument &document);
    // The main window exists and its content listens: delivers what was held back.
    void setMainWindowReady();
    bool isMainWindowReady() const { return m_mainWindowReady; }
    // The documents held back, in arrival order.
    QList<OpenedDocument> pendingFiles() const;

signals:
    void newSiteRequested();
    void importSitesRequested();
    void exportSitesRequested();
    void openSiteRequested(const QUuid &siteID);
    void openFilesRequested(const QList<OpenedDocument> &documents);
    // Emitted just before openSiteRequested and openFilesRequested: raise the main window.
    void activationRequested();

private:
    void deliverOpenFiles(const QList<OpenedDocument> &documents);

    bool m_mainWindowReady = false;
    QList<QList<OpenedDocument>> m_pendingFiles;
};
