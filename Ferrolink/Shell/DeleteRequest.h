#pragma once

#include "FerrolinkKit/TransferSite.h"

#include <QList>
#include <QString>
#include <QUuid>

// Sites waiting for the user to confirm their deletion; one request for any number of sites.
struct DeleteRequest {
    QUuid id;
    QList<TransferSite> sites;

    // A fresh identifier, so that every request is a new presentation.
    explicit DeleteRequest(QList<TransferSite> sites);

    // "Delete “Web”?" for one site, "Delete 3 Sites?" for several.
    QString title() const;
    // What goes with the sites, said once for all of them.
    QString message() const;
};
