/*
 * Plain value record without behaviour; its stacking number starts at 0.
 */
#pragma once

#include <QRectF>
#include <QString>

// A photo slot.
struct OrvoImageLayer {
    QRectF frame;
    qint64 zindex = 0;
    QString key;
    QString filepath;
};
