#pragma once

#include "OrvoLog/LogSink.h"

#include <QList>
#include <QObject>
#include <QUrl>

#include <memory>
#include <optional>

// The most recent entries in memory, for a live view of the log. A main-thread model:
// write() may be called from any thread and moves the entry to the main thread; everything
// else happens there. The list holds at most `capacity` entries after each append or load.
class MemoryLogSink final : public QObject, public LogSink, public std::enable_shared_from_this<MemoryLogSink> {
    Q_OBJECT
    Q_PROPERTY(qint64 capacity READ capacity WRITE setCapacity NOTIFY capacityChanged)

public:
    explicit MemoryLogSink(qint64 capacity, QObject *parent = nullptr);

    // A sink owned by shared pointers, ready for Log::setSinks; released on its own thread
    // even when a logging thread drops the last reference.
    static std::shared_ptr<MemoryLogSink> create(qint64 capacity);

    void write(const LogEntry &entry) override;

    const QList<LogEntry> &entries() const { return m_entries; }
    qint64 capacity() const { return m_capacity; }
    // Does not trim: the next append or load does.
    void setCapacity(qint64 capacity);

    void append(const LogEntry &entry);
    void clear();
    // Puts the entries of the last maxLines lines of a log file in front of the current ones.
    // An unreadable file or one that is not UTF-8 changes nothing.
    void preload(const QUrl &contentsOf, qint64 maxLines);

    // The inverse of LogEntry::formatted(); none for an empty line. A line that does not start
    // with a timestamp becomes an info entry at the epoch holding the whole line.
    static std::optional<LogEntry> parseLine(const QString &line);
    // The entries' lines joined with "\n", none after the last.
    static QString text(const QList<LogEntry> &entries);

signals:
    void entriesChanged();
    void capacityChanged();

private:
    qsizetype trim();

    QList<LogEntry> m_entries;
    qint64 m_capacity;
};
