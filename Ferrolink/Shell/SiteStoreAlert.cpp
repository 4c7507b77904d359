/*
 * Builds the alert's title from the action and its message from the file path and the reason, all
 * at construction.
 */
#include "Ferrolink/Shell/SiteStoreAlert.h"

namespace {

QString titleOf(SiteStoreAlert::Action action)
{
    switch (action) {
    case SiteStoreAlert::Action::Save:
        return QStringLiteral("Couldn\u2019t Save Site");
    case SiteStoreAlert::Action::Duplicate:
        return QStringLiteral("Couldn\u2019t Save Duplicate");
    case SiteStoreAlert::Action::Delete:
        return QStringLiteral("Couldn\u2019t Save Deletion");
    case SiteStoreAlert::Action::Import:
        return QStringLiteral("Couldn\u2019t Save Imported Sites");
    }
    return {};
}

} // namespace

SiteStoreAlert::SiteStoreAlert(Action action, const QString &filePath, const QString &reason)
    : id(QUuid::createUuid()), action(action), title(titleOf(action))
{
    // Both values go into one arg call, which fills the places in a single pass, so a "%2" within
    // the path is not taken for the reason's place.
    message = QStringLiteral("The site file \u201C%1\u201D couldn\u2019t be written: %2").arg(filePath, reason)
        + QStringLiteral("\n\nThe change is kept in this window and will be written with the next save that succeeds.");
}
