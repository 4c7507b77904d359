/*
 * Reads the id afresh from Qt's application-wide names on every call, so "org.example.App.desktop"
 * comes back as "org.example.App".
 */
#include "OrvoUIKit/ApplicationId.h"

#include <QCoreApplication>
#include <QGuiApplication>

namespace ApplicationId {

QString current()
{
    QString id = QGuiApplication::desktopFileName();
    if (id.endsWith(QLatin1String(".desktop")))
        id.chop(8);
    if (id.isEmpty())
        id = QCoreApplication::applicationName();
    return id;
}

} // namespace ApplicationId
