/*
 * A plain value holder that checks nothing: frame, size and rotation are kept as given, and
 * defaults apply to fields left unset.
 */
#pragma once

#include "OrvoCore/OrvoBackgroundAttrs.h"
#include "OrvoCore/OrvoBorderAttrs.h"
#include "OrvoCore/OrvoColor.h"
#include "OrvoCore/OrvoShadowAttrs.h"

#include <QRectF>
#include <QString>

#include <optional>

// A text box with fixed text.
struct OrvoTextboxLayer {
    QRectF frame;
    qint64 zindex = 0;
    QString string;
    QString fontName = QStringLiteral("Helvetica");
    double fontSize = 16;
    OrvoColor color = OrvoColor::black();
    // Free text rather than an enum, so code that reads it has to cope with names it does not
    // know.
    QString textAlignment = QStringLiteral("left");
    double textOpacity = 1;
    double rotation = 0;
    bool autorotate = false;
    bool excludeFromPrintToFile = false;
    bool excludeFromPrintToPrinter = false;
    bool hasMovableFrame = false;
    bool hasReplaceableContent = false;
    std::optional<OrvoShadowAttrs> shadow;
    std::optional<OrvoBorderAttrs> border;
    std::optional<OrvoBackgroundAttrs> background;
};
