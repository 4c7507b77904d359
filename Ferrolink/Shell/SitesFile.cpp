#include "Ferrolink/Shell/SitesFile.h"

#include "Ferrolink/Shell/SitesFileError.h"
#include "FerrolinkKit/SiteDocument.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>

#include <cerrno>
#include <utility>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Closes a descriptor on every path.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

[[noreturn]] void failExport(const QString &path, const QString &reason)
{
    throw SitesFileError(SitesFileError::Operation::TemporaryExport, path, reason);
}

// A folder that only this user may enter: ours, a real folder (not a link), no rights for group
// or others.
bool isPrivateFolder(const struct stat &info)
{
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

bool isPrivateFolderPath(const QString &path)
{
    struct stat info {};
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &info) == 0 && isPrivateFolder(info);
}

// Opens a folder inside parentFd without following a link there; -1 with errno otherwise.
int openFolderAt(int parentFd, const QByteArray &name)
{
    return ::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes (or opens) the private folder name inside parentFd and checks what was opened.
int openPrivateFolderAt(int parentFd, const QString &path, const QByteArray &name)
{
    if (::mkdirat(parentFd, name.constData(), 0700) != 0 && errno != EEXIST)
        failExport(path, systemReason(errno));
    Fd fd(openFolderAt(parentFd, name));
    if (!fd.valid()) {
        failExport(path, errno == ELOOP || errno == ENOTDIR
                             ? QStringLiteral("The folder is a link or not a folder; it is not used.")
                             : systemReason(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        failExport(path, systemReason(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        failExport(path, QStringLiteral("The folder belongs to someone else; it is not used."));
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        failExport(path, systemReason(errno));
    return fd.release();
}

// Removes everything inside the open folder dirFd, never following a link; false on the first
// entry that cannot be removed.
bool removeContents(int dirFd)
{
    const int listFd = ::dup(dirFd);
    if (listFd < 0)
        return false;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    bool ok = true;
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names << name;
    }
    ::closedir(dir);
    for (const QByteArray &name : std::as_const(names)) {
        struct stat info {};
        if (::fstatat(dirFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            Fd child(openFolderAt(dirFd, name));
            if (!child.valid() || !removeContents(child.get())
                || ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) != 0)
                ok = false;
        } else if (::unlinkat(dirFd, name.constData(), 0) != 0) {
            ok = false;
        }
    }
    return ok;
}

// The private folder a process made in the temporary folder, removed with what is in it when the
// process ends: exports still open then are of no use to anyone.
class MadeRoot {
public:
    ~MadeRoot() { remove(); }
    const QString &path() const { return m_path; }
    void set(QString path)
    {
        remove();
        m_path = std::move(path);
    }

private:
    void remove()
    {
        if (m_path.isEmpty())
            return;
        const QByteArray path = QFile::encodeName(std::exchange(m_path, QString()));
        // Only what is still our own private folder there; a link is not followed.
        Fd fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (fd.valid() && ::fstat(fd.get(), &info) == 0 && isPrivateFolder(info) && removeContents(fd.get()))
            ::rmdir(path.constData());
    }

    QString m_path;
};

} // namespace

QStringList SitesFile::readableNameFilters()
{
    return {QStringLiteral("Ferrolink Sites (*.") + SiteDocument::fileExtension + QLatin1Char(')'),
            QStringLiteral("JSON Files (*.json)")};
}

QStringList SitesFile::writableNameFilters()
{
    return {readableNameFilters().first()};
}

SitesFile SitesFile::read(const QString &path)
{
    return SitesFile{SiteDocument::decode(readData(path))};
}

QByteArray SitesFile::readData(const QString &path)
{
    using SiteDocument::DocumentError;
    // Non-blocking, so that opening a pipe does not wait for a writer; the checks below run on
    // what was opened, so nothing can be swapped in between.
    Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
        throw SitesFileError(SitesFileError::Operation::Read, path, systemReason(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw SitesFileError(SitesFileError::Operation::Read, path, systemReason(errno));
    if (!S_ISREG(info.st_mode))
        throw DocumentError(DocumentError::Kind::UnrecognizedFormat);
    if (info.st_size > maximumSize)
        throw SitesFileError::tooLarge(path);

    // Reads at most one byte past the limit, so that a file that grows meanwhile is refused too.
    QByteArray data;
    data.resize(qsizetype(std::min<qint64>(info.st_size, maximumSize) + 1));
    qsizetype filled = 0;
    for (;;) {
        if (filled == data.size()) {
            if (data.size() > maximumSize)
                throw SitesFileError::tooLarge(path);
            data.resize(std::min<qsizetype>(data.size() * 2, maximumSize + 1));
        }
        const ssize_t n = ::read(fd.get(), data.data() + filled, size_t(data.size() - filled));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw SitesFileError(SitesFileError::Operation::Read, path, systemReason(errno));
        }
        if (n == 0)
            break;
        filled += n;
    }
    data.truncate(filled);
    return data;
}

void SitesFile::write(const QString &path) const
{
    const QByteArray bytes = SiteDocument::encode(sites);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw SitesFileError(SitesFileError::Operation::Write, path, file.errorString());
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw SitesFileError(SitesFileError::Operation::Write, path, reason);
    }
    if (!file.commit())
        throw SitesFileError(SitesFileError::Operation::Write, path, file.errorString());
}

QString SitesFile::privateTemporaryRoot()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && isPrivateFolderPath(runtime))
        return QDir::cleanPath(runtime);

    // Made once; made again should it be gone or changed. Removed when the process ends.
    static MadeRoot made;
    if (!isPrivateFolderPath(made.path())) {
        QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/ferrolink-XXXXXX"));
        made.set(::mkdtemp(pattern.data()) ? QFile::decodeName(pattern) : QString());
    }
    return made.path();
}

QString SitesFile::temporaryExportsFolder()
{
    const QString root = privateTemporaryRoot();
    return root.isEmpty() ? QString() : root + QStringLiteral("/SiteExports");
}

QString SitesFile::writeTemporaryExport(const QList<TransferSite> &sites)
{
    // Encoded before anything is made on disk.
    const QByteArray bytes = SiteDocument::encode(sites);

    const QString root = privateTemporaryRoot();
    if (root.isEmpty())
        failExport(QDir::tempPath(), QStringLiteral("No private temporary folder could be made."));
    Fd rootFd(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd.valid())
        failExport(root, systemReason(errno));
    const QString exportsPath = root + QStringLiteral("/SiteExports");
    Fd exportsFd(openPrivateFolderAt(rootFd.get(), exportsPath, QByteArrayLiteral("SiteExports")));

    const QString folderName = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QByteArray folderBytes = QFile::encodeName(folderName);
    const QString folderPath = exportsPath + QLatin1Char('/') + folderName;
    if (::mkdirat(exportsFd.get(), folderBytes.constData(), 0700) != 0)
        failExport(folderPath, systemReason(errno));
    Fd folderFd(openFolderAt(exportsFd.get(), folderBytes));
    auto giveUp = [&](const QString &reason) {
        if (folderFd.valid())
            removeContents(folderFd.get());
        ::unlinkat(exportsFd.get(), folderBytes.constData(), AT_REMOVEDIR);
        failExport(folderPath, reason);
    };
    if (!folderFd.valid())
        giveUp(systemReason(errno));

    const QString fileName = SiteDocument::suggestedFilename(sites);
    const QByteArray fileBytes = QFile::encodeName(fileName);
    const QByteArray partBytes = QByteArrayLiteral(".part-") + fileBytes;
    {
        Fd file(::openat(folderFd.get(), partBytes.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
        if (!file.valid())
            giveUp(systemReason(errno));
        qsizetype written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(file.get(), bytes.constData() + written, size_t(bytes.size() - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                giveUp(systemReason(errno));
            written += n;
        }
        if (::fsync(file.get()) != 0)
            giveUp(systemReason(errno));
    }
    if (::renameat(folderFd.get(), partBytes.constData(), folderFd.get(), fileBytes.constData()) != 0)
        giveUp(systemReason(errno));
    return folderPath + QLatin1Char('/') + fileName;
}

bool SitesFile::removeTemporaryExport(const QString &documentPath)
{
    const QString exportsPath = temporaryExportsFolder();
    const QFileInfo document(documentPath);
    const QString folderPath = QDir::cleanPath(document.path());
    const QString folderName = QFileInfo(folderPath).fileName();
    // Only a folder directly inside the exports folder, named by its path as given: nothing is
    // resolved, so a link on the way is refused below instead of being followed.
    if (exportsPath.isEmpty() || QFileInfo(folderPath).path() != exportsPath || folderName.isEmpty()
        || folderName == QStringLiteral("..") || folderName == QStringLiteral("."))
        return false;

    Fd exportsFd(::open(QFile::encodeName(exportsPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!exportsFd.valid() || ::fstat(exportsFd.get(), &info) != 0 || !isPrivateFolder(info))
        return false;
    const QByteArray nameBytes = QFile::encodeName(folderName);
    Fd folderFd(openFolderAt(exportsFd.get(), nameBytes));
    if (!folderFd.valid() || ::fstat(folderFd.get(), &info) != 0 || info.st_uid != ::geteuid())
        return false;
    if (!removeContents(folderFd.get()))
        return false;
    return ::unlinkat(exportsFd.get(), nameBytes.constData(), AT_REMOVEDIR) == 0;
}
