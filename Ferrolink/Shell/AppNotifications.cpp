/*
 * Turns posted requests into signals, most of them at once. Opened documents are the exception:
 * they wait in m_pendingFiles, group by group, until setMainWindowReady, and go straight through
 * after that.
 */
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

void AppNotifications::postOpenFiles(const QList<OpenedDocument> &documents)
{
    // An empty group would otherwise bring the window forward for nothing.
    if (documents.isEmpty())
        return;
    // Each call stays a group of its own: two posts before the window is ready give two deliveries
    // later.
    if (!m_mainWindowReady) {
        m_pendingFiles.append(documents);
        return;
    }
    deliverOpenFiles(documents);
}

void AppNotifications::postOpenFile(const OpenedDocument &document)
{
    postOpenFiles({document});
}

QList<OpenedDocument> AppNotifications::pendingFiles() const
{
    // Flattens the groups without taking them from the queue: {a, b} and {c} read as a, b, c.
    QList<OpenedDocument> documents;
    for (const QList<OpenedDocument> &group : m_pendingFiles)
        documents += group;
    return documents;
}

void AppNotifications::setMainWindowReady()
{
    if (m_mainWindowReady)
        return;
    // The flag changes before the first delivery. A group posted by a receiver meanwhile therefore
    // arrives ahead of the held groups that are still to come.
    m_mainWindowReady = true;
    // A receiver may post again while we deliver; those go straight through.
    const QList<QList<OpenedDocument>> pending = std::exchange(m_pendingFiles, {});
    for (const QList<OpenedDocument> &documents : pending)
        deliverOpenFiles(documents);
}

void AppNotifications::deliverOpenFiles(const QList<OpenedDocument> &documents)
{
    for (const OpenedDocument &document : documents)
        Log::shared().debug(QStringLiteral("app"), QStringLiteral("Opening document ") + document.path);
    emit activationRequested();
    emit openFilesRequested(documents);
}
