#include "FerrolinkKit/Backends/Sftp/SftpDownload.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"
#include "FerrolinkKit/Backends/Sftp/SftpFailure.h"
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransferCleanup.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"
#include "FerrolinkKit/DownloadLocation.h"
#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/RemotePath.h"
#include "OrvoLog/Log.h"

#include <QFile>
#include <QHash>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace {

QString errnoText(int error)
{
    return qt_error_string(error);
}

// Writes all of the bytes at offset (or at the current position when offset is negative);
// 0, or the error that stopped it.
int tryWriteAll(int fd, const char *data, qsizetype length, qint64 offset)
{
    while (length > 0) {
        const ssize_t n = offset >= 0 ? ::pwrite(fd, data, size_t(length), off_t(offset))
                                      : ::write(fd, data, size_t(length));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += n;
        length -= n;
        if (offset >= 0)
            offset += n;
    }
    return 0;
}

void writeAll(int fd, const char *data, qsizetype length, qint64 offset)
{
    if (const int error = tryWriteAll(fd, data, length, offset))
        throw TransferError::underlying(errnoText(error));
}

// Writes a large download's chunks on a thread of its own, so that the file system's time
// overlaps the network's instead of adding to it. At most mostPending bytes wait: a disk slower
// than the network holds the download back rather than filling memory. The first failed write
// ends all writing, and its error is raised by the next call. Destroying it stops it and waits
// for the write under way, so the descriptor can be closed right after.
class ChunkWriter {
public:
    static constexpr qsizetype mostPending = 8 * 1024 * 1024;

    explicit ChunkWriter(int fd) : m_fd(fd), m_thread([this] { run(); }) {}

    ~ChunkWriter()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    ChunkWriter(const ChunkWriter &) = delete;
    ChunkWriter &operator=(const ChunkWriter &) = delete;

    // Copies data: the caller's bytes may be reused once this returns.
    void write(const char *data, qsizetype length, qint64 offset)
    {
        QByteArray copy(data, length);
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_error != 0 || m_pendingBytes < mostPending; });
        throwIfFailed();
        const bool wasIdle = m_pending.empty();
        m_pendingBytes += length;
        m_pending.push_back({offset, std::move(copy)});
        lock.unlock();
        if (wasIdle)
            m_changed.notify_all();
    }

    // Returns once every chunk handed over is written.
    void finish()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_error != 0 || (m_pending.empty() && !m_writing); });
        throwIfFailed();
    }

private:
    struct Pending {
        qint64 offset;
        QByteArray data;
    };

    void throwIfFailed() const
    {
        if (m_error != 0)
            throw TransferError::underlying(errnoText(m_error));
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
            if (m_stopping)
                return;
            Pending next = std::move(m_pending.front());
            m_pending.pop_front();
            m_writing = true;
            lock.unlock();
            const int error = tryWriteAll(m_fd, next.data.constData(), next.data.size(), next.offset);
            lock.lock();
            m_writing = false;
            m_pendingBytes -= next.data.size();
            if (error != 0 && m_error == 0) {
                m_error = error;
                m_pending.clear();
            }
            m_changed.notify_all();
            if (m_error != 0) {
                m_changed.wait(lock, [this] { return m_stopping; });
                return;
            }
        }
    }

    const int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Pending> m_pending;
    qsizetype m_pendingBytes = 0;
    bool m_writing = false;
    bool m_stopping = false;
    int m_error = 0;
    std::thread m_thread; // last: started once everything it uses is there
};

void throwIfCancelled(const std::stop_token &stop)
{
    if (stop.stop_requested())
        throw TransferError::cancelled();
}

// Data of a READ reply; empty at end of file.
QByteArray readData(SftpClient &client, const SftpReply &reply, uint32_t asked)
{
    if (reply.isEof())
        return {};
    client.expectReply(reply, SftpProtocol::Data);
    if (reply.data.size() > qsizetype(asked))
        throw SftpTransportError(SftpTransportError::Kind::Malformed,
                                 QStringLiteral("the server sent more data than asked for"));
    return reply.data;
}

} // namespace

SftpDownload::SftpDownload(SftpClient &client, QString remotePath, QString destination, Progress progress)
    : m_client(client),
      m_remotePath(std::move(remotePath)),
      m_destination(std::move(destination)),
      m_progress(std::move(progress))
{
}

void SftpDownload::report(qint64 total)
{
    if (m_progress)
        m_progress(TransferProgress{m_fileName, m_written, total});
}

