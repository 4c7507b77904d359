#include "Ferrolink/Shell/AppNotifications.h"

#include "OrvoLog/Log.h"

AppNotifications::AppNotifications(QObject *parent) : QObject(parent) {}

void AppNotifications::postNewSite()
{
    emit newSiteRequested();
}

void AppNotifications::postImportSites()
{
    emit importSitesRequested();
}

void AppNotifications::postExportSites()
{
    emit exportSitesRequested();
}

void AppNotifications::postActivation()
{
    emit activationRequested();
}

void AppNotifications::postOpenSite(const QUuid &siteID)
{
    emit activationRequested();
    emit openSiteRequested(siteID);
}

void AppNotifications::postOpenFile(const OpenedDocument &document)
{
    if (!m_mainWindowReady) {
        m_pendingFiles.append(document);
        return;
    }
    deliverOpenFile(document);
}

void AppNotifications::setMainWindowReady()
{
    if (m_mainWindowReady)
        return;
    m_mainWindowReady = true;
    // A receiver may post again while we deliver; those go straight through.
    const QList<OpenedDocument> pending = std::exchange(m_pendingFiles, {});
    for (const OpenedDocument &document : pending)
        deliverOpenFile(document);
}

void AppNotifications::deliverOpenFile(const OpenedDocument &document)
{
    Log::shared().debug(QStringLiteral("app"), QStringLiteral("Opening document ") + document.path);
    emit activationRequested();
    emit openFileRequested(document);
}
