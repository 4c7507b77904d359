#pragma once

#include "OrvoCore/OrvoLayer.h"

#include <QList>
#include <QSizeF>

// One photo-print template: the canvas size and its layers in file order (never sorted by
// z-index).
struct OrvoTemplate {
    QSizeF size{0, 0};
    QList<OrvoLayer> layers;
};
