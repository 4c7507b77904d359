/*
 * Creates folders level by level and checks their type, owner and mode through POSIX calls. make()
 * accepts a symbolic link to a folder because isFolder() uses stat(), whereas the privacy checks
 * use lstat(), which looks at the link itself. makePrivate() runs make(), tightens the mode, then
 * lets isPrivate() decide.
 */
#include "Platform/Files/PrivateFolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateFolder {

namespace {

bool isFolder(const QByteArray &path)
{
    struct stat info {};
    return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

bool make(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    if (isFolder(QFile::encodeName(clean)))
        return true;
    // Top down, so each level we make is 0700 whatever the umask says.
    qsizetype from = 1;
    // Starting at 1 skips the root slash: "/a/b" gives the levels "/a" and "/a/b", then from is 5,
    // past the size of 4.
    while (from <= clean.size()) {
        qsizetype slash = clean.indexOf(QLatin1Char('/'), from);
        if (slash < 0)
            slash = clean.size();
        const QByteArray level = QFile::encodeName(clean.left(slash));
        // EEXIST is no failure by itself: the level may be an older folder or one another process
        // has just made.
        if (::mkdir(level.constData(), 0700) == 0) {
            ::chmod(level.constData(), 0700);
        } else if (errno != EEXIST) {
            return false;
        } else if (!isFolder(level)) {
            // Something else stands where a folder should be.
            errno = ENOTDIR;
            return false;
        }
        from = slash + 1;
    }
    return isFolder(QFile::encodeName(clean));
}

bool isPrivate(const QString &path)
{
    struct stat info {};
    const QByteArray name = QFile::encodeName(path);
    return !path.isEmpty() && ::lstat(name.constData(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

bool makePrivate(const QString &path)
{
    if (!make(path))
        return false;
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    // The mask only removes bits: 0755 becomes 0700, while 0500 is left alone.
    if ((info.st_mode & 077) != 0 && ::chmod(name.constData(), info.st_mode & 0700) != 0)
        return false;
    return isPrivate(path);
}

} // namespace PrivateFolder
