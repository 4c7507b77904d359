#pragma once

#include <QList>

#include <dirent.h>
#include <fcntl.h>

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

// What this process and the processes it started use, for tests that bound work however it is
// spread: decodes may run on threads of the test or in helper processes of the library.
namespace TestSupport {

namespace ProcessUsageDetail {

// The file's first bytes into the buffer, NUL-terminated; 0 when it cannot be read. Nothing is
// allocated: the sampler below reads these files every few milliseconds, and what a sanitized
// build keeps of freed memory would count as growth.
inline size_t readFile(const char *path, char *buffer, size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t total = 0;
    while (total + 1 < size) {
        const ssize_t n = ::read(fd, buffer + total, size - 1 - total);
        if (n <= 0)
            break;
        total += size_t(n);
    }
    ::close(fd);
    buffer[total] = '\0';
    return total;
}

} // namespace ProcessUsageDetail

// The processes this one started and that still run (or are not yet reaped), at most `max`.
inline int childProcesses(pid_t *children, int max)
{
    int count = 0;
    DIR *tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return 0;
    while (dirent *task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        char path[320];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
        char text[1024];
        if (!ProcessUsageDetail::readFile(path, text, sizeof text))
            continue;
        for (char *at = text; *at && count < max;) {
            char *end = nullptr;
            const long pid = std::strtol(at, &end, 10);
            if (end == at)
                break;
            if (pid > 0)
                children[count++] = pid_t(pid);
            at = end;
        }
    }
    ::closedir(tasks);
    return count;
}

inline QList<pid_t> childProcesses()
{
    pid_t children[256];
    const int count = childProcesses(children, 256);
    return QList<pid_t>(children, children + count);
}

// Processor milliseconds of the process's /proc/<pid>/stat (all its threads), 0 when it is gone.
inline qint64 processorMsOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    char stat[1024];
    if (!ProcessUsageDetail::readFile(path, stat, sizeof stat))
        return 0;
    // The fields after the command name, which may hold spaces and parentheses.
    const char *at = std::strrchr(stat, ')');
    if (!at)
        return 0;
    at += 2;
    long long ticks = 0;
    for (int field = 0; field < 13 && *at; ++field) {
        char *end = nullptr;
        const long long value = std::strtoll(at, &end, 10);
        if (field == 11 || field == 12)
            ticks += value;
        at = *end ? end + 1 : end;
    }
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

// Resident anonymous memory of a process in bytes (what it allocated and touched), 0 when gone;
// pid 0 is this process.
inline qint64 anonymousBytesOf(pid_t pid)
{
    char path[64];
    if (pid == 0)
        std::snprintf(path, sizeof path, "/proc/self/status");
    else
        std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    char status[4096];
    if (!ProcessUsageDetail::readFile(path, status, sizeof status))
        return 0;
    const char *at = std::strstr(status, "RssAnon:");
    return at ? std::strtoll(at + 8, nullptr, 10) * 1024 : 0;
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
                  qint64 own = 0;
                  qint64 children = 0;
                  const qint64 now = total(&own, &children);
                  m_peak = std::max(m_peak.load(), now);
                  m_ownPeak = std::max(m_ownPeak.load(), own);
                  m_childrenPeak = std::max(m_childrenPeak.load(), children);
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
    // Of this process alone, and of its children alone.
    qint64 ownPeakGrowth()
    {
        stop();
        return std::max<qint64>(0, m_ownPeak - m_ownStart);
    }
    qint64 childrenPeak()
    {
        stop();
        return m_childrenPeak;
    }

private:
    static qint64 total(qint64 *own = nullptr, qint64 *ofChildren = nullptr)
    {
        const qint64 self = anonymousBytesOf(0);
        qint64 bytes = 0;
        pid_t children[256];
        const int count = childProcesses(children, 256);
        char ownName[64];
        ProcessUsageDetail::readFile("/proc/self/comm", ownName, sizeof ownName);
        for (int i = 0; i < count; ++i) {
            // A child being started shares this process's memory until it runs its program,
            // and under its name: not counted twice.
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/comm", int(children[i]));
            char name[64];
            if (!ProcessUsageDetail::readFile(path, name, sizeof name) || std::strcmp(name, ownName) == 0)
                continue;
            bytes += anonymousBytesOf(children[i]);
        }
        if (own)
            *own = self;
        if (ofChildren)
            *ofChildren = bytes;
        return self + bytes;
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

    const qint64 m_ownStart = anonymousBytesOf(0);
    const qint64 m_start;
    std::atomic<qint64> m_peak{0};
    std::atomic<qint64> m_ownPeak{0};
    std::atomic<qint64> m_childrenPeak{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace TestSupport
