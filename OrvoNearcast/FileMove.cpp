/*
 * Renames a file to the first free name in a folder, leaving it to the kernel, not to an earlier
 * existence check, to say whether a name is free. moveNoReplace() builds the candidates and hands
 * each to attempt(), which tries a no-replace rename and falls back to moveByClaim() where that is
 * not supported. A taken name leads to the next candidate; other errors leave as
 * std::system_error.
 */
#include "OrvoNearcast/FileMove.h"

#include "OrvoNearcast/FilenameSanitizer.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace FileMove {

namespace {

enum class Outcome { moved, taken };

int renameNoReplace(const char *from, const char *to)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
    // The raw system call also returns -1 and sets errno on failure, so attempt() can treat both
    // branches alike.
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#endif
}

// For file systems without RENAME_NOREPLACE: claim the name with an exclusive create, then
// rename over our own placeholder.
Outcome moveByClaim(const QByteArray &from, const QByteArray &to)
{
    // O_EXCL fails with EEXIST if anything bears the name, even a dangling link, so only one of
    // two competing movers can claim it.
    const int fd = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST)
            return Outcome::taken;
        throw std::system_error(error, std::generic_category(), "create " + to.toStdString());
    }
    ::close(fd);
    if (::rename(from.constData(), to.constData()) != 0) {
        // Saved before unlink() can change it. Without the unlink, the empty placeholder would
        // stay behind and keep the name taken.
        const int error = errno;
        ::unlink(to.constData());
        throw std::system_error(error, std::generic_category(), "rename to " + to.toStdString());
    }
    return Outcome::moved;
}

Outcome attempt(const QByteArray &from, const QByteArray &to)
{
    if (renameNoReplace(from.constData(), to.constData()) == 0)
        return Outcome::moved;
    // Read once: building the message below may allocate, and allocation may touch errno.
    const int error = errno;
    switch (error) {
    case EEXIST:
        return Outcome::taken;
    // These can mean that the kernel or the file system does not know the call or its flag, so the
    // move is tried the other way.
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
        return moveByClaim(from, to);
    default:
        throw std::system_error(error, std::generic_category(), "rename to " + to.toStdString());
    }
}

} // namespace

QString moveNoReplace(const QString &source, const QString &folder, const QString &name,
                      const std::function<void(const QString &)> &beforeAttempt)
{
    const QDir dir(folder);
    const QByteArray from = QFile::encodeName(source);
    auto tryName = [&](const QString &candidate) -> bool {
        const QString target = dir.filePath(candidate);
        if (beforeAttempt)
            beforeAttempt(target);
        return attempt(from, QFile::encodeName(target)) == Outcome::moved;
    };

    if (tryName(name))
        return dir.filePath(name);
    // Counting starts at 2, the plain name being the first: report.pdf, report-2.pdf,
    // report-3.pdf.
    for (int n = 2; n <= 10000; ++n) {
        const QString candidate = FilenameSanitizer::numberedName(name, n);
        if (tryName(candidate))
            return dir.filePath(candidate);
    }
    for (int round = 0; round < 64; ++round) {
        const QString candidate = FilenameSanitizer::randomSuffixName(name);
        if (tryName(candidate))
            return dir.filePath(candidate);
    }
    throw std::system_error(EEXIST, std::generic_category(), "no free name for " + name.toStdString());
}

} // namespace FileMove
