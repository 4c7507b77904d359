#pragma once

#include "OrvoCore/OrvoTemplateOrientation.h"

#include <QString>
#include <QUrl>

#include <optional>

// Pairs template files of one base name across orientations.
namespace OrvoTemplatePair {

// The ".xml" file beside `path` with the same base name (without case) and the wanted
// orientation, else a neutral one; absent when the file already has that orientation, when
// the folder cannot be listed, or when the choice would be the file itself.
std::optional<QUrl> counterpart(const QString &path, OrvoTemplateOrientation wanted);

} // namespace OrvoTemplatePair
