#pragma once

#include "OrvoCore/OrvoCanvasDestination.h"
#include "OrvoCore/OrvoCanvasTemplate.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

// One print product: its templates, print options and destinations.
struct OrvoCanvas {
    // The file it was read from (for a package's canvases, the package file).
    QUrl id;
    QString name;
    std::optional<QString> canvasURL;
    QList<OrvoCanvasTemplate> templates;
    QString whatToPrint;
    QString photoEffect;
    QList<OrvoCanvasDestination> destinations;
    // (element name, text) of unrecognised elements inside `output`, in document order.
    QList<QPair<QString, QString>> extras;
};
