#include "FerrolinkKit/DownloadLocation.h"

#include "FerrolinkKit/RemoteName.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace DownloadLocation {

namespace {

// Destinations handed out and not yet released, by cleaned absolute path. The lock also makes
// the look-up and the reservation one step, so two threads never get the same free name.
struct Reservations {
    std::mutex mutex;
    QSet<QString> paths;
};

Reservations &reservations()
{
    static Reservations instance;
    return instance;
}

QString keyOf(const QString &path)
{
    return QDir::cleanPath(QDir(path).absolutePath());
}

// Anything at all at the path, a dangling symbolic link included.
bool occupied(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Bytes of a local name before numbering (" 1000" or a UUID) and staging ("-<UUID>.part").
constexpr qsizetype longestName = 170;

QString join(const QString &folder, const QString &name)
{
    return QDir(folder).filePath(name);
}

// The names uniqueURL() looks at, in its order: 1 the name itself, 2 to 1000 the numbered
// variants, then one with a UUID.
constexpr int lastNumbered = lastNumberedName;
constexpr int uuidCandidate = lastNumbered + 1;

QString candidate(const QString &folderPath, const QString &safe, int n)
{
    return join(folderPath, numberedName(safe, n));
}

// Whether name is one of candidate()'s names for safe.
bool isCandidateOf(const QString &name, const QString &safe)
{
    if (name == safe)
        return true;
    const NameParts parts = splitName(safe);
    const QString tail = parts.extension.isEmpty() ? QString() : u'.' + parts.extension;
    const qsizetype head = parts.base.size() + 1;
    if (name.size() <= head + tail.size() || !name.startsWith(parts.base + u' ') || !name.endsWith(tail))
        return false;
    const QString counter = name.mid(head, name.size() - head - tail.size());
    bool numeric = false;
    const int n = counter.toInt(&numeric);
    if (numeric && n >= 2 && n <= lastNumbered && counter == QString::number(n))
        return true;
    const QUuid uuid = QUuid::fromString(counter);
    return !uuid.isNull() && counter == uuid.toString(QUuid::WithoutBraces).toUpper();
}

// Moves from to to unless something is at to: 0, EEXIST when to is taken, or errno.
int moveWithoutReplacing(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    int error = errno;
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return error;
    // No such rename on this file system (NFS, some FUSE ones): a hard link fails on any name
    // that exists.
    if (::linkat(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), 0) == 0) {
        ::unlink(from.constData());
        return 0;
    }
    error = errno;
    if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS)
        return error;
    // No hard links either (FAT, exFAT): claim the name with an empty file of our own, then
    // replace that one.
    const int fd = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    ::close(fd);
    if (::rename(from.constData(), to.constData()) == 0)
        return 0;
    error = errno;
    ::unlink(to.constData());
    return error;
}

} // namespace

FolderError::FolderError(QString description)
    : m_description(std::move(description)), m_what(m_description.toUtf8())
{
}

QUrl defaultFolder()
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (path.isEmpty())
        throw FolderError(QStringLiteral("The Downloads folder couldn't be found."));
    if (!QDir().mkpath(path)) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        throw FolderError(QStringLiteral("The Downloads folder %1 couldn't be created: %2")
                              .arg(path, reason));
    }
    return QUrl::fromLocalFile(path);
}

QString safeFileName(const QString &name)
{
    // Control characters (a line feed, say) never make it into a local name.
    QString safe = name;
    for (QChar &c : safe) {
        if (RemoteName::isControl(c.unicode()))
            c = u'_';
    }
    // Bytes of the server's that are not UTF-8 become letters or U+FFFD.
    safe = RemoteName::readable(safe);
    safe.replace(u'/', u'_');
    if (safe.isEmpty() || safe == QLatin1String(".") || safe == QLatin1String(".."))
        return QStringLiteral("download");

    // A local name holds at most 255 bytes; a Latin-1 name can double in UTF-8, and a
    // numbered variant and a staging suffix still have to fit.
    if (safe.toUtf8().size() <= longestName)
        return safe;
    NameParts parts = splitName(safe);
    if (parts.extension.toUtf8().size() > longestName / 4)
        parts = {safe, {}};
    const QString tail = parts.extension.isEmpty() ? QString() : u'.' + parts.extension;
    const qsizetype room = longestName - tail.toUtf8().size() - 3; // "…" is 3 bytes
    // Whole characters of the base, as many as fit; readable() left no lone surrogates.
    qsizetype cut = 0;
    for (qsizetype used = 0; cut < parts.base.size();) {
        const char16_t u = parts.base[cut].unicode();
        const bool pair = QChar::isHighSurrogate(u) && cut + 1 < parts.base.size();
        const qsizetype bytes = pair ? 4 : u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        if (used + bytes > room)
            break;
        used += bytes;
        cut += pair ? 2 : 1;
    }
    return parts.base.left(cut) + QChar(0x2026) + tail;
}

