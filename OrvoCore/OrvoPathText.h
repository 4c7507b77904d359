#pragma once

#include <QString>

// The path rules the template library applies to file names: the last component, and the
// extension as what follows the last "." of that component (a leading dot starts no extension).
namespace OrvoPathText {

QString lastPathComponent(const QString &path);
// The extension of the last component, without the dot; empty when there is none.
QString pathExtension(const QString &path);
// The path without the extension of its last component and its dot.
QString deletingPathExtension(const QString &path);

} // namespace OrvoPathText
