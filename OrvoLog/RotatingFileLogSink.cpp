/*
 * Turns log entries into UTF-8 lines and appends them to a file that is shifted into numbered
 * archives once it is full. Callers encode and post a line; append(), rotate() and clearOnQueue()
 * then run one at a time on the serial queue, which is why the descriptor and the byte count carry
 * no lock. The constructor works on both before the queue exists, and the destructor closes the
 * file after the queue is gone. Listing and measuring go by the names found in the folder, which
 * archiveIndex() recognises and orders.
 */
#include "OrvoLog/RotatingFileLogSink.h"

#include "Platform/Async/SerialExecutor.h"
#include "Platform/Files/PrivateFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

RotatingFileLogSink::RotatingFileLogSink(const QUrl &folder, const std::optional<QString> &baseName,
                                         qint64 maxFileSize, qint64 maxFiles)
    : m_folder(folder)
    , m_folderPath(folder.toLocalFile())
    , m_maxFileSize(maxFileSize)
    , m_maxFiles(maxFiles)
    , m_baseName(baseName ? *baseName : defaultBaseName())
{
    // Nothing is shared yet, so the folder and the file are prepared here, before the queue runs.
    // Log lines name users, hosts and paths: folders made here are the user's alone.
    if (!m_folderPath.isEmpty())
        PrivateFolder::make(m_folderPath);
    openCurrentFile();
    // Files of earlier runs may have been made readable to everyone.
    for (const QUrl &url : allLogFiles())
        keepPrivate(QFile::encodeName(url.toLocalFile()));
    m_queue = std::make_unique<Platform::SerialExecutor>(QStringLiteral("RotatingFileLogSink.serial"));
}

RotatingFileLogSink::~RotatingFileLogSink()
{
    // Lets the line being written finish and drops the rest before the handle goes.
    m_queue.reset();
    closeCurrentFile();
}

QString RotatingFileLogSink::defaultBaseName()
{
    QString name = QCoreApplication::applicationName();
    if (name.isEmpty()) {
        const QString executable = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
        if (!executable.isEmpty())
            name = QFileInfo(executable).completeBaseName();
    }
    if (name.isEmpty())
        name = QStringLiteral("app");
    return sanitizedBaseName(name);
}

QString RotatingFileLogSink::sanitizedBaseName(const QString &name)
{
    QString kept;
    kept.reserve(name.size());
    // Goes by whole code points: a letter outside the basic plane is two QChars, and neither half
    // would pass as a letter alone. Such a letter is split into its pair again below.
    for (const char32_t c : name.toUcs4()) {
        if (!(QChar::isLetterOrNumber(c) || QChar::isMark(c) || c == U'-' || c == U'_'))
            continue;
        if (QChar::requiresSurrogates(c)) {
            kept += QChar(QChar::highSurrogate(c));
            kept += QChar(QChar::lowSurrogate(c));
        } else {
            kept += QChar(static_cast<char16_t>(c));
        }
    }
    return kept.isEmpty() ? QStringLiteral("app") : kept;
}

std::optional<qint64> RotatingFileLogSink::archiveIndex(const QString &fileName, const QString &baseName)
{
    static const QLatin1String extension(".log");
    if (!fileName.endsWith(extension))
        return std::nullopt;
    if (fileName.size() == baseName.size() + extension.size() && fileName.startsWith(baseName))
        return -1;
    // At least one digit must stand between "-" and ".log": "app-.log" has 8 characters, not more
    // than 3 + 1 + 4, and is refused. That matters because all_of() is true for an empty range.
    if (!fileName.startsWith(baseName) || fileName.size() <= baseName.size() + 1 + extension.size()
        || fileName.at(baseName.size()) != QLatin1Char('-'))
        return std::nullopt;
    const QStringView number = QStringView(fileName).mid(baseName.size() + 1).chopped(extension.size());
    // toLongLong() would also take a sign, so "app--5.log" has to be refused here.
    const bool digitsOnly = std::all_of(number.begin(), number.end(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    if (!digitsOnly)
        return std::nullopt;
    bool ok = false;
    const qint64 n = number.toLongLong(&ok);
    return ok ? n : std::numeric_limits<qint64>::max();
}

QString RotatingFileLogSink::currentPath() const
{
    return m_folderPath + QLatin1Char('/') + m_baseName + QStringLiteral(".log");
}

QString RotatingFileLogSink::archivePath(qint64 n) const
{
    return m_folderPath + QLatin1Char('/') + m_baseName + QLatin1Char('-') + QString::number(n)
        + QStringLiteral(".log");
}

void RotatingFileLogSink::keepPrivate(const QByteArray &path)
{
    struct stat info {};
    // lstat() does not follow a symbolic link, so a link fails the regular-file test and is left
    // alone. A mode of 0644 has bits in 077 and becomes 0600.
    if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 077) != 0)
        ::chmod(path.constData(), info.st_mode & 0700);
}

