/*
 * Turns a file's optional word into a gravity by lowering it once and testing two words, so
 * "ResizeAspect" matches and any other text falls through.
 */
#include "OrvoCore/OrvoGravity.h"

OrvoGravity orvoGravityFromXmlValue(const std::optional<QString> &xmlValue)
{
    if (!xmlValue)
        return OrvoGravity::Fill;
    const QString lowered = xmlValue->toLower();
    if (lowered == QLatin1String("resizeaspect"))
        return OrvoGravity::ResizeAspect;
    if (lowered == QLatin1String("resizeaspectfill"))
        return OrvoGravity::ResizeAspectFill;
    return OrvoGravity::Fill;
}
