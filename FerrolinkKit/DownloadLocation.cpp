#include "FerrolinkKit/DownloadLocation.h"

#include "FerrolinkKit/RemoteName.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>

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

    const QString first = join(folderPath, safe);
    if (isFree(first))
        return take(first);

    const NameParts parts = splitName(safe);
    const auto variant = [&](const QString &counter) {
        QString candidate = parts.base + u' ' + counter;
        if (!parts.extension.isEmpty())
            candidate += u'.' + parts.extension;
        return join(folderPath, candidate);
    };
    for (int n = 2; n <= 1000; ++n) {
        const QString candidate = variant(QString::number(n));
        if (isFree(candidate))
            return take(candidate);
    }
    return take(variant(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()));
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