void RotatingFileLogSink::openCurrentFile()
{
    const QByteArray path = QFile::encodeName(currentPath());
    // O_APPEND: new lines follow whatever earlier runs wrote.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    closeCurrentFile();
    m_fd = fd;
    struct stat info {};
    // If the file cannot be opened but exists, its size is still read by path. If that fails too,
    // the count keeps its value, which is why rotate() and clearOnQueue() set it to zero first.
    if ((fd >= 0 ? ::fstat(fd, &info) : ::stat(path.constData(), &info)) == 0)
        m_currentSize = static_cast<qint64>(info.st_size);
}

void RotatingFileLogSink::closeCurrentFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void RotatingFileLogSink::write(const LogEntry &entry)
{
    QByteArray line = entry.singleLine().toUtf8();
    line.append('\n');
    // The bytes are moved into the task, so nothing refers to the caller's entry later. The bare
    // this holds because the destructor ends the queue before the other members go.
    m_queue->post([this, line = std::move(line)] { append(line); });
}

void RotatingFileLogSink::append(const QByteArray &line)
{
    // With a limit of 100 and 90 bytes in the file, a line of 10 is still appended and one of 11
    // rotates first. A line is never split between files, so one longer than the limit goes whole
    // into the new file.
    const qint64 n = line.size();
    // A line that brings the file exactly to the limit stays in it.
    if (m_currentSize + n > m_maxFileSize)
        rotate();
    if (m_fd >= 0) {
        int error = 0;
        const char *data = line.constData();
        size_t left = static_cast<size_t>(n);
        // write() may take only part of the line, so the loop goes on from where it stopped; a
        // signal that interrupts it is no failure.
        while (left > 0) {
            const ssize_t written = ::write(m_fd, data, left);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
                break;
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
        // Each line is flushed to the disk before the next task runs, at the price of one sync per
        // line.
        if (error == 0 && ::fsync(m_fd) != 0)
            error = errno;
        if (error != 0) {
            // Straight to stdout: going through the logger would come back here.
            QByteArray message = QByteArrayLiteral("\u26A0\uFE0F RotatingFileLogSink write failed: ");
            message += qt_error_string(error).toUtf8();
            message += '\n';
            std::fwrite(message.constData(), 1, static_cast<size_t>(message.size()), stdout);
            std::fflush(stdout);
        }
    }
    // Counted even when nothing was written, so a missing file is retried at the next rotation.
    m_currentSize += n;
}

void RotatingFileLogSink::rotate()
{
    closeCurrentFile();
    // Failures are ignored: missing archives are the usual case while they are still few.
    if (m_maxFiles > 1) {
        // Works from the oldest archive down, so each target is freed before a file moves in. With
        // maxFiles 4, "-3" is deleted, "-2" becomes "-3", "-1" becomes "-2" and the current file
        // becomes "-1": four files with the new one.
        for (qint64 i = m_maxFiles - 1; i >= 2; --i) {
            ::unlink(QFile::encodeName(archivePath(i)).constData());
            ::rename(QFile::encodeName(archivePath(i - 1)).constData(),
                     QFile::encodeName(archivePath(i)).constData());
        }
        ::unlink(QFile::encodeName(archivePath(1)).constData());
        ::rename(QFile::encodeName(currentPath()).constData(),
                 QFile::encodeName(archivePath(1)).constData());
    } else {
        ::unlink(QFile::encodeName(currentPath()).constData());
    }
    m_currentSize = 0;
    openCurrentFile();
}

QList<QUrl> RotatingFileLogSink::allLogFiles() const
{
    struct Found {
        qint64 index;
        QString name;
    };
    QList<Found> found;
    // QDir::Files leaves out hidden files and subfolders.
    const QStringList names = QDir(m_folderPath).entryList(QDir::Files, QDir::NoSort);
    for (const QString &name : names) {
        if (const auto index = archiveIndex(name, m_baseName))
            found.append({*index, name});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found &a, const Found &b) { return a.index < b.index; });
    QList<QUrl> urls;
    urls.reserve(found.size());
    for (const Found &file : found)
        urls.append(QUrl::fromLocalFile(m_folderPath + QLatin1Char('/') + file.name));
    return urls;
}

qint64 RotatingFileLogSink::totalSize() const
{
    qint64 total = 0;
    for (const QUrl &url : allLogFiles()) {
        const QFileInfo info(url.toLocalFile());
        // A rotation on the queue may have moved the file away since the folder was listed.
        if (info.exists())
            total += info.size();
    }
    return total;
}

void RotatingFileLogSink::clearOnQueue()
{
    closeCurrentFile();
    for (const QUrl &url : allLogFiles())
        ::unlink(QFile::encodeName(url.toLocalFile()).constData());
    m_currentSize = 0;
    openCurrentFile();
}

void RotatingFileLogSink::clearAll()
{
    // On the queue's own thread, waiting for a task queued behind the running one would never end,
    // so the work is done directly.
    if (m_queue->isCurrentThread()) {
        clearOnQueue();
        return;
    }
    try {
        m_queue->run([this] { clearOnQueue(); }).waitForFinished();
    } catch (...) {
        // Only when the queue is being torn down; nothing to report.
    }
}

void RotatingFileLogSink::waitForIdle()
{
    m_queue->waitForIdle();
}
