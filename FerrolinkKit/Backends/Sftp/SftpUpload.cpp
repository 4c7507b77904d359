#include "FerrolinkKit/Backends/Sftp/SftpUpload.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"
#include "FerrolinkKit/Backends/Sftp/SftpFailure.h"
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/Backends/Sftp/SftpStatusError.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransferCleanup.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"
#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/RemotePath.h"
#include "OrvoLog/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Up to length bytes from the current position; fewer only at the end of the file.
qsizetype readChunk(int fd, char *out, qsizetype length)
{
    qsizetype got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, out + got, size_t(length - got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw TransferError::underlying(qt_error_string(errno));
        }
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

void throwIfCancelled(const std::stop_token &stop)
{
    if (stop.stop_requested())
        throw TransferError::cancelled();
}

} // namespace

SftpUpload::SftpUpload(SftpClient &client, QUrl localURL, QString remotePath, Progress progress,
                       ExistingTarget existing)
    : m_client(client),
      m_localURL(std::move(localURL)),
      m_remotePath(std::move(remotePath)),
      m_progress(std::move(progress)),
      m_existing(existing)
{
}

QString SftpUpload::run(std::stop_token stop, std::stop_token lifetime)
{
    m_fileName = RemotePath::lastComponent(m_remotePath);
    const QString localPath = m_localURL.toLocalFile();
    const QString localName = QFileInfo(localPath).fileName();
    const QByteArray localName8 = QFile::encodeName(localPath);

    // A link that leads nowhere is a missing file, as it is to every other program.
    struct stat info {};
    if (::stat(localName8.constData(), &info) != 0)
        throw TransferError::localFileNotFound(m_localURL);
    const qint64 total = qint64(info.st_size);
    std::optional<uint32_t> modified;
    if (info.st_mtim.tv_sec >= 0 && info.st_mtim.tv_sec <= time_t(UINT32_MAX))
        modified = uint32_t(info.st_mtim.tv_sec);

    // Non-blocking, so a pipe without a writer can't hold the session's thread in open().
    const int fd = ::open(localName8.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw TransferError::underlying(QStringLiteral("Couldn't read %1: %2").arg(localName, qt_error_string(errno)));
    struct LocalFile {
        int fd;
        ~LocalFile() { ::close(fd); }
    } local{fd};
    // A pipe, device or socket has no end to reach (/dev/zero would upload forever).
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && !S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode))
        throw TransferError::underlying(QStringLiteral("Couldn't read %1: It isn't a regular file.").arg(localName));

    QString temporary;
    QByteArray handle;
    try {
        handle = openStaging(temporary, lifetime);
    } catch (...) {
        throw SftpFailure::translate(std::current_exception(), m_remotePath);
    }

    try {
        send(handle, fd, total, stop);
        m_client.close(handle, lifetime);
    } catch (...) {
        const TransferError error = SftpFailure::translate(std::current_exception(), m_remotePath);
        SftpTransferCleanup::abandonAndClose(m_client, handle, m_drainTimeout, lifetime);
        if (m_client.isUsable()) {
            try {
                m_client.remove(temporary, lifetime);
            } catch (const std::exception &) {
            }
        }
        throw error;
    }

    if (modified) {
        SftpAttributes times;
        times.accessTime = *modified;
        times.modificationTime = *modified;
        try {
            m_client.setstat(temporary, times, lifetime);
        } catch (const SftpStatusError &) {
            // The file is complete; a server that won't set times keeps its own.
        } catch (...) {
            throw SftpFailure::translate(std::current_exception(), m_remotePath);
        }
    }

    // Past the last cancellation point: once sent, the file is put in place.
    moveIntoPlace(temporary, lifetime);
    Log::shared().info(QStringLiteral("transmit"),
                       QStringLiteral("Uploaded %1 \u2192 %2 (%3 bytes)").arg(localName, RemoteName::readable(m_remotePath)).arg(total));
    return m_remotePath;
}

QByteArray SftpUpload::openStaging(QString &temporary, const std::stop_token &stop)
{
    for (int n = 1;; ++n) {
        temporary = n == 1 ? m_remotePath + QStringLiteral(".temp")
            : n <= lastNumberedStaging
            ? m_remotePath + u'-' + QString::number(n) + QStringLiteral(".temp")
            : m_remotePath + u'-' + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".temp");
        try {
            // Made here or not at all: a file or folder of that name is someone else's.
            return m_client.open(temporary,
                                 SftpProtocol::OpenWrite | SftpProtocol::OpenCreate | SftpProtocol::OpenExclusive,
                                 SftpAttributes::none(), stop);
        } catch (const SftpStatusError &error) {
            // Servers answer a name in use with a plain failure (OpenSSH) or "already exists";
            // only a name that is really there is passed over.
            if (n > lastNumberedStaging
                || (error.code() != SftpProtocol::Failure && error.code() != SftpProtocol::FileAlreadyExists))
                throw;
            bool taken = false;
            try {
                m_client.lstat(temporary, stop);
                taken = true;
            } catch (const SftpStatusError &) {
            }
            if (!taken)
                throw;
        }
    }
}

void SftpUpload::send(const QByteArray &handle, int fd, qint64 total, const std::stop_token &stop)
{
    QHash<uint32_t, qsizetype> inFlight; // request id → bytes written by it
    QByteArray buffer(chunkLength, Qt::Uninitialized);
    uint64_t offset = 0;
    qint64 sent = 0;

    auto consumeOne = [&] {
        const SftpReply reply = m_client.nextReply(stop);
        const auto it = inFlight.find(reply.id);
        if (it == inFlight.end())
            throw SftpTransportError(SftpTransportError::Kind::Malformed,
                                     QStringLiteral("SFTP reply to a write that was never sent"));
        const qsizetype count = it.value();
        inFlight.erase(it);
        m_client.expectReply(reply, SftpProtocol::Status);
        sent += count;
        if (m_progress)
            m_progress(TransferProgress{m_fileName, sent, total});
    };

    throwIfCancelled(stop);
    for (;;) {
        const qsizetype n = readChunk(fd, buffer.data(), chunkLength);
        if (n == 0)
            break;
        inFlight.insert(m_client.sendWrite(handle, offset, buffer.constData(), n), n);
        offset += uint64_t(n);
        m_client.flush(stop);
        if (inFlight.size() >= maxOutstanding)
            consumeOne();
        throwIfCancelled(stop);
    }
    while (!inFlight.isEmpty())
        consumeOne();
}

void SftpUpload::moveIntoPlace(const QString &temporary, const std::stop_token &stop)
{
    try {
        if (m_client.supportsPosixRename()) {
            // Replaces an existing target in one step: it is never missing, never half there.
            m_client.posixRename(temporary, m_remotePath, stop);
            return;
        }
        try {
            m_client.rename(temporary, m_remotePath, stop);
            return;
        } catch (const SftpStatusError &) {
            // SFTP version 3 renames never replace; make room only when something is there.
            bool targetExists = false;
            try {
                m_client.lstat(m_remotePath, stop);
                targetExists = true;
            } catch (const SftpStatusError &) {
            }
            if (!targetExists)
                throw;
        }
        try {
            m_client.remove(m_remotePath, stop);
        } catch (const SftpStatusError &) {
        }
        m_client.rename(temporary, m_remotePath, stop);
    } catch (...) {
        throw SftpFailure::translate(std::current_exception(), m_remotePath);
    }
}
