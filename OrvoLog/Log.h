#pragma once

#include "OrvoLog/LogEntry.h"
#include "OrvoLog/LogSink.h"

#include <QList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <source_location>

class RotatingFileLogSink;

// The process-wide logger: a minimum level and an ordered list of sinks. Every call filters,
// builds and delivers on the calling thread. The level is atomic and each call delivers to an
// immutable snapshot of the sink list, so both may be replaced while other threads log.
class Log final {
public:
    using SinkList = QList<std::shared_ptr<LogSink>>;
    using Clock = std::function<QDateTime()>;

    static Log &shared();

    LogLevel minimumLevel() const { return m_minimumLevel.load(std::memory_order_relaxed); }
    void setMinimumLevel(LogLevel level) { m_minimumLevel.store(level, std::memory_order_relaxed); }

    SinkList sinks() const;
    void setSinks(SinkList sinks);

    void log(LogLevel level, const QString &category, const QString &message,
             std::source_location where = std::source_location::current());
    void error(const QString &category, const QString &message,
               std::source_location where = std::source_location::current());
    void info(const QString &category, const QString &message,
              std::source_location where = std::source_location::current());
    void debug(const QString &category, const QString &message,
               std::source_location where = std::source_location::current());
    // Written at info level whatever the minimum level is.
    void alwaysWrite(const QString &category, const QString &message,
                     std::source_location where = std::source_location::current());

    // The same with an explicit source position; file may be a full path.
    void logAt(LogLevel level, const QString &category, const QString &message,
               const QString &file, qint64 line);

    // The first rotating file sink of the list, or null.
    std::shared_ptr<RotatingFileLogSink> fileSink() const;

    // "<XDG state folder>/<group>/Logs", created if missing; returned even when that fails.
    static QUrl defaultLogsFolder(const QString &group);

    // Tests replace the wall clock; null restores it.
    void setClock(Clock clock);

    // A logger of its own, for tests; the application uses shared().
    Log();

private:
    bool passes(LogLevel level) const
    {
        return static_cast<int>(level) <= static_cast<int>(minimumLevel());
    }
    void deliver(LogLevel level, const QString &category, const QString &message,
                 QString file, qint64 line);

    std::atomic<LogLevel> m_minimumLevel{LogLevel::Info};
    std::atomic<std::shared_ptr<const SinkList>> m_sinks;
    std::atomic<std::shared_ptr<const Clock>> m_clock;
};
