/*
 * Turns a logging call into a LogEntry and hands it to the sinks in list order, on the caller's
 * thread. The level check sits in log and logAt, with info and debug going through log; error and
 * alwaysWrite go straight to deliver. The sink list and the clock are replaced as whole immutable
 * objects behind atomic shared pointers, so a call under way finishes with the ones it loaded.
 */
#include "OrvoLog/Log.h"

#include "OrvoLog/ConsoleLogSink.h"
#include "OrvoLog/RotatingFileLogSink.h"
#include "Platform/Files/PrivateFolder.h"

#include <QDir>

// Stores a list at once because readers dereference m_sinks without a null check; setSinks keeps
// that true by wrapping even an empty list.
Log::Log()
{
    m_sinks.store(std::make_shared<const SinkList>(SinkList{std::make_shared<ConsoleLogSink>()}));
}

Log &Log::shared()
{
    // Never destroyed: threads may still log while the process exits.
    static Log *instance = new Log;
    return *instance;
}

Log::SinkList Log::sinks() const
{
    return *m_sinks.load();
}

void Log::setSinks(SinkList sinks)
{
    // A thread that loaded the old list may still write to its sinks after this returns; the
    // shared pointers keep them alive until then.
    m_sinks.store(std::make_shared<const SinkList>(std::move(sinks)));
}

void Log::setClock(Clock clock)
{
    // An empty function is stored as a null pointer, since deliver tests only the pointer and
    // calling an empty std::function throws.
    m_clock.store(clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr);
}

static QString lastPathComponent(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // "/src/a/B.cpp" gives "B.cpp"; a name without a slash is kept whole.
    return slash < 0 ? path : path.mid(slash + 1);
}

void Log::deliver(LogLevel level, const QString &category, const QString &message,
                  QString file, qint64 line)
{
    LogEntry entry;
    const auto clock = m_clock.load();
    entry.timestamp = clock ? (*clock)() : QDateTime::currentDateTimeUtc();
    entry.level = level;
    entry.category = category;
    entry.message = message;
    entry.file = lastPathComponent(file);
    entry.line = line;
    const auto sinks = m_sinks.load();
    for (const auto &sink : *sinks)
        sink->write(entry);
}

void Log::log(LogLevel level, const QString &category, const QString &message,
              std::source_location where)
{
    if (!passes(level))
        return;
    deliver(level, category, message, QString::fromUtf8(where.file_name()), where.line());
}

void Log::logAt(LogLevel level, const QString &category, const QString &message,
                const QString &file, qint64 line)
{
    if (!passes(level))
        return;
    deliver(level, category, message, file, line);
}

void Log::error(const QString &category, const QString &message, std::source_location where)
{
    // No level check is needed: Error is 0, which passes under each declared minimum.
    deliver(LogLevel::Error, category, message, QString::fromUtf8(where.file_name()), where.line());
}

void Log::info(const QString &category, const QString &message, std::source_location where)
{
    // The position is handed on explicitly; log's default argument would name this line instead of
    // the caller's.
    log(LogLevel::Info, category, message, where);
}

void Log::debug(const QString &category, const QString &message, std::source_location where)
{
    log(LogLevel::Debug, category, message, where);
}

void Log::alwaysWrite(const QString &category, const QString &message, std::source_location where)
{
    deliver(LogLevel::Info, category, message, QString::fromUtf8(where.file_name()), where.line());
}

std::shared_ptr<RotatingFileLogSink> Log::fileSink() const
{
    const auto sinks = m_sinks.load();
    for (const auto &sink : *sinks) {
        if (auto file = std::dynamic_pointer_cast<RotatingFileLogSink>(sink))
            return file;
    }
    return nullptr;
}

QUrl Log::defaultLogsFolder(const QString &group)
{
    // The XDG base-directory rules: an unset, empty or relative value means the default.
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    const QString folder = QDir::cleanPath(state + QLatin1Char('/') + group + QStringLiteral("/Logs"));
    PrivateFolder::make(folder);
    return QUrl::fromLocalFile(folder);
}
