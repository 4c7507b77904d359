/*
 * Finds template files by trying folders in a fixed order, loads the sample template and splits
 * orientation suffixes off file names. Both searches ask the shared data folder first and the
 * resource folder second; resolveSharedResource then falls back to Documents, while the sample
 * search tries a flat copy in the resource root. The folder getters and setters share one record
 * guarded by a mutex, so a replacement affects later lookups. sampleTemplate keeps its first
 * result, so folders must be replaced before its first call to have an effect on it.
 */
#include "OrvoCore/OrvoTemplateResources.h"

#include "OrvoCore/OrvoPathText.h"
#include "OrvoCore/OrvoTemplateParser.h"
#include "OrvoLog/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>

#include <mutex>

namespace {

const QString defaultSharedDataFolder = QStringLiteral("/usr/local/share/Halvane");
const QString sampleRelativePath = QStringLiteral("ORVO/Templates/Preview Templates/Wendro/sampleOrvoTemplate.xml");
const QString sampleFlatName = QStringLiteral("sampleOrvoTemplate.xml");
const QString category = QStringLiteral("orvo");

// The flag is separate from the optional because "replaced by no folder" and "not replaced" are
// different states, and resourceFolder would be nullopt in both.
struct Overrides {
    QMutex mutex;
    QString sharedDataFolder;
    bool resourceFolderReplaced = false;
    std::optional<QString> resourceFolder;
};

// Built on first use, with initialisation that C++ makes thread-safe, so callers do not depend on
// the order in which globals are constructed.
Overrides &overrides()
{
    static Overrides instance;
    return instance;
}

// cleanPath removes the doubled slash when the folder already ends in one: "/data/" and "a.xml"
// give "/data/a.xml".
QString appended(const QString &folder, const QString &relativePath)
{
    return QDir::cleanPath(folder + QLatin1Char('/') + relativePath);
}

QString documentsFolder()
{
    const QStringList folders = QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation);
    if (!folders.isEmpty())
        return folders.first();
    return QDir::homePath() + QStringLiteral("/Documents");
}

// Lets OrvoParseError pass through; loadSampleTemplate catches it at each call.
OrvoTemplate readTemplate(const QString &path)
{
    OrvoTemplateParser parser;
    return parser.parse(QUrl::fromLocalFile(path));
}

QString flagText(bool flag)
{
    return flag ? QStringLiteral("true") : QStringLiteral("false");
}

// Entries are in lower case because orientationFromFilename lowers the suffix before looking it
// up. A new entry must be too.
const QSet<QString> &landscapeSuffixes()
{
    static const QSet<QString> set{QStringLiteral("ls"), QStringLiteral("l"), QStringLiteral("landscape"),
                                   QStringLiteral("lns")};
    return set;
}

const QSet<QString> &portraitSuffixes()
{
    static const QSet<QString> set{QStringLiteral("prt"), QStringLiteral("p"), QStringLiteral("portrait")};
    return set;
}

bool isSpaceOrTab(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

} // namespace

namespace OrvoTemplateResources {

QString sharedDataFolder()
{
    Overrides &o = overrides();
    QMutexLocker lock(&o.mutex);
    return o.sharedDataFolder.isEmpty() ? defaultSharedDataFolder : o.sharedDataFolder;
}

void setSharedDataFolder(const QString &folder)
{
    Overrides &o = overrides();
    QMutexLocker lock(&o.mutex);
    o.sharedDataFolder = folder;
}

std::optional<QString> resourceFolder()
{
    Overrides &o = overrides();
    {
        // The lock covers only the override. It is released at the end of this block, before the
        // application object is asked for its path.
        QMutexLocker lock(&o.mutex);
        if (o.resourceFolderReplaced)
            return o.resourceFolder;
    }
    if (!QCoreApplication::instance())
        return std::nullopt;
    // For an executable in "/opt/demo/bin" and an application named "demo", this cleans up to
    // "/opt/demo/share/demo".
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/")
                           + QCoreApplication::applicationName());
}

void setResourceFolder(const std::optional<QString> &folder)
{
    Overrides &o = overrides();
    QMutexLocker lock(&o.mutex);
    o.resourceFolderReplaced = true;
    o.resourceFolder = folder;
}

void restoreDefaultResourceFolder()
{
    Overrides &o = overrides();
    QMutexLocker lock(&o.mutex);
    o.resourceFolderReplaced = false;
    o.resourceFolder.reset();
}

QString sampleTemplateRelativePath()
{
    return sampleRelativePath;
}

} // namespace OrvoTemplateResources

QUrl resolveSharedResource(const QString &relativePath)
{
    const QString shared = appended(OrvoTemplateResources::sharedDataFolder(), relativePath);
    if (QFileInfo::exists(shared))
        return QUrl::fromLocalFile(shared);
    if (const std::optional<QString> resources = OrvoTemplateResources::resourceFolder()) {
        const QString bundled = appended(*resources, relativePath);
        if (QFileInfo::exists(bundled))
            return QUrl::fromLocalFile(bundled);
    }
    return QUrl::fromLocalFile(appended(documentsFolder(), relativePath));
}

