#include "FerrolinkKit/KnownHostsFiles.h"

#include <QDir>
#include <QStandardPaths>

KnownHostsFiles KnownHostsFiles::standard()
{
    KnownHostsFiles files;
    // The data folder of the site file, but never the temporary folder the site store falls
    // back on: anyone may put a file there.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!data.isEmpty())
        files.ferrolink = QDir(data).filePath(QStringLiteral("Ferrolink/known_hosts"));
    files.user = QDir(QDir::homePath()).filePath(QStringLiteral(".ssh/known_hosts"));
    return files;
}
