/*
 * Keeps one folder path in QSettings and checks it against the disk on each read, so a stale value
 * yields the home folder but stays stored.
 */
#include "Ferrolink/SiteWindow/UploadFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace UploadFolder {

namespace {

QSettings preferences()
{
    return QSettings(QStringLiteral("halvane"), QStringLiteral("Ferrolink"));
}

} // namespace

QString preferenceKey()
{
    return QStringLiteral("Ferrolink.uploadFolder");
}

QString start()
{
    const QString stored = preferences().value(preferenceKey()).toString();
    if (!stored.isEmpty() && QDir::isAbsolutePath(stored) && QFileInfo(stored).isDir())
        return stored;
    return QDir::homePath();
}

void remember(const QList<QUrl> &chosen)
{
    // Ends at the first local file: /a/b.txt followed by /c/d.txt stores /a, and entries that are
    // not local are passed over.
    for (const QUrl &url : chosen) {
        if (!url.isLocalFile())
            continue;
        const QString folder = QFileInfo(url.toLocalFile()).absolutePath();
        if (folder.isEmpty())
            return;
        QSettings settings = preferences();
        settings.setValue(preferenceKey(), folder);
        return;
    }
}

} // namespace UploadFolder
