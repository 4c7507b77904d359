/*
 * Runs queued jobs one after another on a single thread it owns. post and waitForIdle wrap their
 * work in a Job and hand it to enqueue; loop takes jobs from the front under the mutex and runs
 * them with the mutex released. The destructor takes over the remaining queue, wakes the thread
 * and joins it.
 */
#include "Platform/Async/SerialExecutor.h"

#include <pthread.h>

#include <future>

namespace Platform {

SerialExecutor::SerialExecutor(QString name)
    : m_name(std::move(name))
{
    m_thread = std::thread([this] {
        // The kernel keeps at most 15 bytes of a thread's name.
        const QByteArray threadName = m_name.toUtf8().left(15);
        pthread_setname_np(pthread_self(), threadName.constData());
        loop();
    });
}

SerialExecutor::~SerialExecutor()
{
    std::deque<Job> abandoned;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        abandoned.swap(m_jobs);
    }
    m_stop.request_stop();
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // Runs after the join and without the lock, so an abandon callback cannot overlap a running
    // job.
    for (Job &job : abandoned) {
        if (job.abandon)
            job.abandon();
    }
}

void SerialExecutor::post(std::function<void()> fn)
{
    Job job;
    job.run = [fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
        }
    };
    enqueue(std::move(job));
}

void SerialExecutor::waitForIdle()
{
    std::promise<void> reached;
    std::future<void> done = reached.get_future();
    Job job;
    job.run = [&reached] { reached.set_value(); };
    job.abandon = [&reached] { reached.set_value(); };
    enqueue(std::move(job));
    done.wait();
}

bool SerialExecutor::isCurrentThread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void SerialExecutor::enqueue(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopping) {
            m_jobs.push_back(std::move(job));
            // A moved-from std::function has an unspecified value. The reset makes job.run empty
            // for certain, which is how the test below tells an accepted job from a refused one.
            job = {};
        }
    }
    if (job.run) {
        // Queued after shut-down began: it never runs.
        if (job.abandon)
            job.abandon();
        return;
    }
    m_wake.notify_one();
}

void SerialExecutor::loop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job.run();
    }
}

} // namespace Platform
