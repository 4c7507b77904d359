#include "FerrolinkKit/KnownHostsFiles.h"

#include "Platform/Files/XdgFolder.h"

#include <QDir>

KnownHostsFiles KnownHostsFiles::standard()
{
    KnownHostsFiles files;
    // The data folder of the site file, by the same rule, but never the temporary folder the
    // site store falls back on: anyone may put a file there.
    files.ferrolink = QDir(XdgFolder::dataHome()).filePath(QStringLiteral("Ferrolink/known_hosts"));
    files.user = QDir(QDir::homePath()).filePath(QStringLiteral(".ssh/known_hosts"));
    return files;
}
