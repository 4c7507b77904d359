#include "OrvoNearcast/NearcastReceiver/ReceiveSession.h"

#include "OrvoNearcast/FileMove.h"
#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/NearcastReceiver/BodyPace.h"
#include "OrvoNearcast/Sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

namespace {

[[noreturn]] void throwSystemError(int error, const char *what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// The staging file of one upload: removed when it goes out of scope unless it was moved into
// place, so no failure can leave it behind.
class StagingFile {
public:
    explicit StagingFile(const QString &path) : m_path(path), m_encoded(QFile::encodeName(path))
    {
        m_fd = ::open(m_encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd < 0)
            throw NearcastError::internalFailure(QStringLiteral("Could not create a staging file."));
    }
    ~StagingFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_placed)
            ::unlink(m_encoded.constData());
    }
    StagingFile(const StagingFile &) = delete;
    StagingFile &operator=(const StagingFile &) = delete;

    const QString &path() const { return m_path; }

    void write(const char *data, qsizetype size)
    {
        while (size > 0) {
            const ssize_t written = ::write(m_fd, data, size_t(size));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                throwSystemError(errno, "Could not write the received file");
            }
            data += written;
            size -= written;
        }
    }

    // On disk before it gets its final name: a file in the receive folder is never a torn one.
    void finish()
    {
        if (::fdatasync(m_fd) != 0 && errno != EINVAL && errno != EROFS)
            throwSystemError(errno, "Could not write the received file");
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0 && errno != EINTR)
            throwSystemError(errno, "Could not close the received file");
    }

    void markPlaced() { m_placed = true; }

private:
    QString m_path;
    QByteArray m_encoded;
    int m_fd = -1;
    bool m_placed = false;
};

constexpr qsizetype bodyChunk = 4 * ConnectionIO::maximumChunk;
// More than the hashing thread may hold at once (ConcurrentSha256's eight waiting, one being
// hashed), so that one is always free again.
constexpr std::size_t pieceBuffers = 10;

} // namespace

QStringList ReceiveSession::hexDigest(const QByteArray &digest)
{
    QStringList texts;
    texts.reserve(digest.size());
    for (const char byte : digest)
        texts.append(QStringLiteral("%1").arg(uint(static_cast<unsigned char>(byte)), 2, 16, QLatin1Char('0')));
    return texts;
}

QByteArray ReceiveSession::readBody(qint64 count, const QByteArray &buffered)
{
    QByteArray body = buffered.left(qsizetype(count));
    dropAfterRequest(buffered.size() - body.size());
    m_progress->enter(ConnectionProgress::Stage::body);
    m_progress->bodyReceived(body.size());
    BodyPace pace(m_limits);
    while (body.size() < count) {
        const ConnectionIO::Chunk chunk =
            Nearcast::withTimeout(m_limits.read, [this](Nearcast::Deadline deadline) { return readChunk(deadline); });
        if (chunk.data) {
            body.append(*chunk.data);
            m_bodyTaken += chunk.data->size();
            pace.received(chunk.data->size());
            m_progress->bodyReceived(chunk.data->size());
        }
        if (chunk.isComplete && body.size() < count)
            throw NearcastError::truncated();
    }
    dropAfterRequest(body.size() - count);
    body.truncate(qsizetype(count));
    m_progress->enter(ConnectionProgress::Stage::working);
    return body;
}

ReceiveSession::WrittenFile ReceiveSession::receiveBody(qint64 contentLength, const QByteArray &buffered,
                                                        const std::optional<QString> &expectedChecksum,
                                                        const QString &folder, const QString &requestedName)
{
    const QString stagingFolder = QDir(folder).filePath(QStringLiteral(".incoming"));
    {
        const std::filesystem::path path(QFile::encodeName(stagingFolder).toStdString());
        std::error_code error;
        std::filesystem::create_directories(path, error);
        if (error)
            throw std::filesystem::filesystem_error("Could not create the staging folder", path, error);
    }

    StagingFile staging(QDir(stagingFolder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()));
    // Only a body that comes with a checksum is hashed, on a thread beside this one.
    std::optional<ConcurrentSha256> hasher;
    if (expectedChecksum)
        hasher.emplace();
    qint64 remaining = contentLength;
    const auto take = [&](const QByteArray &bytes) {
        const qsizetype used = qsizetype(qMin<qint64>(remaining, bytes.size()));
        dropAfterRequest(bytes.size() - used);
        if (used <= 0)
            return;
        staging.write(bytes.constData(), used);
        if (hasher)
            hasher->addData(used == bytes.size() ? bytes : bytes.left(used));
        remaining -= used;
    };

    m_progress->enter(ConnectionProgress::Stage::body);
    take(buffered);
    m_progress->bodyReceived(buffered.size());
    BodyPace pace(m_limits);
    // The reads go round a few buffers, each used again once the hashing thread is done with it:
    // a body costs no allocation (and no fresh pages) per read.
    std::array<QByteArray, pieceBuffers> pieces;
    std::size_t next = 0;
    while (remaining > 0) {
        QByteArray *piece = nullptr;
        for (std::size_t tried = 0; tried < pieces.size() && !piece; ++tried) {
            QByteArray &candidate = pieces[(next + tried) % pieces.size()];
            if (candidate.isNull() || candidate.isDetached())
                piece = &candidate;
        }
        next = (next + 1) % pieces.size();
        QByteArray spare;
        if (!piece)
            piece = &spare; // every buffer still waits to be hashed (it cannot, but a new one will do)
        // Larger reads than for heads: a fast sender's body then costs a quarter of the calls.
        piece->resize(bodyChunk);
        const qsizetype got = Nearcast::withTimeout(m_limits.read, [&](Nearcast::Deadline deadline) {
            return m_connection->receiveInto(piece->data(), bodyChunk, deadline);
        });
        if (got == 0)
            break;
        piece->resize(got);
        m_bodyTaken += got;
        take(*piece);
        pace.received(got);
        m_progress->bodyReceived(got);
    }
    if (remaining > 0)
        throw NearcastError::truncated();
    m_progress->enter(ConnectionProgress::Stage::working);
    if (hasher && hexDigest(hasher->result()).join(QString()) != *expectedChecksum)
        throw NearcastError::checksumMismatch();
    staging.finish();

    QString finalPath;
    try {
        finalPath = FileMove::moveNoReplace(staging.path(), folder, requestedName);
    } catch (const std::exception &) {
        throw NearcastError::internalFailure(QStringLiteral("Could not move the received file into place."));
    }
    staging.markPlaced();
    return WrittenFile{QUrl::fromLocalFile(finalPath), QFileInfo(finalPath).fileName()};
}
