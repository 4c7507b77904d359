/*
 * Finds a template's partner by scanning its own folder: orientationFromFilename splits each
 * ".xml" name into base and orientation, and bases are compared in lower case. A partner with the
 * wanted orientation ends the scan at once, while the first neutral file is only remembered and
 * used if the scan runs out. Only names are examined; no template is opened.
 */
#include "OrvoCore/OrvoTemplatePair.h"

#include "OrvoCore/OrvoPathText.h"
#include "OrvoCore/OrvoTemplateResources.h"

#include <QDir>
#include <QFileInfo>

namespace OrvoTemplatePair {

std::optional<QUrl> counterpart(const QString &path, OrvoTemplateOrientation wanted)
{
    const QUrl source = QUrl::fromLocalFile(path);
    const auto [base, own] = orientationFromFilename(source);
    if (own == wanted)
        return std::nullopt;

    const QDir folder = QFileInfo(path).absoluteDir();
    if (!folder.exists())
        return std::nullopt;
    const QStringList names = folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);

    std::optional<QUrl> firstNeutral;
    const QString wantedBase = base.toLower();
    for (const QString &name : names) {
        if (OrvoPathText::pathExtension(name).toLower() != QLatin1String("xml"))
            continue;
        const QUrl entry = QUrl::fromLocalFile(folder.filePath(name));
        const auto [entryBase, orientation] = orientationFromFilename(entry);
        if (entryBase.toLower() != wantedBase)
            continue;
        if (orientation == wanted) {
            if (entry == QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()))
                return std::nullopt;
            return entry;
        }
        if (orientation == OrvoTemplateOrientation::Neutral && !firstNeutral)
            firstNeutral = entry;
    }
    // A neutral source can meet itself in the listing: if Card.xml is alone in its folder and
    // Landscape is wanted, the remembered entry is Card.xml, so nothing is returned.
    if (!firstNeutral || *firstNeutral == QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()))
        return std::nullopt;
    return firstNeutral;
}

} // namespace OrvoTemplatePair
