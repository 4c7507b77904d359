#pragma once

#include "OrvoCore/RunningApplication.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// Finds and starts companion applications by their reverse-domain identifier. An application is
// installed when a desktop entry "<identifier>.desktop" lies in the XDG applications folders; it
// runs when some process holds a flock on "$XDG_RUNTIME_DIR/<identifier>.lock" (as our
// single-instance guard does). Only identifiers made of letters, digits, '.', '-' and '_' are
// looked up, so an identifier can never name a path.
namespace ApplicationLauncher {

bool isValidIdentifier(const QString &bundleIdentifier);

// The process holding the application's lock, read from /proc/locks; none when nobody holds it.
std::optional<RunningApplication> runningApplication(const QString &bundleIdentifier);

// The desktop entry of the application, or an empty text when none is installed.
QString desktopEntryPath(const QString &bundleIdentifier);

// The running application and true when it already ran (then it is neither activated nor given
// the arguments); otherwise starts the entry's program detached with the arguments and returns
// it with false. Throws AppLaunchError::notInstalled, or std::runtime_error when starting fails.
// Activation is left to the window manager: a started program maps its own window.
QCoro::Task<std::pair<RunningApplication, bool>> launchApplication(QString bundleIdentifier, bool activates,
                                                                    QStringList arguments);

} // namespace ApplicationLauncher
