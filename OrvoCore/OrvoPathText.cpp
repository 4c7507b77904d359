#include "OrvoCore/OrvoPathText.h"

namespace OrvoPathText {

namespace {

// Trailing slashes name no component of their own ("a/b/" is "b").
QString withoutTrailingSlashes(const QString &path)
{
    qsizetype end = path.size();
    while (end > 1 && path.at(end - 1) == QLatin1Char('/'))
        --end;
    return path.left(end);
}

// Index in `path` of the dot that starts the last component's extension, or -1.
qsizetype extensionDot(const QString &path)
{
    const QString trimmed = withoutTrailingSlashes(path);
    const qsizetype componentStart = trimmed.lastIndexOf(QLatin1Char('/')) + 1;
    const qsizetype dot = trimmed.lastIndexOf(QLatin1Char('.'));
    if (dot <= componentStart)
        return -1;
    return dot;
}

} // namespace

QString lastPathComponent(const QString &path)
{
    const QString trimmed = withoutTrailingSlashes(path);
    if (trimmed == QLatin1String("/"))
        return trimmed;
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

QString pathExtension(const QString &path)
{
    const QString trimmed = withoutTrailingSlashes(path);
    const qsizetype dot = extensionDot(trimmed);
    return dot < 0 ? QString() : trimmed.mid(dot + 1);
}

QString deletingPathExtension(const QString &path)
{
    const QString trimmed = withoutTrailingSlashes(path);
    const qsizetype dot = extensionDot(trimmed);
    return dot < 0 ? trimmed : trimmed.left(dot);
}

} // namespace OrvoPathText
