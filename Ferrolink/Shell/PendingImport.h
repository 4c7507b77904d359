#pragma once

#include "FerrolinkKit/SiteStore.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

// An import plan with conflicts, waiting for the user to say what to do with the sites that
// already exist here. One choice applies to every conflict of the plan.
struct PendingImport {
    // One button of the conflict dialog; no resolution for "Cancel".
    struct Choice {
        QString label;
        std::optional<SiteStore::ConflictResolution> resolution;
        friend bool operator==(const Choice &, const Choice &) = default;
    };

    QUuid id;
    SiteStore::ImportPlan plan;

    // A fresh identifier, so that every plan is a new presentation.
    explicit PendingImport(SiteStore::ImportPlan plan);

    // "“Office” Already Exists", or "3 Sites Already Exist".
    QString title() const;
    // What collides with what, what each choice means and what is added anyway.
    QString message() const;
    // The first fresh site, else the existing site of the first conflict, else none.
    std::optional<QUuid> siteToSelect() const;
    // The dialog's buttons in order: "Replace Existing", "Add as Copy", "Add <n> New Only" (only
    // when the plan has fresh sites), "Cancel".
    QList<Choice> choices() const;
};
