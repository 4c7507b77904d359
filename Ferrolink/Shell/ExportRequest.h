#pragma once

#include "FerrolinkKit/TransferSite.h"

#include <QList>
#include <QString>
#include <QUuid>

// Sites waiting for the user to choose where to save them; filename is the name offered.
struct ExportRequest {
    QUuid id = QUuid::createUuid();
    QList<TransferSite> sites;
    QString filename;
};
