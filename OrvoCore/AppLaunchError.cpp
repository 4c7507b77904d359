/*
 * Builds the text of a failed launch from the identifier alone, taking the last dot-separated
 * piece as the readable name.
 */
#include "OrvoCore/AppLaunchError.h"

#include <QStringList>

AppLaunchError::AppLaunchError(Kind kind, QString bundleIdentifier)
    : m_kind(kind), m_bundleIdentifier(std::move(bundleIdentifier))
{
    // Stored once because what() returns a pointer into this array, which must live as long as the
    // exception.
    m_what = description().toUtf8();
}

AppLaunchError AppLaunchError::notInstalled(const QString &bundleIdentifier)
{
    return AppLaunchError(Kind::NotInstalled, bundleIdentifier);
}

QString AppLaunchError::description() const
{
    // Empty pieces are skipped: "a.b." names b.
    const QStringList pieces = m_bundleIdentifier.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    const QString name = pieces.isEmpty() ? m_bundleIdentifier : pieces.last();
    return QStringLiteral("%1 is not installed (no application found for \"%2\")").arg(name, m_bundleIdentifier);
}
