#pragma once

#include <QRectF>
#include <QString>

// A node: an image layer's information, with the path before the key.
struct OrvoNodeLayer {
    QRectF frame;
    qint64 zindex = 0;
    QString filepath;
    QString key;
};
