#pragma once

#include "OrvoCore/OrvoTemplate.h"
#include "OrvoCore/OrvoTemplateOrientation.h"

#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

// Where the template library finds its files: the maker's shared data folder, the
// application's resource folder and the user's Documents folder.
namespace OrvoTemplateResources {

// "/usr/local/share/Halvane" unless replaced (tests); an empty text restores the default.
QString sharedDataFolder();
void setSharedDataFolder(const QString &folder);

// The application's resource folder: "<executable folder>/../share/<application name>" while
// an application object exists, else none. Tests replace it, or take it away with nullopt.
std::optional<QString> resourceFolder();
void setResourceFolder(const std::optional<QString> &folder);
void restoreDefaultResourceFolder();

// The sample template's path below the shared data folder and inside the resources.
QString sampleTemplateRelativePath();

} // namespace OrvoTemplateResources

// The shared data folder's entry when something is there, else the resources' entry when
// something is there, else the entry below the user's Documents folder, unchecked.
QUrl resolveSharedResource(const QString &relativePath);

// The sample preview template from the shared data folder or the resources, logging each
// step at debug level under "orvo"; absent when none can be read.
std::optional<OrvoTemplate> loadSampleTemplate();
// The result of the first loadSampleTemplate(), computed once per process.
const std::optional<OrvoTemplate> &sampleTemplate();

// (base name, orientation) from a template file name's suffix: "_L", " PRT", "_landscape" …
QPair<QString, OrvoTemplateOrientation> orientationFromFilename(const QUrl &url);
