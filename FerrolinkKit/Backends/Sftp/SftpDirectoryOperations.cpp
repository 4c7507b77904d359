#include "FerrolinkKit/Backends/Sftp/SftpDirectoryOperations.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"
#include "FerrolinkKit/Backends/Sftp/SftpFailure.h"
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/Backends/Sftp/SftpStatusError.h"
#include "FerrolinkKit/RemotePath.h"
#include "OrvoLog/Log.h"

#include <QCollator>
#include <QTimeZone>

#include <algorithm>
#include <limits>

namespace SftpDirectoryOperations {

namespace {

// A status reply names `statusPath`; everything else is `underlying` (a cancel included: these
// operations are not cancelled by the user, only by the session going away). A listing is
// the exception: its caller may leave it, and then it is `cancelled`.
[[noreturn]] void fail(std::exception_ptr failure, const QString &statusPath)
{
    TransferError error = SftpFailure::translate(failure, statusPath);
    if (error.kind() == TransferError::Kind::Cancelled)
        error = TransferError::underlying(QStringLiteral("The request was cancelled."));
    throw error;
}

RemoteFile::Kind kindOf(const std::optional<uint32_t> &permissions)
{
    if (!permissions)
        return RemoteFile::Kind::File;
    switch (*permissions & 0xF000u) {
    case 0xA000u:
        return RemoteFile::Kind::Symlink;
    case 0x8000u:
        return RemoteFile::Kind::File;
    case 0x4000u:
        return RemoteFile::Kind::Directory;
    default:
        return RemoteFile::Kind::Other;
    }
}

} // namespace

QString defaultDirectory(SftpClient &client, std::stop_token stop)
{
    try {
        return client.realpath(QStringLiteral("."), stop);
    } catch (const std::exception &error) {
        Log::shared().info(QStringLiteral("transmit"),
                           QStringLiteral("SftpClient::realpath(\".\") failed, falling back to /: %1")
                               .arg(QString::fromUtf8(error.what())));
        return RemotePath::root();
    }
}

RemoteFile makeRemoteFile(const QString &directory, const SftpDirEntry &entry)
{
    const SftpAttributes &a = entry.attributes;
    // Sizes beyond the signed range cannot be shown honestly; they count as unknown.
    qint64 size = 0;
    if (a.size && *a.size <= uint64_t(std::numeric_limits<qint64>::max()))
        size = qint64(*a.size);
    std::optional<QDateTime> modified;
    if (a.modificationTime)
        modified = QDateTime::fromSecsSinceEpoch(qint64(*a.modificationTime), QTimeZone::utc());
    std::optional<quint32> permissions;
    if (a.permissions)
        permissions = *a.permissions;
    return RemoteFile(entry.name, RemotePath::join(directory, entry.name), kindOf(a.permissions), size,
                      modified, permissions);
}

void sortListing(QList<RemoteFile> &files)
{
    // The C locale has no collation of its own (and no numeric mode): take English then.
    const QLocale system = QLocale::system();
    QCollator collator(system.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : system);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(files.begin(), files.end(), [&collator](const RemoteFile &a, const RemoteFile &b) {
        if (a.isDirectory() != b.isDirectory())
            return a.isDirectory();
        return collator.compare(a.name, b.name) < 0;
    });
}

QList<RemoteFile> list(SftpClient &client, const QString &path, std::stop_token stop)
{
    const QString directory = RemotePath::normalise(path);
    QList<QList<SftpDirEntry>> batches;
    try {
        batches = client.listDirectory(directory, stop);
    } catch (const SftpStatusError &error) {
        if (error.code() == SftpProtocol::Eof)
            return {};
        throw SftpFailure::translate(std::current_exception(), directory);
    } catch (...) {
        // A listing past the client's bound is `underlying` with its text; the browser logs
        // the failure once, as it does every failed listing.
        throw SftpFailure::translate(std::current_exception(), directory);
    }
    QList<RemoteFile> files;
    for (const QList<SftpDirEntry> &batch : batches) {
        for (const SftpDirEntry &entry : batch) {
            if (entry.name == QLatin1String(".") || entry.name == QLatin1String(".."))
                continue;
            files.append(makeRemoteFile(directory, entry));
        }
    }
    sortListing(files);
    return files;
}

void makeDirectory(SftpClient &client, const QString &path, std::stop_token stop)
{
    try {
        client.mkdir(RemotePath::normalise(path), SftpAttributes::none(), stop);
    } catch (...) {
        fail(std::current_exception(), path);
    }
}

void remove(SftpClient &client, const QString &path, bool isDirectory, std::stop_token stop)
{
    const QString normalised = RemotePath::normalise(path);
    try {
        if (isDirectory)
            client.rmdir(normalised, stop);
        else
            client.remove(normalised, stop);
    } catch (...) {
        fail(std::current_exception(), normalised);
    }
}

void rename(SftpClient &client, const QString &from, const QString &to, std::stop_token stop)
{
    try {
        client.rename(RemotePath::normalise(from), RemotePath::normalise(to), stop);
    } catch (...) {
        fail(std::current_exception(), from);
    }
}

} // namespace SftpDirectoryOperations
