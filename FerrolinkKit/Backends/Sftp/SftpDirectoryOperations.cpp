#include "FerrolinkKit/Backends/Sftp/SftpDirectoryOperations.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"
#include "FerrolinkKit/Backends/Sftp/SftpFailure.h"
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/Backends/Sftp/SftpStatusError.h"
#include "FerrolinkKit/RemotePath.h"
#include "FerrolinkKit/TransferError.h"
#include "OrvoLog/Log.h"

#include <QCollator>
#include <QTimeZone>

#include <malloc.h>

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

// The entries of one listing as RemoteFiles, with an honest count of the heap they hold:
// names, paths and the list's array at its capacity. Growing the array holds the old and
// the new one at once, and the sort at the end a scratch copy of half the entries; both are
// counted before they happen, so the listing's peak stays within its bound.
class Listing {
public:
    Listing(QString directory, qint64 limit) : m_directory(std::move(directory)), m_limit(limit) {}

    qint64 add(QList<SftpDirEntry> &&batch)
    {
        for (const SftpDirEntry &entry : std::as_const(batch)) {
            if (entry.name == QLatin1String(".") || entry.name == QLatin1String(".."))
                continue;
            RemoteFile file = makeRemoteFile(m_directory, entry);
            // The name is shared with the entry, which goes with its batch.
            const qint64 strings = SftpClient::heldBytes(file.name) + SftpClient::heldBytes(file.path);
            if (m_files.size() == m_files.capacity())
                grow(strings);
            refuseBeyond(m_held + strings + sortScratch(m_files.size() + 1));
            m_files.append(std::move(file));
            m_held += strings;
        }
        return m_held;
    }

    qint64 peak() const { return m_peak; }
    QList<RemoteFile> take()
    {
        m_held = 0;
        return std::exchange(m_files, {});
    }

private:
    static constexpr qint64 slot = qint64(sizeof(RemoteFile));

    static qint64 sortScratch(qsizetype count) { return (count + 1) / 2 * slot + SftpClient::allocationOverhead; }

    void refuseBeyond(qint64 bytes)
    {
        if (bytes > m_limit)
            SftpClient::throwListingTooLarge();
        m_peak = std::max(m_peak, bytes);
    }

    void grow(qint64 next)
    {
        const qsizetype capacity = m_files.capacity();
        const qint64 others = m_held - arrayBytes(capacity);
        qsizetype wanted = std::max<qsizetype>(1024, capacity * 2);
        // Near the bound the array grows by less, for as long as that still fits.
        while (wanted > capacity + 1
               && others + arrayBytes(capacity) + arrayBytes(wanted) + next + sortScratch(capacity + 1) > m_limit)
            wanted = capacity + (wanted - capacity) / 2;
        refuseBeyond(others + arrayBytes(capacity) + arrayBytes(wanted) + next + sortScratch(capacity + 1));
        m_files.reserve(wanted);
        m_held = others + arrayBytes(m_files.capacity());
    }

    static qint64 arrayBytes(qsizetype capacity)
    {
        return capacity == 0 ? 0 : capacity * slot + SftpClient::allocationOverhead;
    }

    QString m_directory;
    qint64 m_limit;
    QList<RemoteFile> m_files;
    qint64 m_held = 0;
    qint64 m_peak = 0;
};

// Freed heap goes back to the system: after a large listing that failed nothing else
// would ask for it soon, and it would stay the process's.
void giveBackMemory(qint64 held)
{
    if (held > 64 * 1024 * 1024)
        ::malloc_trim(0);
}

} // namespace

QString defaultDirectory(SftpClient &client, std::stop_token stop)
{
    try {
        return client.realpath(QStringLiteral("."), stop);
    } catch (const std::exception &error) {
        // Stopped: the caller wants no folder at all, not even the fallback.
        if (stop.stop_requested())
            throw TransferError::cancelled();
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
        // Qt::UTC rather than a UTC time zone: Qt 6.4 then keeps the date inside the value, where a
        // zone would cost a heap block per entry.
        modified = QDateTime::fromSecsSinceEpoch(qint64(*a.modificationTime), Qt::UTC);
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
    QList<RemoteFile> files;
    qint64 peak = 0;
    try {
        Listing listing(directory, client.listingLimits().bytes);
        try {
            client.listDirectory(
                directory, [&listing](QList<SftpDirEntry> &&batch) { return listing.add(std::move(batch)); }, stop);
        } catch (...) {
            peak = listing.peak();
            throw;
        }
        files = listing.take();
    } catch (const SftpStatusError &error) {
        giveBackMemory(peak);
        if (error.code() == SftpProtocol::Eof)
            return {};
        throw SftpFailure::translate(std::current_exception(), directory);
    } catch (...) {
        // A listing past the client's bound is `underlying` with its text; the browser logs
        // the failure once, as it does every failed listing.
        giveBackMemory(peak);
        throw SftpFailure::translate(std::current_exception(), directory);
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
