#pragma once

#include "OrvoCore/OrvoCanvas.h"
#include "OrvoCore/OrvoPackagePrice.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

// A sellable package: a name, a PLU code, prices and one canvas per `output` element.
struct OrvoPackage {
    QUrl id;
    QString name;
    std::optional<QString> plucode;
    QList<OrvoPackagePrice> prices;
    std::optional<QString> flatPrice;
    QList<QPair<QString, QString>> extras;
    QList<OrvoCanvas> canvases;
};
