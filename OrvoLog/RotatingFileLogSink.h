#pragma once

#include "OrvoLog/LogSink.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace Platform {
class SerialExecutor;
}

// Appends each entry as one line to "<base>.log" in a folder and keeps the folder bounded:
// when a line would take the current file past maxFileSize, the files shift to archives
// "<base>-1.log" (newest) up to "<base>-<maxFiles - 1>.log" and a new current file begins.
// All file work runs on the sink's own serial queue; write() only hands the line over.
class RotatingFileLogSink final : public LogSink {
public:
    // Never fails: without a folder or a file the sink counts lines and drops them.
    RotatingFileLogSink(const QUrl &folder, const std::optional<QString> &baseName,
                        qint64 maxFileSize, qint64 maxFiles);
    ~RotatingFileLogSink() override;

    RotatingFileLogSink(const RotatingFileLogSink &) = delete;
    RotatingFileLogSink &operator=(const RotatingFileLogSink &) = delete;

    // The running application's name, reduced to letters, marks, numbers, "-" and "_".
    static QString defaultBaseName();
    // The reduction itself; "app" when nothing is left.
    static QString sanitizedBaseName(const QString &name);

    // -1 for "<base>.log", n for "<base>-<n>.log" (digits only; too many digits sort last),
    // none for any other name: a sibling's "<base>-other.log" is not ours.
    static std::optional<qint64> archiveIndex(const QString &fileName, const QString &baseName);

    void write(const LogEntry &entry) override;

    // The current file first, then the archives by number. Lists the folder from the calling
    // thread, so it may see a rotation half done.
    QList<QUrl> allLogFiles() const;
    qint64 totalSize() const;

    // Waits until the lines queued before it are written, deletes every log file and begins an
    // empty current file.
    void clearAll();

    // Blocks until every line queued so far has been handled (tests, orderly shut-down).
    void waitForIdle();

    const QUrl &folder() const { return m_folder; }
    const QString &baseName() const { return m_baseName; }
    qint64 maxFileSize() const { return m_maxFileSize; }
    qint64 maxFiles() const { return m_maxFiles; }

private:
    QString currentPath() const;
    QString archivePath(qint64 n) const;
    void openCurrentFile();
    // Takes group and other access away from a log file of this user's.
    static void keepPrivate(const QByteArray &path);
    void closeCurrentFile();
    void append(const QByteArray &line);
    void rotate();
    void clearOnQueue();

    const QUrl m_folder;
    const QString m_folderPath;
    const qint64 m_maxFileSize;
    const qint64 m_maxFiles;
    const QString m_baseName;
    // Touched only on the queue once the sink is shared.
    int m_fd = -1;
    qint64 m_currentSize = 0;
    // Destroyed first (see the destructor): queued lines then find no sink and are dropped.
    std::unique_ptr<Platform::SerialExecutor> m_queue;
};
