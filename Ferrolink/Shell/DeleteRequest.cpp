/*
 * Words a delete confirmation from the stored site list and transfer count, so the title, message
 * and button all follow the same two values.
 */
#include "Ferrolink/Shell/DeleteRequest.h"

DeleteRequest::DeleteRequest(QList<TransferSite> sites, int activeTransfers)
    : id(QUuid::createUuid()), sites(std::move(sites)), activeTransfers(activeTransfers)
{
}

QString DeleteRequest::title() const
{
    // An empty list also takes the plural path, giving "Delete 0 Sites?", so first() is reached
    // only when a site exists.
    if (sites.size() == 1)
        return QStringLiteral("Delete \u201C%1\u201D?").arg(sites.first().displayName());
    return QStringLiteral("Delete %1 Sites?").arg(sites.size());
}

QString DeleteRequest::message() const
{
    const bool one = sites.size() == 1;
    // The count fills %1 and the plural ending %2: 1 gives "1 transfer still running", 3 gives "3
    // transfers still running", and 0 drops the sentence.
    return (one ? QStringLiteral("This site") : QStringLiteral("These sites"))
        + QStringLiteral(" and the saved password") + (one ? QString() : QStringLiteral("s"))
        + QStringLiteral(" will be removed from this device. Nothing on the server is affected.")
        + (activeTransfers > 0 ? QStringLiteral(" %1 transfer%2 still running will be cancelled.")
                                     .arg(activeTransfers)
                                     .arg(activeTransfers == 1 ? QString() : QStringLiteral("s"))
                               : QString());
}

QString DeleteRequest::confirmTitle() const
{
    return activeTransfers > 0 ? QStringLiteral("Delete and Cancel Transfers") : QStringLiteral("Delete");
}
