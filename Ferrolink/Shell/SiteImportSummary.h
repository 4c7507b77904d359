#pragma once

#include "FerrolinkKit/SiteStore.h"

#include <QString>
#include <QUuid>

// The outcome of one applied import, as the alert after it shows it.
struct SiteImportSummary {
    QUuid id;
    QString title;
    QString message;

    // "Imported 4 Sites" with one sentence per count that is not zero.
    explicit SiteImportSummary(const SiteStore::ImportResult &result);
};
