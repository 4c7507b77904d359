/*
 * Maps each capture helper to its stored word, bundle identifier and shared folder, and launches
 * it by that identifier. Folders are built from a process-wide root that can be overridden at run
 * time, so URLs obtained before a change keep the old root.
 */
#include "OrvoCore/OrvoCaptureHelper.h"

#include "OrvoCore/ApplicationLauncher.h"

#include <QDir>
#include <QMutex>

namespace OrvoCaptureHelpers {
namespace {

// Guards rootOverride; sharedRoot() returns a copy, so callers hold no lock while using it.
QMutex rootMutex;
QString rootOverride;

} // namespace

QList<OrvoCaptureHelper> allCases()
{
    return {OrvoCaptureHelper::Canon, OrvoCaptureHelper::Nikon};
}

QString toString(OrvoCaptureHelper helper)
{
    switch (helper) {
    case OrvoCaptureHelper::Canon: return QStringLiteral("canon");
    case OrvoCaptureHelper::Nikon: return QStringLiteral("nikon");
    }
    return {};
}

std::optional<OrvoCaptureHelper> fromString(const QString &text)
{
    // Searches through toString(), so both directions agree; a helper left out of allCases() would
    // never be found.
    for (OrvoCaptureHelper helper : allCases()) {
        if (toString(helper) == text)
            return helper;
    }
    return std::nullopt;
}

QString bundleIdentifier(OrvoCaptureHelper helper)
{
    switch (helper) {
    case OrvoCaptureHelper::Canon: return QStringLiteral("com.halvane.OrvoCanonCapture");
    case OrvoCaptureHelper::Nikon: return QStringLiteral("com.halvane.OrvoNikonCapture");
    }
    return {};
}

QString sharedRoot()
{
    QMutexLocker lock(&rootMutex);
    return rootOverride.isEmpty() ? QStringLiteral("/usr/local/share") : rootOverride;
}

void setSharedRoot(const QString &root)
{
    QMutexLocker lock(&rootMutex);
    rootOverride = root;
}

QUrl sharedFolder(OrvoCaptureHelper helper)
{
    // Every value but Canon gets the Nikon folder, so a new helper needs its own case here.
    const QString name = helper == OrvoCaptureHelper::Canon ? QStringLiteral("OrvoCanon") : QStringLiteral("OrvoNikon");
    // The final slash makes relative URLs resolve inside the folder instead of replacing its name.
    return QUrl::fromLocalFile(QDir(sharedRoot()).filePath(name) + QLatin1Char('/'));
}

QCoro::Task<std::pair<RunningApplication, bool>> launch(OrvoCaptureHelper helper, bool activates)
{
    return ApplicationLauncher::launchApplication(bundleIdentifier(helper), activates, {});
}

} // namespace OrvoCaptureHelpers
