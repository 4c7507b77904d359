/*
 * Converts destination kinds to their stored words and back; other text, such as "Printer" with a
 * capital, gives nullopt and leaves the fallback to the caller.
 */
#include "OrvoCore/OrvoCanvasDestination.h"

QString OrvoCanvasDestination::toString(Kind kind)
{
    switch (kind) {
    case Kind::Printer:
        return QStringLiteral("printer");
    case Kind::Filepath:
        break;
    }
    return QStringLiteral("filepath");
}

std::optional<OrvoCanvasDestination::Kind> OrvoCanvasDestination::fromString(const QString &text)
{
    if (text == QLatin1String("printer"))
        return Kind::Printer;
    if (text == QLatin1String("filepath"))
        return Kind::Filepath;
    return std::nullopt;
}
