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

void AppNotifications::postOpenFile(const QString &path)
{
    if (!m_mainWindowReady) {
        m_pendingFiles.append(path);
        return;
    }
    deliverOpenFile(path);
}

void AppNotifications::setMainWindowReady()
{
    if (m_mainWindowReady)
        return;
    m_mainWindowReady = true;
    // A receiver may post again while we deliver; those go straight through.
    const QList<QString> pending = std::exchange(m_pendingFiles, {});
    for (const QString &path : pending)
        deliverOpenFile(path);
}

void AppNotifications::deliverOpenFile(const QString &path)
{
    Log::shared().debug(QStringLiteral("app"), QStringLiteral("Opening document ") + path);
    emit activationRequested();
    emit openFileRequested(path);
}