QString SftpDownload::run(std::stop_token stop, std::stop_token lifetime)
{
    m_fileName = RemotePath::lastComponent(m_remotePath);
    m_written = 0;

    QByteArray handle;
    try {
        handle = m_client.open(m_remotePath, SftpProtocol::OpenRead, SftpAttributes::none(), lifetime);
    } catch (...) {
        throw SftpFailure::translate(std::current_exception(), m_remotePath);
    }

    // The size decides the mode; without attributes the file is read until it ends.
    std::optional<SftpAttributes> attributes;
    {
        const uint32_t id = m_client.sendFstat(handle);
        try {
            const SftpReply reply = m_client.waitFor(id, lifetime);
            if (reply.type == SftpProtocol::Attrs)
                attributes = reply.attributes;
        } catch (const SftpTransportError &error) {
            m_client.abandon(id);
            throw SftpFailure::translate(std::current_exception(), m_remotePath);
        }
    }
    qint64 total = 0;
    if (attributes && attributes->size && *attributes->size <= uint64_t(std::numeric_limits<qint64>::max()))
        total = qint64(*attributes->size);

    auto closeRemote = [&] {
        try {
            m_client.close(handle, lifetime);
        } catch (const std::exception &) {
        }
    };

    // A staging file of our own under a free name: whatever already lies beside the
    // destination is the user's (or another download's) and is left alone.
    const DownloadLocation::Staging staging = DownloadLocation::createStagingFile(m_destination);
    const int fd = staging.fd;
    const QByteArray temporaryName = QFile::encodeName(staging.path);
    if (fd < 0) {
        closeRemote();
        throw TransferError::localWriteFailed(QUrl::fromLocalFile(staging.path),
                                              QStringLiteral("couldn't create the file"));
    }

    bool localOpen = true;
    try {
        if (total > 0)
            transferRanged(handle, fd, total, stop);
        else
            transferSequential(handle, fd, stop);
        // The descriptor is gone whatever close answers.
        localOpen = false;
        if (::close(fd) != 0)
            throw TransferError::underlying(errnoText(errno));
    } catch (...) {
        const TransferError error = SftpFailure::translate(std::current_exception(), m_remotePath);
        if (localOpen)
            ::close(fd);
        SftpTransferCleanup::abandonAndClose(m_client, handle, m_drainTimeout, lifetime);
        ::unlink(temporaryName.constData());
        throw error;
    }
    try {
        m_client.close(handle, lifetime);
    } catch (...) {
        const TransferError error = SftpFailure::translate(std::current_exception(), m_remotePath);
        SftpTransferCleanup::abandonAndClose(m_client, handle, m_drainTimeout, lifetime);
        ::unlink(temporaryName.constData());
        throw error;
    }

    // Into place, never over anything: what appeared at the destination since it was chosen is
    // the user's, and the copy takes the next free name beside it instead.
    const DownloadLocation::Placement placed = DownloadLocation::place(staging.path, m_destination, m_fileName);
    if (placed.error != 0) {
        ::unlink(temporaryName.constData());
        throw TransferError::localWriteFailed(QUrl::fromLocalFile(m_destination), errnoText(placed.error));
    }
    const QByteArray placedName = QFile::encodeName(placed.path);

    if (attributes && attributes->modificationTime) {
        timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = time_t(*attributes->modificationTime);
        times[1].tv_nsec = 0;
        ::utimensat(AT_FDCWD, placedName.constData(), times, 0);
    }

    report(total != 0 ? total : m_written);
    Log::shared().info(QStringLiteral("transmit"), QStringLiteral("Downloaded %1 \u2192 %2 (%3 bytes)")
                                                       .arg(RemoteName::readable(m_remotePath), placed.path)
                                                       .arg(m_written));
    return placed.path;
}

void SftpDownload::transferRanged(const QByteArray &handle, int fd, qint64 total, const std::stop_token &stop)
{
    // One chunk of the file; a short answer asks again for the rest of its range.
    struct Chunk {
        qint64 offset = 0;
        uint32_t length = 0;
        uint32_t have = 0;
    };
    QHash<uint32_t, Chunk> inFlight; // request id → chunk
    qint64 next = 0;
    int outstanding = 0;
    // A small file is written as it comes; a large one by a writer of its own.
    std::optional<ChunkWriter> writer;
    if (total >= offThreadWritesFrom)
        writer.emplace(fd);

    auto fill = [&] {
        while (next < total && outstanding < maxOutstanding) {
            Chunk chunk;
            chunk.offset = next;
            chunk.length = uint32_t(std::min<qint64>(total - next, chunkLength));
            inFlight.insert(m_client.sendRead(handle, uint64_t(chunk.offset), chunk.length), chunk);
            next += chunk.length;
            ++outstanding;
        }
    };

    fill();
    while (outstanding > 0) {
        // Its data is written out before the next call into the client.
        const SftpReply reply = m_client.nextReplyInPlace(stop);
        const auto it = inFlight.find(reply.id);
        if (it == inFlight.end())
            throw SftpTransportError(SftpTransportError::Kind::Malformed,
                                     QStringLiteral("SFTP reply to a read that was never asked for"));
        Chunk chunk = it.value();
        inFlight.erase(it);
        const QByteArray data = readData(m_client, reply, chunk.length - chunk.have);
        throwIfCancelled(stop);
        if (!data.isEmpty()) {
            if (writer)
                writer->write(data.constData(), data.size(), chunk.offset + chunk.have);
            else
                writeAll(fd, data.constData(), data.size(), chunk.offset + chunk.have);
            chunk.have += uint32_t(data.size());
        }
        if (!data.isEmpty() && chunk.have < chunk.length) {
            // Short, not at the end: the rest of the range is asked for again.
            inFlight.insert(m_client.sendRead(handle, uint64_t(chunk.offset + chunk.have), chunk.length - chunk.have),
                            chunk);
            continue;
        }
        --outstanding;
        m_written += chunk.have;
        report(total);
        fill();
    }
    if (writer)
        writer->finish();
}

void SftpDownload::transferSequential(const QByteArray &handle, int fd, const std::stop_token &stop)
{
    // Ends only on the server's end of file: a short read says nothing about the end (files
    // under /proc report no size and come in pieces).
    for (;;) {
        throwIfCancelled(stop);
        const uint32_t id = m_client.sendRead(handle, uint64_t(m_written), chunkLength);
        const QByteArray data = readData(m_client, m_client.waitFor(id, stop), chunkLength);
        if (data.isEmpty())
            return;
        writeAll(fd, data.constData(), data.size(), -1);
        m_written += data.size();
        report(0);
    }
}
