#pragma once

#include "FerrolinkKit/TransferSite.h"

#include <QList>
#include <QString>
#include <QUuid>

// Sites waiting for the user to confirm their deletion; one request for any number of sites.
struct DeleteRequest {
    QUuid id;
    QList<TransferSite> sites;
    // Queued and running transfers of these sites, which the deletion cancels.
    int activeTransfers = 0;

    // A fresh identifier, so that every request is a new presentation.
    explicit DeleteRequest(QList<TransferSite> sites, int activeTransfers = 0);

    // "Delete “Web”?" for one site, "Delete 3 Sites?" for several.
    QString title() const;
    // What goes with the sites, said once for all of them, and the transfers that will stop.
    QString message() const;
    // "Delete", or "Delete and Cancel Transfers" while transfers would stop.
    QString confirmTitle() const;
};
