#include "FerrolinkKit/KnownHostsFiles.h"

#include "Platform/Files/XdgFolder.h"

#include <QDir>

QStringList KnownHostsFiles::openSsh() const
{
    QStringList files;
    for (const QString &path : QStringList{user, user2} + system) {
        if (!path.isEmpty())
            files << path;
    }
    return files;
}

KnownHostsFiles KnownHostsFiles::standard()
{
    KnownHostsFiles files;
    // The data folder of the site file, by the same rule, but never the temporary folder the
    // site store falls back on: anyone may put a file there.
    files.ferrolink = QDir(XdgFolder::dataHome()).filePath(QStringLiteral("Ferrolink/known_hosts"));
    const QDir home(QDir::homePath());
    files.user = home.filePath(QStringLiteral(".ssh/known_hosts"));
    files.user2 = home.filePath(QStringLiteral(".ssh/known_hosts2"));
    QString systemFolder = qEnvironmentVariable("FERROLINK_SSH_SYSTEM_DIR");
    if (!QDir::isAbsolutePath(systemFolder))
        systemFolder = QStringLiteral("/etc/ssh");
    const QDir system(systemFolder);
    files.system = {system.filePath(QStringLiteral("ssh_known_hosts")), system.filePath(QStringLiteral("ssh_known_hosts2"))};
    return files;
}
