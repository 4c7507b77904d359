/*
 * Composes the texts of the two notices, each under a fresh id that tells one notice from the
 * next.
 */
#include "Ferrolink/Shell/AppNotice.h"

AppNotice AppNotice::temporarySiteFolder(const QString &folder, const QString &reason)
{
    // Both values go in with one call, so a "%2" within the reason stays as written.
    return {QUuid::createUuid(), QStringLiteral("Your Sites Are Kept in a Temporary Folder"),
            QStringLiteral("%1 Until it can be, your sites are kept in \u201C%2\u201D, which the system empties when "
                           "it restarts. To keep a copy, choose File > Export All Sites\u2026 and save it elsewhere.")
                .arg(reason, folder)};
}

AppNotice AppNotice::logNotShown(const QString &logFile)
{
    return {QUuid::createUuid(), QStringLiteral("Couldn\u2019t Show the Log File"),
            QStringLiteral("No file manager answered. The log file is:\n\n%1").arg(logFile)};
}