std::optional<OrvoTemplate> loadSampleTemplate()
{
    Log &log = Log::shared();
    const QString sharedPath = appended(OrvoTemplateResources::sharedDataFolder(), sampleRelativePath);
    // Existence decides which copy is used, not whether it parses: a shared file that fails to
    // parse ends the search with no template, and the bundled copy is not tried.
    if (QFileInfo::exists(sharedPath)) {
        log.debug(category, QStringLiteral("sample: using shared path ") + sharedPath);
        try {
            return readTemplate(sharedPath);
        } catch (const OrvoTemplateParser::OrvoParseError &) {
            return std::nullopt;
        }
    }
    log.debug(category, QStringLiteral("sample: shared path missing (%1)").arg(sharedPath));

    const std::optional<QString> resources = OrvoTemplateResources::resourceFolder();
    if (!resources) {
        log.debug(category, QStringLiteral("sample: Bundle.main.resourceURL is nil"));
        return std::nullopt;
    }

    const QString bundled = appended(*resources, sampleRelativePath);
    const bool bundledExists = QFileInfo::exists(bundled);
    log.debug(category, QStringLiteral("sample: checking bundled %1 exists=%2").arg(bundled, flagText(bundledExists)));
    if (bundledExists) {
        try {
            return readTemplate(bundled);
        } catch (const OrvoTemplateParser::OrvoParseError &) {
            return std::nullopt;
        }
    }

    const std::optional<QString> root = OrvoTemplateResources::resourceFolder();
    if (!root)
        return std::nullopt;
    // The flat copy lies directly in the resource root, without the nested folders of the relative
    // path.
    const QString flat = appended(*root, sampleFlatName);
    const bool flatExists = QFileInfo::exists(flat);
    log.debug(category, QStringLiteral("sample: trying flat fallback %1 exists=%2").arg(flat, flagText(flatExists)));
    if (flatExists) {
        try {
            return readTemplate(flat);
        } catch (const OrvoTemplateParser::OrvoParseError &) {
            return std::nullopt;
        }
    }

    // A folder that cannot be listed is passed over without a word.
    const QFileInfo rootInfo(*root);
    // This listing only feeds the log, cut to the first 20 names. The result is absent whether or
    // not it runs.
    if (rootInfo.isDir() && rootInfo.isReadable()) {
        const QDir rootDir(*root);
        const QStringList names = rootDir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        log.debug(category, QStringLiteral("sample: bundle root has %1 entries: %2")
                                .arg(names.size())
                                .arg(names.mid(0, 20).join(QStringLiteral(", "))));
    }
    return std::nullopt;
}

// A failed load is kept as well, so later calls do not retry. The reference points at static
// storage and needs no copy to stay valid.
const std::optional<OrvoTemplate> &sampleTemplate()
{
    // A function-local static: concurrent first callers wait for the one computation.
    static const std::optional<OrvoTemplate> sample = loadSampleTemplate();
    return sample;
}

QPair<QString, OrvoTemplateOrientation> orientationFromFilename(const QUrl &url)
{
    const QString name = OrvoPathText::deletingPathExtension(OrvoPathText::lastPathComponent(url.path()));
    // Outer blanks go first, because a trailing one would otherwise be taken for the separator:
    // "Card_L " would end in an empty suffix and count as neutral.
    qsizetype start = 0;
    qsizetype end = name.size();
    while (start < end && isSpaceOrTab(name.at(start)))
        ++start;
    while (end > start && isSpaceOrTab(name.at(end - 1)))
        --end;
    const QString trimmed = name.mid(start, end - start);

    // Searches backwards for the last underscore or white space, so earlier ones stay in the base:
    // "Menu_2_ls" splits into "Menu_2" and "ls".
    qsizetype separator = trimmed.size() - 1;
    while (separator >= 0 && trimmed.at(separator) != QLatin1Char('_') && !trimmed.at(separator).isSpace())
        --separator;
    // Without a separator there is no suffix, so a file named just "landscape.xml" is neutral.
    // Neutral results return the untrimmed name.
    if (separator < 0)
        return {name, OrvoTemplateOrientation::Neutral};

    const QString suffix = trimmed.mid(separator + 1).toLower();
    // Exactly one separator is removed: "Card__L" leaves "Card_", which will not pair with "Card".
    const QString stem = trimmed.left(separator);
    if (landscapeSuffixes().contains(suffix))
        return {stem, OrvoTemplateOrientation::Landscape};
    if (portraitSuffixes().contains(suffix))
        return {stem, OrvoTemplateOrientation::Portrait};
    // An unknown suffix belongs to the name: "Card_big" stays whole and neutral, not cut to
    // "Card".
    return {name, OrvoTemplateOrientation::Neutral};
}
