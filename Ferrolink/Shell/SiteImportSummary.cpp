/*
 * Turns the counts of one applied import into the title and message of its alert, wording singular
 * and plural apart and leaving out the zero counts.
 */
#include "Ferrolink/Shell/SiteImportSummary.h"

#include <QStringList>

SiteImportSummary::SiteImportSummary(const SiteStore::ImportResult &result) : id(QUuid::createUuid())
{
    // Skipped sites stay out of the total: with 2 added, 1 replaced and 1 copied the title is
    // "Imported 4 Sites", while an import that only skipped 3 reads "Nothing Imported" above "3
    // already here and left alone."
    const qint64 total = result.added + result.updated + result.duplicated;
    title = total == 0 ? QStringLiteral("Nothing Imported")
                       : QStringLiteral("Imported ") + QString::number(total) + QStringLiteral(" Site")
            + (total == 1 ? QString() : QStringLiteral("s"));

    QStringList sentences;
    if (result.added > 0)
        sentences << QString::number(result.added) + QStringLiteral(" added.");
    if (result.updated > 0)
        sentences << QString::number(result.updated) + QStringLiteral(" replaced.");
    if (result.duplicated > 0) {
        sentences << QString::number(result.duplicated) + QStringLiteral(" added as ")
                + (result.duplicated == 1 ? QStringLiteral("a copy") : QStringLiteral("copies")) + QStringLiteral(".");
    }
    if (result.skipped > 0)
        sentences << QString::number(result.skipped) + QStringLiteral(" already here and left alone.");
    message = sentences.join(QLatin1Char(' '));
    // On a line of its own, with nothing left at the end of the line before.
    if (result.needingCredentials > 0) {
        // The message is still empty when all four counts are zero; a line break then would open
        // it with a blank line.
        if (!message.isEmpty())
            message += QLatin1Char('\n');
        message += QStringLiteral("Passwords aren\u2019t included in a shared site file, so you\u2019ll be asked for ")
            + (result.needingCredentials == 1 ? QStringLiteral("one") : QStringLiteral("them"))
            + QStringLiteral(" on first connect.");
    }
}
