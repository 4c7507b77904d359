/*
 * Holds plain values for one graphic; unless set, it fills its frame and both flags stay false.
 */
#pragma once

#include "OrvoCore/OrvoGravity.h"

#include <QRectF>
#include <QString>

// A fixed picture.
struct OrvoGraphicLayer {
    QRectF frame;
    qint64 zindex = 0;
    QString filepath;
    OrvoGravity gravity = OrvoGravity::Fill;
    bool hasMovableFrame = false;
    bool hasReplaceableContent = false;
};
