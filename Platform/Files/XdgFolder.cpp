#include "Platform/Files/XdgFolder.h"

#include <QDir>

namespace XdgFolder {

QString absolute(const char *variable)
{
    const QString value = qEnvironmentVariable(variable);
    // Absolute on this system: from the root (Qt would also take its resource paths).
    return value.startsWith(QLatin1Char('/')) ? QDir::cleanPath(value) : QString();
}

QString base(const char *variable, const QString &belowHome, const QString &home)
{
    const QString value = absolute(variable);
    return value.isEmpty() ? QDir::cleanPath(home + QLatin1Char('/') + belowHome) : value;
}

QString base(const char *variable, const QString &belowHome)
{
    return base(variable, belowHome, QDir::homePath());
}

QString dataHome()
{
    return base("XDG_DATA_HOME", QStringLiteral(".local/share"));
}

} // namespace XdgFolder
