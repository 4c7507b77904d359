#pragma once

#include <QString>

// The freedesktop application id that names this program's lock file and autostart entry.
namespace ApplicationId {

// QGuiApplication::desktopFileName() when the application set one (its ".desktop" suffix
// dropped), else QCoreApplication::applicationName(). Empty only when both are.
QString current();

} // namespace ApplicationId
