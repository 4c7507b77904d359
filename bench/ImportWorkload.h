#pragma once

// The sites workload the import benchmarks share.

#include "FerrolinkKit/TransferSite.h"

#include <QList>
#include <QString>
#include <QUuid>

namespace ImportWorkload {

inline TransferSite makeSite(int i)
{
    TransferSite site;
    site.name = QStringLiteral("Site %1").arg(i);
    site.host = QStringLiteral("host%1.example.org").arg(i);
    site.username = QStringLiteral("user%1").arg(i % 97);
    site.port = 22 + i % 3;
    site.remotePath = QStringLiteral("/srv/site%1").arg(i);
    return site;
}

// n stored sites, and a document of n: a third the same sites edited (same identifier), a third
// the same accounts under new identifiers, a third new.
struct Workload {
    QList<TransferSite> stored;
    QList<TransferSite> incoming;
};

inline Workload workload(int n)
{
    Workload w;
    for (int i = 0; i < n; ++i)
        w.stored << makeSite(i);
    for (int i = 0; i < n; ++i) {
        TransferSite site;
        if (i % 3 == 0) {
            site = w.stored[i];
            site.remotePath = QStringLiteral("/edited");
        } else if (i % 3 == 1) {
            site = makeSite(i);
            site.id = QUuid::createUuid();
            site.host = site.host.toUpper();
        } else {
            site = makeSite(n + i);
        }
        w.incoming << site;
    }
    return w;
}

} // namespace ImportWorkload
