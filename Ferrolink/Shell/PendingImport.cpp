/*
 * Turns an import plan into the title, text, buttons and follow-up selection of the conflict
 * dialog. Each is worked out from the plan on every call, so nothing has to be refreshed. A single
 * conflict names its site, several are only counted.
 */
#include "Ferrolink/Shell/PendingImport.h"

#include <QStringList>

PendingImport::PendingImport(SiteStore::ImportPlan plan) : id(QUuid::createUuid()), plan(std::move(plan)) {}

QString PendingImport::title() const
{
    if (plan.conflicts.size() == 1)
        return QStringLiteral("\u201C%1\u201D Already Exists").arg(plan.conflicts.first().incoming.displayName());
    return QStringLiteral("%1 Sites Already Exist").arg(plan.conflicts.size());
}

QString PendingImport::message() const
{
    QStringList paragraphs;
    if (plan.conflicts.size() == 1) {
        const SiteStore::Conflict &conflict = plan.conflicts.first();
        if (conflict.sameLineage) {
            paragraphs << QStringLiteral("This site is already on this device as \u201C%1\u201D.")
                              .arg(conflict.existing.displayName());
        } else {
            // Joined with + because a chained arg() would take a "%1" inside a site's name for a
            // placeholder.
            paragraphs << QStringLiteral("\u201C") + conflict.existing.displayName()
                    + QStringLiteral("\u201D already connects to ") + conflict.existing.summary()
                    + QStringLiteral(".");
        }
    } else {
        paragraphs << QStringLiteral("%1 of the sites in this file already exist here.").arg(plan.conflicts.size());
    }
    paragraphs << QStringLiteral("Replacing keeps the saved password. Adding a copy will ask for one.");
    // One fresh site gives "1 new site will be added either way.", two give "2 new sites".
    if (const qsizetype fresh = plan.fresh.size(); fresh > 0) {
        paragraphs << QString::number(fresh) + QStringLiteral(" new site") + (fresh == 1 ? QString() : QStringLiteral("s"))
                + QStringLiteral(" will be added either way.");
    }
    return paragraphs.join(QStringLiteral("\n\n"));
}

std::optional<QUuid> PendingImport::siteToSelect() const
{
    // The user's choice is not known here: a plan with conflicts alone points at the existing
    // site, even when a copy is then added.
    if (!plan.fresh.isEmpty())
        return plan.fresh.first().id;
    if (!plan.conflicts.isEmpty())
        return plan.conflicts.first().existing.id;
    return std::nullopt;
}

QList<PendingImport::Choice> PendingImport::choices() const
{
    using Resolution = SiteStore::ConflictResolution;
    QList<Choice> choices{{QStringLiteral("Replace Existing"), Resolution::Replace},
                          {QStringLiteral("Add as Copy"), Resolution::Duplicate}};
    // Skip leaves the conflicts alone, so without fresh sites this button would add nothing.
    if (!plan.fresh.isEmpty())
        choices << Choice{QStringLiteral("Add %1 New Only").arg(plan.fresh.size()), Resolution::Skip};
    choices << Choice{QStringLiteral("Cancel"), std::nullopt};
    return choices;
}
