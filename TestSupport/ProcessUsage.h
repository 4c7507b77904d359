#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// What this process and the processes it started use, for tests that bound work however it is
// spread: decodes may run on threads of the test or in helper processes of the library.
namespace TestSupport {

// The processes this one started and that still run (or are not yet reaped).
inline QList<pid_t> childProcesses()
{
    QList<pid_t> children;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile file(QStringLiteral("/proc/self/task/%1/children").arg(task));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &pid : file.readAll().split(' ')) {
            bool ok = false;
            const int value = pid.trimmed().toInt(&ok);
            if (ok && value > 0)
                children.append(pid_t(value));
        }
    }
    return children;
}

// Processor milliseconds of the process's /proc/<pid>/stat (all its threads), 0 when it is gone.
inline qint64 processorMsOf(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.readAll();
    // The fields after the command name, which may hold spaces and parentheses.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    const qint64 ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

// Processor milliseconds of this process, of its children already reaped, and of those running.
inline qint64 processorMsWithChildren()
{
    const auto ms = [](const rusage &usage) {
        return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000
            + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    };
    rusage self{};
    rusage reaped{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &reaped);
    qint64 total = ms(self) + ms(reaped);
    for (const pid_t child : childProcesses())
        total += processorMsOf(child);
    return total;
}

// Resident anonymous memory of a process in bytes (what it allocated and touched), 0 when gone.
inline qint64 anonymousBytesOf(const QString &pid)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("RssAnon:"))
            return line.mid(8).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// Samples the anonymous memory of this process and its children together, every few
// milliseconds on a thread of its own, from construction to peakGrowth(): the most it grew.
// A sample can miss a short peak; a bound on it is a bound on what was held for a while.
class MemorySampler {
public:
    MemorySampler()
        : m_start(total()), m_thread([this] {
              std::unique_lock lock(m_mutex);
              while (!m_stop) {
                  lock.unlock();
                  const qint64 now = total();
                  m_peak = std::max(m_peak.load(), now);
                  lock.lock();
                  m_changed.wait_for(lock, std::chrono::milliseconds(3), [this] { return m_stop; });
              }
          })
    {
    }
    ~MemorySampler() { stop(); }

    qint64 peakGrowth()
    {
        stop();
        return std::max<qint64>(0, m_peak - m_start);
    }

private:
    static qint64 total()
    {
        qint64 bytes = anonymousBytesOf(QStringLiteral("self"));
        for (const pid_t child : childProcesses())
            bytes += anonymousBytesOf(QString::number(child));
        return bytes;
    }
    void stop()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    const qint64 m_start;
    std::atomic<qint64> m_peak{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace TestSupport