QString numberedName(const QString &name, int n)
{
    if (n <= 1)
        return name;
    const NameParts parts = splitName(name);
    QString numbered = parts.base + u' '
        + (n > lastNumbered ? QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() : QString::number(n));
    if (!parts.extension.isEmpty())
        numbered += u'.' + parts.extension;
    return numbered;
}

NameParts splitName(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0 || dot == name.size() - 1)
        return {name, {}};
    return {name.left(dot), name.mid(dot + 1)};
}

QUrl uniqueURL(const QString &name, const QUrl &folder)
{
    const QString folderPath = folder.toLocalFile();
    const QString safe = safeFileName(name);

    Reservations &reserved = reservations();
    std::lock_guard lock(reserved.mutex);
    const auto take = [&](const QString &path) {
        reserved.paths.insert(keyOf(path));
        return QUrl::fromLocalFile(path);
    };
    const auto isFree = [&](const QString &path) {
        return !occupied(path) && !reserved.paths.contains(keyOf(path));
    };

    const QString first = candidate(folderPath, safe, 1);
    if (isFree(first))
        return take(first);

    for (int n = 2; n <= lastNumbered; ++n) {
        const QString path = candidate(folderPath, safe, n);
        if (isFree(path))
            return take(path);
    }
    return take(candidate(folderPath, safe, uuidCandidate));
}

QUrl destination(const QString &name)
{
    return uniqueURL(name, defaultFolder());
}

Staging createStagingFile(const QString &destination)
{
    Reservations &reserved = reservations();
    // Under the lock: uniqueURL() never hands out a name that is being made here.
    std::lock_guard lock(reserved.mutex);
    Staging staging;
    const auto attempt = [&](const QString &path) {
        staging.path = path;
        if (reserved.paths.contains(keyOf(path))) {
            staging.error = EEXIST;
            return false;
        }
        staging.fd = ::open(QFile::encodeName(path).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        staging.error = staging.fd < 0 ? errno : 0;
        return staging.fd >= 0;
    };
    if (attempt(destination + QStringLiteral(".part")))
        return staging;
    for (int n = 2; n <= 1000 && staging.error == EEXIST; ++n) {
        if (attempt(destination + u'-' + QString::number(n) + QStringLiteral(".part")))
            return staging;
    }
    if (staging.error == EEXIST)
        attempt(destination + u'-' + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                + QStringLiteral(".part"));
    return staging;
}

Placement place(const QString &staging, const QString &destination, const QString &name)
{
    const QByteArray from = QFile::encodeName(staging);
    const QFileInfo target(destination);
    const QString folderPath = target.path();
    const QString safe = safeFileName(name);
    const QString counted = isCandidateOf(target.fileName(), safe) ? safe : target.fileName();

    Reservations &reserved = reservations();
    // Under the lock: a name chosen here is never handed out by uniqueURL() at the same time.
    std::lock_guard lock(reserved.mutex);
    Placement placement;
    const auto attempt = [&](const QString &path) {
        placement.path = path;
        placement.error = moveWithoutReplacing(from, QFile::encodeName(path));
        return placement.error == 0;
    };
    // The destination is this download's own reservation.
    if (attempt(destination))
        return placement;
    const QString own = keyOf(destination);
    for (int n = 1; n <= uuidCandidate && placement.error == EEXIST; ++n) {
        const QString path = candidate(folderPath, counted, n);
        const QString key = keyOf(path);
        if (key == own || reserved.paths.contains(key))
            continue;
        if (attempt(path))
            return placement;
    }
    return placement;
}

void release(const QUrl &location)
{
    if (!location.isLocalFile())
        return;
    Reservations &reserved = reservations();
    std::lock_guard lock(reserved.mutex);
    reserved.paths.remove(keyOf(location.toLocalFile()));
}

bool isReserved(const QUrl &location)
{
    if (!location.isLocalFile())
        return false;
    Reservations &reserved = reservations();
    std::lock_guard lock(reserved.mutex);
    return reserved.paths.contains(keyOf(location.toLocalFile()));
}

} // namespace DownloadLocation
