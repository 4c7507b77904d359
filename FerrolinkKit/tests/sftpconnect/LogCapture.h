#pragma once

#include "OrvoLog/Log.h"

#include <QStringList>

#include <memory>
#include <mutex>

// Installs itself as the only sink of the shared log for its lifetime and keeps every entry.
class LogCapture : public LogSink {
public:
    static std::shared_ptr<LogCapture> install()
    {
        auto sink = std::make_shared<LogCapture>();
        Log::shared().setMinimumLevel(LogLevel::Debug);
        Log::shared().setSinks({sink});
        return sink;
    }
    void write(const LogEntry &entry) override
    {
        std::lock_guard lock(m_mutex);
        m_entries.append(entry);
    }
    QList<LogEntry> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    // "<level letter> <category> <message>" of each entry.
    QStringList lines() const
    {
        QStringList out;
        for (const LogEntry &e : entries()) {
            const char *level = e.level == LogLevel::Error ? "E" : e.level == LogLevel::Info ? "I" : "D";
            out << QStringLiteral("%1 %2 %3").arg(QLatin1String(level), e.category, e.message);
        }
        return out;
    }
    bool any(const QString &fragment) const
    {
        for (const QString &line : lines()) {
            if (line.contains(fragment))
                return true;
        }
        return false;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

private:
    mutable std::mutex m_mutex;
    QList<LogEntry> m_entries;
};

#include <QCoroTask>

#include <exception>
#include <optional>

// QCoro::waitFor that also passes a thrown exception on (QCoro 0.8's own waitFor never returns
// when the task throws).
template <typename T>
T awaitTask(QCoro::Task<T> task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        auto wrapper = [&]() -> QCoro::Task<void> {
            try {
                co_await std::move(task);
            } catch (...) {
                error = std::current_exception();
            }
        };
        QCoro::waitFor(wrapper());
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        auto wrapper = [&]() -> QCoro::Task<void> {
            try {
                result = co_await std::move(task);
            } catch (...) {
                error = std::current_exception();
            }
        };
        QCoro::waitFor(wrapper());
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}
