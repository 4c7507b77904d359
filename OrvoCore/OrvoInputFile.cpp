/*
 * Reads one regular file into memory in stages: check the path, open it, check the descriptor,
 * check the size, then read until end of file. Failing exits go through one lambda that records
 * the reason and leaves the bytes absent, which makes ok() false. Exits after a successful open
 * close the descriptor first.
 */
#include "OrvoCore/OrvoInputFile.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

OrvoInputFile OrvoInputFile::read(const QString &path, qint64 limit)
{
    OrvoInputFile result;
    const auto fail = [&result](Failure failure, QString reason) {
        result.m_failure = failure;
        result.m_reason = std::move(reason);
        return result;
    };
    const QByteArray name = QFile::encodeName(path);
    const QString notRegular = QStringLiteral("It isn't a regular file.");
    struct stat info {};
    if (name.isEmpty() || ::stat(name.constData(), &info) != 0)
        return fail(Failure::NotRegular, name.isEmpty() ? notRegular : systemText(errno));
    if (!S_ISREG(info.st_mode))
        return fail(Failure::NotRegular, notRegular);
    // Non-blocking, and checked again on the descriptor: the name may have been swapped for a
    // pipe since.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail(Failure::CannotOpen, systemText(errno));
    const auto closeFd = [fd] { ::close(fd); };
    // From here info describes the opened file, so the size tests below don't rest on the earlier
    // look at the path.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        closeFd();
        return fail(Failure::NotRegular, notRegular);
    }
    const QString tooLarge = QStringLiteral("The file is larger than %1 MiB.").arg(limit / (1024 * 1024));
    if (info.st_size > limit) {
        closeFd();
        return fail(Failure::TooLarge, tooLarge);
    }
    // Bounded by one byte more than the limit, against a file that grows meanwhile.
    QByteArray bytes(qsizetype(info.st_size < limit ? info.st_size + 1 : limit + 1), Qt::Uninitialized);
    qsizetype done = 0;
    for (;;) {
        // A full buffer means the limit was passed or the file grew. A file of 10 bytes starts
        // with 11, so the spare byte lets the next read report the end without growing the buffer.
        if (done == bytes.size()) {
            if (done > limit) {
                closeFd();
                return fail(Failure::TooLarge, tooLarge);
            }
            bytes.resize(std::min<qsizetype>(bytes.size() * 2, qsizetype(limit + 1)));
        }
        const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
        // A signal interrupted the call before it read anything, so the same read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Kept before closing, since close may overwrite errno.
            const int error = errno;
            closeFd();
            return fail(Failure::ReadFailed, systemText(error));
        }
        if (n == 0)
            break;
        done += n;
    }
    closeFd();
    // Cuts off the uninitialised tail that no read filled.
    bytes.truncate(done);
    result.m_bytes = std::move(bytes);
    return result;
}
