#pragma once

#include <QString>
#include <QUuid>

// One template a canvas uses, under a role.
struct OrvoCanvasTemplate {
    QUuid id;
    QString role;
    QString filepath;
};
