#pragma once

#include "OrvoCore/RunningApplication.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

// The maker's camera-capture companion applications.
enum class OrvoCaptureHelper {
    Canon,
    Nikon,
};

namespace OrvoCaptureHelpers {

QList<OrvoCaptureHelper> allCases();
// "canon" or "nikon".
QString toString(OrvoCaptureHelper helper);
// Exact, case-sensitive.
std::optional<OrvoCaptureHelper> fromString(const QString &text);

QString bundleIdentifier(OrvoCaptureHelper helper);
// "<shared root>/OrvoCanon" or "<shared root>/OrvoNikon"; the root is /usr/local/share.
QUrl sharedFolder(OrvoCaptureHelper helper);
QString sharedRoot();
// For tests; an empty text restores the default.
void setSharedRoot(const QString &root);

// ApplicationLauncher::launchApplication with no arguments.
QCoro::Task<std::pair<RunningApplication, bool>> launch(OrvoCaptureHelper helper, bool activates);

} // namespace OrvoCaptureHelpers
